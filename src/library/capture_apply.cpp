// applyCapture: checks, rule health, assets, comments, receipt, in the order
// the page relies on (see capture_apply.h). Every failure returns at once;
// the dispatcher's transaction undoes what was written before it.
#include "library/capture_apply.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/json.h"
#include "db/asset_store.h"
#include "db/sql.h"

namespace vantrel::library {
namespace {

constexpr std::string_view SQL_READ_CAPTURE_ENVELOPE = "SELECT envelope FROM captures WHERE id=?";
constexpr std::string_view SQL_DELETE_CAPTURE = "DELETE FROM captures WHERE id=?";
// A comment seen again: the larger like count wins, the content follows the
// newest capture, and a capture without an author name (none, or an empty
// one) never overwrites a stored one. ?4 is the sent name or NULL; a new
// comment without one is stored as ?8, the anonymous name.
constexpr std::string_view SQL_UPSERT_COMMENT =
    "INSERT INTO asset_comments(id,platform,work_id,author_name,content,likes,created_at) "
    "VALUES(?1,?2,?3,coalesce(?4,?8),?5,?6,?7) "
    "ON CONFLICT(id) DO UPDATE SET "
    "likes=max(asset_comments.likes,excluded.likes),"
    "content=excluded.content,"
    "author_name=CASE WHEN ?4 IS NULL OR ?4='' THEN asset_comments.author_name ELSE ?4 END";

constexpr const char* ANONYMOUS_AUTHOR = "匿名用户";

const nlohmann::json NULL_JSON = nullptr;

// The member `key` of `value`, or JSON null when absent or not an object.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = base::arg_member(value, key);
  return m != nullptr ? *m : NULL_JSON;
}

// The text `ruleVersion` of the package in force, if it is text.
Result<std::optional<std::string>> rule_version_in_force(sqlite3* conn, const trust::RulesKey& key) {
  auto rules = trust::active_capture_rules(conn, key);
  if (!rules) return std::unexpected(rules.error());
  const nlohmann::json& v = member_or_null(*rules, "ruleVersion");
  if (!v.is_string()) return std::optional<std::string>();
  return std::optional<std::string>(v.get<std::string>());
}

// A report from a capture of at most two items says little about the rules,
// so a high empty rate from one is not held against them.
bool skips_health_report(double empty_rate, const nlohmann::json* total) {
  if (!(empty_rate > trust::EMPTY_RATE_LIMIT)) return false;
  if (total == nullptr) return false;
  if (total->is_number_unsigned()) return total->get<std::uint64_t>() <= 2;
  if (total->is_number_integer()) {
    const std::int64_t n = total->get<std::int64_t>();
    return n >= 0 && n <= 2;
  }
  return false;  // fractions (even 2.0), texts and the rest count
}

// likes: a JSON integer within the signed 64-bit range, negatives as 0;
// anything else is 0.
std::int64_t comment_likes(const nlohmann::json* likes) {
  if (likes == nullptr) return 0;
  if (likes->is_number_unsigned()) {
    const std::uint64_t n = likes->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(n)
               : 0;
  }
  if (likes->is_number_integer()) {
    const std::int64_t n = likes->get<std::int64_t>();
    return n < 0 ? 0 : n;
  }
  return 0;
}

}  // namespace

Result<nlohmann::json> read_capture_envelope(sqlite3* conn, std::string_view id) {
  return db::query_one(
      conn, SQL_READ_CAPTURE_ENVELOPE, [](const db::Statement& s) { return s.column_json(0); }, id);
}

Result<void> save_comments(sqlite3* conn, std::string_view platform, const nlohmann::json& comments) {
  if (!comments.is_array() || comments.empty()) return {};
  auto stmt = db::Statement::prepare(conn, SQL_UPSERT_COMMENT);
  if (!stmt) return std::unexpected(stmt.error());
  for (const nlohmann::json& comment : comments) {
    auto id = base::required_str_arg(comment, "id");
    if (!id) return std::unexpected(id.error());
    auto work_id = base::required_str_arg(comment, "workId");
    if (!work_id) return std::unexpected(work_id.error());
    auto content = base::required_str_arg(comment, "content");
    if (!content) return std::unexpected(content.error());
    const std::optional<std::string_view> author = base::optional_str_arg(comment, "authorName");
    const std::int64_t likes = comment_likes(base::arg_member(comment, "likes"));
    const std::optional<std::string_view> created_at = base::optional_str_arg(comment, "createdAt");

    stmt->reset();
    if (auto r = stmt->bind_values(*id, platform, *work_id, author, *content, likes, created_at,
                                   std::string_view(ANONYMOUS_AUTHOR));
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<nlohmann::json> apply_capture(sqlite3* conn, const OpArgs& args, const trust::RulesKey& key) {
  auto id = base::required_str_arg(args, "id");
  if (!id) return std::unexpected(id.error());
  auto envelope = read_capture_envelope(conn, *id);
  if (!envelope) return std::unexpected(envelope.error());
  auto rule_version = base::required_str_arg(args, "ruleVersion");
  if (!rule_version) return std::unexpected(rule_version.error());

  auto before = rule_version_in_force(conn, key);
  if (!before) return std::unexpected(before.error());
  if (!*before || **before != *rule_version) return fail("Active rules changed, retry");

  const nlohmann::json* empty_rate_member = base::arg_member(args, "emptyRate");
  if (empty_rate_member == nullptr || !empty_rate_member->is_number()) return fail("emptyRate");
  const double empty_rate = empty_rate_member->get<double>();

  const nlohmann::json* assets = base::arg_member(args, "assets");
  if (assets == nullptr || !assets->is_array()) return fail("assets");

  if (!skips_health_report(empty_rate, base::arg_member(args, "total"))) {
    if (auto r = trust::record_rules_empty_rate(conn, *rule_version, empty_rate); !r) {
      return std::unexpected(r.error());
    }
  }

  // The report may just have retired the version the page normalised with:
  // its assets would be judged by rules no longer in force, so the page is
  // asked to normalise the capture again.
  auto after = rule_version_in_force(conn, key);
  if (!after) return std::unexpected(after.error());
  if (!*after || **after != *rule_version) return nlohmann::json{{"retry", true}};

  const nlohmann::json& envelope_platform = member_or_null(*envelope, "platform");
  for (const nlohmann::json& asset : *assets) {
    const nlohmann::json& platform = member_or_null(asset, "platform");
    if (platform != envelope_platform || platform == "local") return fail("Capture mismatch");
    if (auto r = db::save_asset(conn, asset); !r) return std::unexpected(r.error());
  }

  if (const nlohmann::json* comments = base::arg_member(args, "comments"); comments != nullptr && comments->is_array()) {
    auto platform = base::required_str_arg(*envelope, "platform");
    if (!platform) return std::unexpected(platform.error());
    if (auto r = save_comments(conn, *platform, *comments); !r) return std::unexpected(r.error());
  }

  auto assets_text = base::dump_json(*assets);
  if (!assets_text) return std::unexpected(assets_text.error());
  if (auto r = db::insert_capture_receipt(conn, *id, *assets_text); !r) return std::unexpected(r.error());
  if (auto r = db::execute(conn, SQL_DELETE_CAPTURE, *id); !r) return std::unexpected(r.error());
  return nlohmann::json{{"retry", false}};
}

}  // namespace vantrel::library
