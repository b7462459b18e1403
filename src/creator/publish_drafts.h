// Publish drafts: the posts a creator prepares for a platform's creator
// centre, kept in `publish_drafts`, and the short-lived hand-out of one draft
// to the browser extension under the setting `pending_draft:<platform>`.
//
// None of these functions takes the database lock or opens a transaction:
// the caller holds the lock, and the statements run in whatever transaction
// the caller has open (the dispatcher's, or none for draft preparation, so
// that a saved draft stays saved whatever fails after it).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"
#include "base/time.h"

namespace vantrel::creator {

inline constexpr std::size_t DRAFT_TITLE_LIMIT = 200;     // characters, as sent
inline constexpr std::size_t DRAFT_BODY_LIMIT = 10000;    // characters, as sent
inline constexpr std::size_t DRAFT_TAG_COUNT_LIMIT = 30;  // elements, as sent
inline constexpr std::size_t DRAFT_TAG_LIMIT = 40;        // characters, normalised
inline constexpr std::size_t DRAFT_ID_LIMIT = 128;        // bytes, trimmed

// How long after preparation a hand-out is offered to the extension.
inline constexpr std::int64_t PENDING_DRAFT_TTL_MS = 300000;

inline constexpr const char* UNSUPPORTED_PUBLISH_TYPE = "不支持的发布形态";
inline constexpr const char* INVALID_DRAFT_STATUS = "无效草稿状态";

// The editable part of a draft after validation. Title and body are as sent
// (not trimmed); tags are normalised (trimmed, leading "#" removed, empties
// dropped, order and repeats kept).
struct PublishDraftInput {
  std::string platform;
  std::string publish_type;  // "video" or "image"
  std::string title;
  std::string body;
  std::vector<std::string> tags;
  bool ai_declared = true;
};

// Checks platform, publishType, title, body, tags and aiDeclared in that
// order; the first failure is the error. Touches nothing.
Result<PublishDraftInput> validate_publish_draft(const OpArgs& args);

// Validates, then creates or replaces the draft by its id (a trimmed caller
// id of 1..128 bytes, else a new UUID) and returns the stored row as a
// PublishDraft object.
Result<nlohmann::json> save_publish_draft(sqlite3* conn, const OpArgs& args);

// Sets a draft's status ("ready" or "published") and its updated time; a
// draft marked published is no longer handed out. An unknown id is no error.
Result<void> mark_publish_draft_status(sqlite3* conn, std::string_view id, std::string_view status);

// Deletes a draft and withdraws a hand-out that names it. An unknown id is no
// error.
Result<void> delete_publish_draft(sqlite3* conn, std::string_view id);

// Removes the platform's hand-out when it names `draft_id` (a JSON string
// equal byte for byte). Silent on every failure: the caller's change stands.
void drop_pending_hand_out(sqlite3* conn, std::string_view platform, std::string_view draft_id);

// The publish page of a platform and form (no form: the video page). The form
// is checked before the platform.
Result<std::string> publish_page_url(std::string_view platform, std::optional<std::string_view> publish_type);

// The compact JSON text of a hand-out, members in byte order of their names;
// createdAt and expiresAt from the one reading `now`.
std::string pending_hand_out_text(const PublishDraftInput& input, std::string_view draft_id, base::SysNanos now);

// Validates and saves the draft (with no transaction open the upsert is final
// at once) and stores its hand-out under `pending_draft:<platform>`,
// replacing the platform's earlier one. `now` is the one clock reading of the
// hand-out.
Result<void> prepare_creator_draft(sqlite3* conn, const OpArgs& args, base::SysNanos now);
Result<void> prepare_creator_draft(sqlite3* conn, const OpArgs& args);

// The settings key of a platform's hand-out.
std::string pending_draft_key(std::string_view platform);

}  // namespace vantrel::creator
