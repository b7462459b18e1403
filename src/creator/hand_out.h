// The one-shot hand-out of a prepared publish draft to the browser extension
// (bridge route GET /bridge/v1/draft/pending).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::creator {

// Inside one transaction of its own: reads and always deletes the platform's
// `pending_draft:<platform>` setting; a live hand-out (now < expiresAt) is
// returned without `expiresAt`; otherwise, when `manual` is set, the
// platform's most recently updated ready draft; else null. Reply:
// {"draft": ...}. The caller holds the database lock for the whole call.
// A platform other than the three words fails before any statement runs.
Result<nlohmann::json> hand_out_publish_draft(sqlite3* conn, std::string_view platform, bool manual);
// The same at the given time (milliseconds since 1970) instead of now.
Result<nlohmann::json> hand_out_publish_draft_at(sqlite3* conn, std::string_view platform, bool manual,
                                                 std::int64_t now_ms);

}  // namespace vantrel::creator
