// The six routes under /bridge/v1/ that an admitted request reaches, and the
// small parsers they share. Each route checks its input in a fixed order,
// takes the database lock only around its database work and never holds it
// while a body is read or a file written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "bridge/bridge_request.h"
#include "db/state.h"

namespace vantrel::bridge {

inline constexpr std::size_t CAPTURE_BODY_LIMIT = 4194304;
inline constexpr std::size_t PROFILE_BODY_LIMIT = 16384;
inline constexpr std::size_t WORK_TITLE_HEADER_LIMIT = 8192;  // bytes
inline constexpr std::size_t WORK_TITLE_LIMIT = 256;          // characters
inline constexpr std::size_t WORK_ID_LIMIT = 256;             // bytes

Result<nlohmann::json> rules_route(db::AppState& state);
Result<nlohmann::json> draft_pending_route(db::AppState& state, const BridgeRequest& request);
Result<nlohmann::json> capture_route(db::AppState& state, BridgeRequest& request);
Result<nlohmann::json> capture_receipt_route(db::AppState& state, const BridgeRequest& request);
Result<nlohmann::json> creator_bind_route(db::AppState& state, BridgeRequest& request);
Result<nlohmann::json> media_stream_route(db::AppState& state, BridgeRequest& request);

// An optional "+" and one or more decimal digits, at most 65535.
Result<std::uint16_t> parse_media_index(std::string_view text);
// Without white space at either end, cut to its first 256 characters.
std::string trim_work_title(std::string_view text);
// The title when it is not empty and holds no control character.
std::optional<std::string> filter_work_title(std::optional<std::string> text);
// True when some element of `hosts` is a text equal to the URL's host.
bool host_in_allowlist(const nlohmann::json& hosts, std::string_view host);
// The title of the X-Work-Title header: percent-decoded, valid UTF-8,
// trimmed, cut and filtered; none for anything else. Never an error.
std::optional<std::string> work_title_from_header(const BridgeRequest& request);
// The file extension of an X-Content-Mime value, or "Unsupported MIME".
Result<std::string_view> media_extension_for_mime(std::string_view mime);

// Reads the whole body, at most `limit` + 1 bytes; `too_large` when more
// than `limit` bytes came.
Result<std::string> read_limited_body(BridgeRequest& request, std::size_t limit, const char* too_large);

// After a stream was copied to `file`: records it in `media` for the work,
// un-detaches the work's assets and adopts it when no asset has it yet, in
// one transaction. Returns whether the file was recorded (false: the work
// already had a sound file at that index, and this one is surplus).
Result<bool> store_streamed_media(db::AppState& state, const std::filesystem::path& file,
                                  std::optional<std::uint64_t> declared_length, std::string_view platform,
                                  std::string_view work_id, std::uint16_t index,
                                  const std::optional<std::string>& title);

}  // namespace vantrel::bridge
