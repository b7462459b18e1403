// One bridge request as the routes see it, and its handling: admission
// (Host, Origin, X-Bridge-Token and the pairing lookup) and then the route.
// Nothing here knows about sockets; the server (bridge_server.h) builds a
// BridgeRequest from the wire and sends what this returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/managed_files.h"
#include "db/state.h"

namespace vantrel::bridge {

struct BridgeHeader {
  std::string name;   // as sent; matched ignoring ASCII letter case
  std::string value;  // as sent; compared as exact bytes
};

struct BridgeRequest {
  std::string method;  // as sent
  std::string target;  // the request line's target, path and query, as sent
  std::vector<BridgeHeader> headers;
  // From Content-Length; absent when the body's length is not declared.
  std::optional<std::uint64_t> content_length;
  // Reads the next bytes of the body; 0 at its end. Empty for no body.
  db::ByteReader body;
};

// The fixed reply of every failure; the reason never leaves the program.
inline constexpr std::string_view BRIDGE_REJECTED_BODY = "Bridge request rejected";
inline constexpr std::string_view BRIDGE_CONTENT_TYPE = "text/plain; charset=UTF-8";

// The value of the one header named `name` (ASCII case ignored):
// "Missing bridge header" when there is none, "Duplicate bridge header"
// when there are two or more.
Result<std::string_view> single_bridge_header(const std::vector<BridgeHeader>& headers, std::string_view name);

// Admission, then the route. The result becomes status 200 with the compact
// JSON text, or the fixed 403 reply.
Result<nlohmann::json> handle_bridge_request(db::AppState& state, BridgeRequest& request);

// Status and body of the reply for a handling result.
std::pair<int, std::string> bridge_reply(const Result<nlohmann::json>& result);

}  // namespace vantrel::bridge
