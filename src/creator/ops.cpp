/*
 * Adapts named call arguments to the creator functions and turns their results into replies. Each
 * operation reads its required arguments first and returns the first error before it writes or
 * opens anything. Most then make a single call on the connection in the call. Draft preparation
 * instead takes the lock itself, saves the draft and its hand-out, opens the publish page, and
 * reveals the media file once the lock is gone.
 */
#include "creator/ops.h"

#include <filesystem>
#include <optional>

#include "creator/creator_centers.h"
#include "creator/publish_drafts.h"
#include "db/managed_files.h"
#include "db/sql.h"
#include "platform/shell.h"
#include "policy/external_links.h"

namespace vantrel::creator {

Result<OpReply> unbind_creator_account_op(OpCall& call) {
  auto id = base::required_str_arg(call.args, "id");
  if (!id) return fail(id.error());
  // The number of deleted rows is not looked at, so an id without a row still succeeds.
  if (auto r = db::execute(call.conn, "DELETE FROM creator_accounts WHERE id=?", *id); !r) return fail(r.error());
  return OpReply();
}

Result<OpReply> open_creator_center_op(OpCall& call) {
  auto platform = base::required_str_arg(call.args, "platform");
  if (!platform) return fail(platform.error());
  auto origin = creator_center_urls(*platform);
  if (!origin) return fail(origin.error());
  return ops::reply_of(policy::open_external_link(*origin));
}

Result<OpReply> save_publish_draft_op(OpCall& call) { return ops::reply_of(save_publish_draft(call.conn, call.args)); }

Result<OpReply> mark_publish_draft_status_op(OpCall& call) {
  auto id = base::required_str_arg(call.args, "id");
  if (!id) return fail(id.error());
  auto status = base::required_str_arg(call.args, "status");
  if (!status) return fail(status.error());
  return ops::reply_of(mark_publish_draft_status(call.conn, *id, *status));
}

Result<OpReply> delete_publish_draft_op(OpCall& call) {
  auto id = base::required_str_arg(call.args, "id");
  if (!id) return fail(id.error());
  return ops::reply_of(delete_publish_draft(call.conn, *id));
}

Result<OpReply> prepare_creator_draft_op(OpCall& call) {
  auto platform = base::required_str_arg(call.args, "platform");
  if (!platform) return fail(platform.error());
  // Resolved before the lock and the save, so an unsupported platform or form leaves no draft
  // behind.
  auto page = publish_page_url(*platform, base::optional_str_arg(call.args, "publishType"));
  if (!page) return fail(page.error());
  auto reveal_media = base::required_bool_arg(call.args, "revealMedia");
  if (!reveal_media) return fail(reveal_media.error());

  // Declared outside the locked block because the path is used after the guard is destroyed.
  std::optional<std::filesystem::path> media;
  {
    auto guard = ops::lock(call);
    if (!guard) return fail(guard.error());
    if (auto saved = prepare_creator_draft(guard->conn(), call.args); !saved) return fail(saved.error());
    if (auto opened = policy::open_external_link(*page); !opened) {
      // The extension must not pick up a hand-out for a page that never
      // opened; the draft itself stays saved.
      auto withdrawn = db::delete_setting(guard->conn(), pending_draft_key(*platform));
      // If the withdrawal itself fails, its error is reported in place of the opening error.
      if (!withdrawn) return fail(withdrawn.error());
      return fail(opened.error());
    }
    if (*reveal_media) {
      if (auto asset_id = base::optional_str_arg(call.args, "assetId")) {
        // A failed lookup is not an error: `media` stays empty and the reply says `revealed` is
        // false.
        if (auto path = db::asset_media_path(guard->conn(), *asset_id, std::nullopt)) media = std::move(*path);
      }
    }
  }
  // The file manager starts after the lock is released.
  bool revealed = media && platform::reveal_in_explorer(*media).has_value();
  // By now the draft is saved and the page opened, so a file manager that fails to start only
  // yields false.
  return OpReply(nlohmann::json{{"revealed", revealed}});
}

}  // namespace vantrel::creator
