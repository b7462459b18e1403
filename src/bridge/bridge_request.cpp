// Admission of a bridge request and the choice of its route.
//
// Admission runs in a fixed order under the database lock: Host, Origin
// (or, for a browser extension's request that carries none, Sec-Fetch-Site),
// X-Bridge-Token, then the pairing lookup, which also records the time of
// use. The first failing check ends the request; every failure becomes the
// same 403 reply, so a peer learns nothing about which check refused it.
#include "bridge/bridge_request.h"
#include "base/ascii.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/sha256.h"
#include "base/time.h"
#include "bridge/routes.h"
#include "db/sql.h"
#include "trust/pairing.h"

namespace vantrel::bridge {
namespace {

constexpr std::string_view EXTENSION_ORIGIN_PREFIX = "chrome-extension://";

bool is_token_text(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// How many headers are named `name` (ASCII case ignored).
std::size_t header_count(const std::vector<BridgeHeader>& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const BridgeHeader& header) {
    return base::iequals_ascii(header.name, name);
  }));
}

Result<void> admit(db::AppState& state, const BridgeRequest& request) {
  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());

  auto host = single_bridge_header(request.headers, "Host");
  if (!host) return fail(host.error());
  if (*host != "127.0.0.1:" + std::to_string(state.bridge_port)) return fail("Host");

  // Chromium sends no Origin on an extension's GET to a host it has
  // permission for, only "Sec-Fetch-Site: none", which no web page can set
  // (and a rebinding page is already stopped by the Host check). Such a
  // request is the extension whose pairing its token matches, alone.
  std::optional<std::string_view> extension_id;
  if (header_count(request.headers, "Origin") == 0) {
    auto site = single_bridge_header(request.headers, "Sec-Fetch-Site");
    if (!site || *site != "none") return fail("Origin");
  } else {
    auto origin = single_bridge_header(request.headers, "Origin");
    if (!origin) return fail(origin.error());
    if (origin->size() < EXTENSION_ORIGIN_PREFIX.size() ||
        origin->substr(0, EXTENSION_ORIGIN_PREFIX.size()) != EXTENSION_ORIGIN_PREFIX) {
      return fail("Origin");
    }
    extension_id = origin->substr(EXTENSION_ORIGIN_PREFIX.size());
    if (!trust::is_chromium_extension_id(*extension_id)) return fail("Origin");
  }

  auto token = single_bridge_header(request.headers, "X-Bridge-Token");
  if (!token) return fail(token.error());
  if (!is_token_text(*token)) return fail("Token encoding");
  // The digest of the header exactly as sent: an upper-case token passes the
  // encoding check but matches no stored digest.
  std::string digest = base::sha256_hex(*token);

  std::string matched_id;
  if (!extension_id) {
    auto ids = db::query_list(
        guard->conn(), "SELECT extension_id FROM bridge_pairings WHERE bridge_token_hash=? LIMIT 2",
        [](const db::Statement& row) { return row.column_text(0); }, digest);
    if (!ids) return fail(ids.error());
    if (ids->size() != 1) return fail("Pairing");
    matched_id = std::move(ids->front());
    extension_id = matched_id;
  }

  auto changed = db::execute(guard->conn(),
                             "UPDATE bridge_pairings SET last_used_at=? WHERE extension_id=? AND bridge_token_hash=?",
                             base::now_rfc3339(), *extension_id, digest);
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail("Pairing");
  return {};
}

}  // namespace

Result<std::string_view> single_bridge_header(const std::vector<BridgeHeader>& headers, std::string_view name) {
  const BridgeHeader* found = nullptr;
  for (const auto& header : headers) {
    if (!base::iequals_ascii(header.name, name)) continue;
    if (found != nullptr) return fail("Duplicate bridge header");
    found = &header;
  }
  if (found == nullptr) return fail("Missing bridge header");
  return std::string_view(found->value);
}

Result<nlohmann::json> handle_bridge_request(db::AppState& state, BridgeRequest& request) {
  if (auto admitted = admit(state, request); !admitted) return fail(admitted.error());

  const std::string& target = request.target;
  if (request.method == "GET") {
    if (target == "/bridge/v1/rules") return rules_route(state);
    if (target == "/bridge/v1/draft/pending") return draft_pending_route(state, request);
    return fail("Method");
  }
  if (request.method == "POST") {
    if (target == "/bridge/v1/capture") return capture_route(state, request);
    if (target == "/bridge/v1/capture/receipt") return capture_receipt_route(state, request);
    if (target == "/bridge/v1/creator/bind") return creator_bind_route(state, request);
    if (target == "/bridge/v1/media/stream") return media_stream_route(state, request);
    return fail("Unknown bridge route");
  }
  return fail("Method");
}

std::pair<int, std::string> bridge_reply(const Result<nlohmann::json>& result) {
  if (result) {
    auto text = base::dump_json(*result);
    if (text) return {200, std::move(*text)};
  }
  return {403, std::string(BRIDGE_REJECTED_BODY)};
}

}  // namespace vantrel::bridge
