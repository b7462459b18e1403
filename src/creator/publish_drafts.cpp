// Publish drafts and their hand-out to the extension.
//
// Lengths are counted in code points of the text as sent; trimming removes
// Unicode white space. Every check runs before the first statement, so a
// refused draft writes nothing. The stored hand-out and the draft rows are
// written as compact JSON whose object members are in byte order of their
// names (nlohmann's default object), which the extension and tests rely on.
#include "creator/publish_drafts.h"

#include <array>
#include <chrono>

#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "creator/creator_centers.h"
#include "db/settings.h"
#include "db/sql.h"

namespace vantrel::creator {
namespace {

// `created_at` is missing from the update list, so saving an existing id again keeps its first
// creation time while every other column is replaced.
constexpr std::string_view SQL_UPSERT_PUBLISH_DRAFT =
    "INSERT INTO publish_drafts(id, asset_id, platform, publish_type, title, body, tags_json, ai_declared, status, "
    "created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
    "asset_id=excluded.asset_id, platform=excluded.platform, publish_type=excluded.publish_type, "
    "title=excluded.title, body=excluded.body, tags_json=excluded.tags_json, ai_declared=excluded.ai_declared, "
    "status=excluded.status, updated_at=excluded.updated_at";

// `json(tags_json)` embeds the tags as an array instead of a quoted string, and the `iif` turns a
// stored 1 into JSON true rather than the number 1.
constexpr std::string_view SQL_READ_PUBLISH_DRAFT =
    "SELECT json_object('id',id,'assetId',asset_id,'platform',platform,'publishType',publish_type,'title',title,"
    "'body',body,'tags',json(tags_json),'aiDeclared',json(iif(ai_declared,'true','false')),'status',status,"
    "'createdAt',created_at,'updatedAt',updated_at) FROM publish_drafts WHERE id=?";

constexpr std::string_view SQL_READ_DRAFT_PLATFORM = "SELECT platform FROM publish_drafts WHERE id=?";
constexpr std::string_view SQL_SET_DRAFT_STATUS = "UPDATE publish_drafts SET status=?, updated_at=? WHERE id=?";
constexpr std::string_view SQL_DELETE_PUBLISH_DRAFT = "DELETE FROM publish_drafts WHERE id=?";

// Treats a JSON null like a missing member, so callers test for one case only.
const nlohmann::json* member(const OpArgs& args, std::string_view key) {
  const nlohmann::json* m = base::arg_member(args, key);
  return m != nullptr && !m->is_null() ? m : nullptr;
}

bool is_draft_status(std::string_view status) { return status == "ready" || status == "published"; }

// Trim, strip every leading "#", trim again.
std::string_view normalise_tag(std::string_view tag) {
  tag = base::trim_white_space(tag);
  while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
  // The second trim removes white space that stood behind the hashes: " ## tea " becomes "## tea",
  // then " tea", then "tea". The result is a view into the caller's string and must not outlive
  // it.
  return base::trim_white_space(tag);
}

// Rounds down to whole milliseconds: 1,999,999 ns gives 1.
std::int64_t millis_of(base::SysNanos time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

Result<std::string> tags_json_text(const std::vector<std::string>& tags) {
  return base::dump_json(nlohmann::json(tags));
}

// The outer result carries a statement failure, the inner optional is empty when no draft has the
// id. Callers need both, because an unknown id is not an error for them.
Result<std::optional<std::string>> draft_platform(sqlite3* conn, std::string_view id) {
  return db::query_optional_text(conn, SQL_READ_DRAFT_PLATFORM, id);
}

}  // namespace

std::string pending_draft_key(std::string_view platform) {
  return std::string(db::PENDING_DRAFT_SETTING_PREFIX) + std::string(platform);
}

Result<PublishDraftInput> validate_publish_draft(const OpArgs& args) {
  PublishDraftInput input;

  auto platform = base::required_str_arg(args, "platform");
  if (!platform) return fail(platform.error());
  if (!is_creator_platform(*platform)) return fail(UNSUPPORTED_CREATOR_PLATFORM);
  input.platform = std::string(*platform);

  input.publish_type = "video";
  if (auto type = base::optional_str_arg(args, "publishType")) {
    if (*type != "video" && *type != "image") return fail(UNSUPPORTED_PUBLISH_TYPE);
    input.publish_type = std::string(*type);
  }

  auto title = base::required_str_arg(args, "title");
  if (!title) return fail(title.error());
  auto body = base::required_str_arg(args, "body");
  if (!body) return fail(body.error());
  // Only a draft with both texts blank is refused; a blank title with a filled body passes.
  if (base::is_blank(*title) && base::is_blank(*body)) return fail("草稿为空");
  // The limit is inclusive and counts surrounding white space: 200 code points pass, 201 fail.
  if (base::count_code_points(*title) > DRAFT_TITLE_LIMIT) return fail("草稿过长");
  if (base::count_code_points(*body) > DRAFT_BODY_LIMIT) return fail("草稿过长");
  input.title = std::string(*title);
  input.body = std::string(*body);

  const nlohmann::json* tags = member(args, "tags");
  if (tags == nullptr || !tags->is_array()) return fail("tags");
  // Counts elements before empty ones are dropped, so 31 elements are refused even if several are
  // blank.
  if (tags->size() > DRAFT_TAG_COUNT_LIMIT) return fail("话题过多");
  for (const auto& element : *tags) {
    if (!element.is_string()) return fail("tag");
    std::string_view tag = normalise_tag(element.get_ref<const std::string&>());
    // Measured after normalising, so "#" followed by 40 characters passes.
    if (base::count_code_points(tag) > DRAFT_TAG_LIMIT) return fail("话题过长");
    // An element such as "##" normalises to nothing and is skipped without an error.
    if (tag.empty()) continue;
    input.tags.emplace_back(tag);
  }

  auto ai = base::required_bool_arg(args, "aiDeclared");
  if (!ai) return fail(ai.error());
  input.ai_declared = *ai;
  return input;
}

Result<nlohmann::json> save_publish_draft(sqlite3* conn, const OpArgs& args) {
  auto input = validate_publish_draft(args);
  if (!input) return fail(input.error());

  std::string id;
  if (auto given = base::optional_str_arg(args, "id")) {
    std::string_view trimmed = base::trim_white_space(*given);
    // A blank or overlong id is not refused but ignored, and the draft is then stored under a new
    // UUID. The limit is in bytes: 43 characters of three bytes each make 129 and are too long.
    if (!trimmed.empty() && trimmed.size() <= DRAFT_ID_LIMIT) id = std::string(trimmed);
  }
  if (id.empty()) id = base::new_uuid_text();

  // Stays empty for a blank id and is then bound as NULL, which on a repeated save also clears the
  // asset stored earlier.
  std::optional<std::string> asset_id;
  if (auto given = base::optional_str_arg(args, "assetId")) {
    std::string_view trimmed = base::trim_white_space(*given);
    if (!trimmed.empty()) asset_id = std::string(trimmed);
  }

  // Saving without a status makes the draft ready, even if the stored row was published.
  std::string status = "ready";
  if (auto given = base::optional_str_arg(args, "status")) {
    if (!is_draft_status(*given)) return fail(INVALID_DRAFT_STATUS);
    status = std::string(*given);
  }

  // One reading serves both time columns, so they are equal on a new row; on an existing row only
  // `updated_at` takes it.
  std::string now = base::now_rfc3339();
  auto tags = tags_json_text(input->tags);
  if (!tags) return fail(tags.error());

  // The order must match the column list of the upsert, since the placeholders are bound by
  // position.
  std::array<db::SqlValue, 11> params{
      id,
      asset_id ? db::SqlValue(*asset_id) : db::SqlValue(nullptr),
      input->platform,
      input->publish_type,
      input->title,
      input->body,
      *tags,
      std::int64_t{input->ai_declared ? 1 : 0},
      status,
      now,
      now,
  };
  if (auto r = db::execute_with_params(conn, SQL_UPSERT_PUBLISH_DRAFT, params); !r) return fail(r.error());
  // Reads the row back rather than building the reply from the input, because the creation time
  // may come from an earlier save.
  return db::query_one(conn, SQL_READ_PUBLISH_DRAFT, [](const db::Statement& s) { return s.column_json(0); }, id);
}

Result<void> mark_publish_draft_status(sqlite3* conn, std::string_view id, std::string_view status) {
  if (!is_draft_status(status)) return fail(INVALID_DRAFT_STATUS);
  auto platform = draft_platform(conn, id);
  if (!platform) return fail(platform.error());
  std::string now = base::now_rfc3339();
  std::array<db::SqlValue, 3> params{std::string(status), now, std::string(id)};
  if (auto r = db::execute_with_params(conn, SQL_SET_DRAFT_STATUS, params); !r) return fail(r.error());
  // An unknown id leaves `platform` empty, so there is nothing to withdraw. Setting a draft to
  // ready leaves the stored hand-out alone.
  if (status == "published" && *platform) drop_pending_hand_out(conn, **platform, id);
  return {};
}

Result<void> delete_publish_draft(sqlite3* conn, std::string_view id) {
  // The platform must be read before the row is deleted, because it is needed afterwards to find
  // the hand-out's key.
  auto platform = draft_platform(conn, id);
  if (!platform) return fail(platform.error());
  if (auto r = db::execute_with_text_param(conn, SQL_DELETE_PUBLISH_DRAFT, id); !r) return fail(r.error());
  if (*platform) drop_pending_hand_out(conn, **platform, id);
  return {};
}

void drop_pending_hand_out(sqlite3* conn, std::string_view platform, std::string_view draft_id) {
  std::string key = pending_draft_key(platform);
  auto stored = db::get_setting(conn, key);
  if (!stored || !*stored) return;
  auto value = base::parse_json(**stored);
  // A stored value that does not parse to an object names no draft and is left in place.
  if (!value || !value->is_object()) return;
  auto it = value->find("id");
  if (it == value->end() || !it->is_string()) return;
  // A platform has one hand-out at a time. If draft B was prepared after draft A, deleting A must
  // not withdraw B's.
  if (it->get_ref<const std::string&>() != draft_id) return;
  (void)db::delete_setting(conn, key);
}

Result<std::string> publish_page_url(std::string_view platform, std::optional<std::string_view> publish_type) {
  if (publish_type && *publish_type != "video" && *publish_type != "image") return fail(UNSUPPORTED_PUBLISH_TYPE);
  auto origin = creator_center_urls(platform);
  if (!origin) return fail(origin.error());
  bool image = publish_type && *publish_type == "image";
  std::string_view path;
  // The platform has passed the address lookup by now; the last branch takes the remaining ones,
  // whose page is the same for videos and images.
  if (platform == "douyin") {
    path = image ? "/creator-micro/content/post/image" : "/creator-micro/content/upload";
  } else if (platform == "xiaohongshu") {
    path = image ? "/publish/publish?target=image" : "/publish/publish?target=video";
  } else {
    path = "/platform/post/create";
  }
  return *origin + std::string(path);
}

std::string pending_hand_out_text(const PublishDraftInput& input, std::string_view draft_id, base::SysNanos now) {
  // The platform is not a member because the settings key carries it. `createdAt` is the time of
  // preparation, not the draft's own creation time. With `now` at 1,000,000 ms, `expiresAt` is
  // 1,300,000, and the hand-out is live up to 1,299,999.
  nlohmann::json hand_out = {
      {"aiDeclared", input.ai_declared},
      {"body", input.body},
      {"createdAt", base::format_rfc3339(now)},
      {"expiresAt", millis_of(now) + PENDING_DRAFT_TTL_MS},
      {"id", std::string(draft_id)},
      {"tags", input.tags},
      {"title", input.title},
  };
  // The texts came from parsed JSON and are valid UTF-8; replacing instead of
  // throwing keeps a worker from ever ending abnormally under the lock.
  return hand_out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> prepare_creator_draft(sqlite3* conn, const OpArgs& args, base::SysNanos now) {
  // Saving validates again, but it returns the stored row; the hand-out is built from this
  // validated input.
  auto input = validate_publish_draft(args);
  if (!input) return fail(input.error());
  auto saved = save_publish_draft(conn, args);
  if (!saved) return fail(saved.error());
  const auto id = saved->find("id");
  // The id is taken from the stored row because the save may have trimmed the caller's id or made
  // a new one. Withdrawal compares ids exactly, so the hand-out must carry the stored form.
  if (id == saved->end() || !id->is_string()) return fail("Invalid draft");
  std::string text = pending_hand_out_text(*input, id->get_ref<const std::string&>(), now);
  return db::put_setting(conn, pending_draft_key(input->platform), text);
}

Result<void> prepare_creator_draft(sqlite3* conn, const OpArgs& args) {
  // The cast is needed where the system clock ticks more coarsely than nanoseconds.
  return prepare_creator_draft(conn, args, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now()));
}

}  // namespace vantrel::creator
