// Draft hand-out. The read, the delete, the manual query and the commit form
// one transaction on the caller's locked connection, so a hand-out is given
// out at most once, and a failed request leaves it stored for the next one.
#include "creator/hand_out.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "creator/creator_centers.h"
#include "db/settings.h"
#include "db/sql.h"

namespace vantrel::creator {
namespace {

constexpr std::string_view MANUAL_DRAFT_QUERY =
    "SELECT json_object('id',id,'title',title,'body',body,'tags',json(tags_json),'aiDeclared',"
    "json(iif(ai_declared,'true','false')),'createdAt',created_at)\n"
    "             FROM publish_drafts WHERE platform=? AND status='ready' ORDER BY updated_at DESC, rowid DESC "
    "LIMIT 1";

// The stored hand-out without `expiresAt` while it is live; nothing when it
// has expired or is not a readable hand-out.
std::optional<nlohmann::json> live_hand_out(const std::string& stored, std::int64_t now_ms) {
  auto value = base::parse_json(stored);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("expiresAt");
  if (it == value->end()) return std::nullopt;
  std::int64_t expires_at = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    expires_at = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    expires_at = it->get<std::int64_t>();
  } else {
    return std::nullopt;  // a fraction, an exponent, a text
  }
  if (expires_at <= now_ms) return std::nullopt;
  value->erase(it);
  return std::move(*value);
}

}  // namespace

Result<nlohmann::json> hand_out_publish_draft(sqlite3* conn, std::string_view platform, bool manual) {
  return hand_out_publish_draft_at(conn, platform, manual, base::now_millis());
}

Result<nlohmann::json> hand_out_publish_draft_at(sqlite3* conn, std::string_view platform, bool manual,
                                                 std::int64_t now_ms) {
  if (!is_creator_platform(platform)) return fail(UNSUPPORTED_CREATOR_PLATFORM);
  std::string key = std::string(db::PENDING_DRAFT_SETTING_PREFIX) + std::string(platform);

  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  auto stored = db::get_setting(conn, key);
  if (!stored) return fail(stored.error());
  // Always removed, whatever it holds: every request leaves no hand-out.
  if (auto r = db::delete_setting(conn, key); !r) return fail(r.error());

  std::optional<nlohmann::json> draft;
  if (*stored) draft = live_hand_out(**stored, now_ms);

  if (!draft && manual) {
    auto row = db::query_optional(conn, MANUAL_DRAFT_QUERY, [](const db::Statement& s) { return s.column_json(0); },
                                  platform);
    if (!row) return fail(row.error());
    if (*row) draft = std::move(**row);
  }

  if (auto r = tx->commit(); !r) return fail(r.error());
  return nlohmann::json{{"draft", draft ? std::move(*draft) : nlohmann::json(nullptr)}};
}

}  // namespace vantrel::creator
