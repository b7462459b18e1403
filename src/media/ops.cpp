// The dispatcher's side of operations whose bodies live in other modules
// (media, hot folder, extension export, Feishu, creator publishing, JianYing,
// update check): it reads the arguments the dispatcher owns, shows the
// dialog where there is one (never under the database lock), takes the lock
// where the operation holds it, and calls the body through FeatureHooks.
// Every handler first checks that its body is wired, so an operation of a
// feature that has not landed fails at once, naming itself, before any
// dialog is shown.
#include <filesystem>
#include <system_error>

#include "db/managed_files.h"
#include "db/sql.h"
#include "main/op_handlers.h"
#include "platform/shell.h"

namespace vantrel::main {

namespace fs = std::filesystem;

#define VANTREL_REQUIRE_HOOK(hook) \
  if (features().hook == nullptr) return fail(op_not_available(call.op))

// ---------------------------------------------------------------------------
// Media download and extraction

Result<OpReply> ensure_original_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(ensure_media_cached);
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  auto doc = features().ensure_media_cached(call.state, *asset_id, false);
  if (!doc) return fail(doc.error());
  return OpReply(std::move(*doc));
}

Result<OpReply> cache_cover_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(ensure_media_cached);
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  auto cover = features().ensure_media_cached(call.state, *asset_id, true);
  if (!cover) return fail(cover.error());
  if (!cover->is_string()) return fail("封面缓存失败");
  // The page may load only files admitted to its local-asset scope, by their
  // canonical path.
  std::error_code ec;
  fs::path canonical = fs::canonical(cover->get<std::string>(), ec);
  if (ec) return fail(AppError(ec.message()));
  call.host.admit_local_file(canonical);
  return OpReply(std::move(*cover));
}

Result<OpReply> media_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(extract_media);
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  auto kind = base::required_str_arg(call.args, "kind");
  if (!kind) return fail(kind.error());
  auto reply = features().extract_media(call.state, *asset_id, *kind);
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

Result<OpReply> remove_original_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(remove_original_media);
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  if (auto r = features().remove_original_media(call.conn, *asset_id, is_forced_removal(call.args)); !r) {
    return fail(r.error());
  }
  return OpReply();
}

bool is_forced_removal(const OpArgs& args) { return base::flag_arg(args, "force"); }

// ---------------------------------------------------------------------------
// Hot folder

Result<OpReply> hot_folder_pick_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(set_hot_folder);
  VANTREL_REQUIRE_HOOK(scan_hot_folder);
  auto chosen = call.host.pick_folder();
  if (!chosen) return OpReply();
  std::string stored;
  {
    auto guard = db::lock_database(call.state);
    if (!guard) return fail(guard.error());
    auto set = features().set_hot_folder(guard->conn(), *chosen);
    if (!set) return fail(set.error());
    stored = std::move(*set);
  }
  nlohmann::json reply = {{"hotFolder", stored}, {"imported", 0}};
  // The folder is stored whatever the scan does; a failed first scan is
  // reported beside the count so the settings view can say why nothing came
  // in, instead of looking like an empty folder.
  auto scanned = features().scan_hot_folder(call.state, 0);
  if (scanned) {
    reply["imported"] = *scanned;
  } else {
    reply["scanError"] = scanned.error().message();
  }
  return OpReply(std::move(reply));
}

Result<OpReply> hot_folder_scan_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(scan_hot_folder);
  auto scanned = features().scan_hot_folder(call.state, 0);
  if (!scanned) return fail(scanned.error());
  return OpReply(nlohmann::json{{"imported", *scanned}});
}

Result<OpReply> hot_folder_clear_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(clear_hot_folder);
  if (auto r = features().clear_hot_folder(call.conn); !r) return fail(r.error());
  return OpReply();
}

// ---------------------------------------------------------------------------
// Extension export

Result<OpReply> open_bundled_extension_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(export_bundled_extension);
  auto folder = features().export_bundled_extension(call.host);
  if (!folder) return fail(folder.error());
  if (auto r = platform::open_folder_in_explorer(*folder); !r) return fail(r.error());
  return OpReply();
}

// ---------------------------------------------------------------------------
// Feishu

Result<OpReply> save_feishu_config_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(save_feishu_config);
  auto view = features().save_feishu_config(call.conn, call.args, call.cli_available);
  if (!view) return fail(view.error());
  return OpReply(std::move(*view));
}

Result<OpReply> sync_feishu_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(sync_feishu);
  auto reply = features().sync_feishu(call.state, call.args);
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

Result<OpReply> feishu_cli_status_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(feishu_cli_status);
  auto reply = features().feishu_cli_status();
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

Result<OpReply> feishu_cli_login_start_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(start_feishu_login);
  auto reply = features().start_feishu_login();
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

Result<OpReply> feishu_cli_login_finish_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(finish_feishu_login);
  auto reply = features().finish_feishu_login();
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

Result<OpReply> feishu_cli_resolve_url_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(resolve_feishu_url);
  auto url = base::required_str_arg(call.args, "url");
  if (!url) return fail(url.error());
  auto reply = features().resolve_feishu_url(*url);
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

Result<OpReply> feishu_cli_bootstrap_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(bootstrap_feishu_base);
  auto reply = features().bootstrap_feishu_base(call.state, base::optional_str_arg(call.args, "baseToken"));
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

// ---------------------------------------------------------------------------
// Creator publishing

Result<OpReply> save_publish_draft_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(save_publish_draft);
  auto draft = features().save_publish_draft(call.conn, call.args);
  if (!draft) return fail(draft.error());
  return OpReply(std::move(*draft));
}

Result<OpReply> mark_publish_draft_status_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(mark_publish_draft_status);
  auto id = base::required_str_arg(call.args, "id");
  if (!id) return fail(id.error());
  auto status = base::required_str_arg(call.args, "status");
  if (!status) return fail(status.error());
  if (auto r = features().mark_publish_draft_status(call.conn, *id, *status); !r) return fail(r.error());
  return OpReply();
}

Result<OpReply> delete_publish_draft_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(delete_publish_draft);
  auto id = base::required_str_arg(call.args, "id");
  if (!id) return fail(id.error());
  if (auto r = features().delete_publish_draft(call.conn, *id); !r) return fail(r.error());
  return OpReply();
}

Result<OpReply> prepare_creator_draft_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(publish_page_url);
  VANTREL_REQUIRE_HOOK(prepare_creator_draft);
  auto platform = base::required_str_arg(call.args, "platform");
  if (!platform) return fail(platform.error());
  auto page = features().publish_page_url(*platform, base::optional_str_arg(call.args, "publishType"));
  if (!page) return fail(page.error());
  auto reveal_media = base::required_bool_arg(call.args, "revealMedia");
  if (!reveal_media) return fail(reveal_media.error());

  std::optional<fs::path> media;
  {
    auto guard = db::lock_database(call.state);
    if (!guard) return fail(guard.error());
    if (auto saved = features().prepare_creator_draft(guard->conn(), call.args); !saved) return fail(saved.error());
    if (auto opened = platform::open_external_link(*page); !opened) {
      // The extension must not pick up a hand-out for a page that never
      // opened; the draft itself stays saved.
      auto withdrawn = db::delete_setting(guard->conn(), "pending_draft:" + std::string(*platform));
      if (!withdrawn) return fail(withdrawn.error());
      return fail(opened.error());
    }
    if (*reveal_media) {
      if (auto asset_id = base::optional_str_arg(call.args, "assetId")) {
        media = first_asset_media_path(guard->conn(), *asset_id);
      }
    }
  }
  bool revealed = media && reveal_owned_path(*media);
  return OpReply(nlohmann::json{{"revealed", revealed}});
}

Result<OpReply> open_creator_center_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(creator_center_origin);
  auto platform = base::required_str_arg(call.args, "platform");
  if (!platform) return fail(platform.error());
  auto origin = features().creator_center_origin(*platform);
  if (!origin) return fail(origin.error());
  if (auto r = platform::open_external_link(*origin); !r) return fail(r.error());
  return OpReply();
}

// ---------------------------------------------------------------------------
// JianYing drafts

Result<OpReply> save_jianying_draft_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(write_jianying_draft);
  auto folder = call.host.pick_folder();
  if (!folder) return OpReply();
  auto guard = db::lock_database(call.state);
  if (!guard) return fail(guard.error());
  auto reply = features().write_jianying_draft(guard->conn(), *folder, call.args);
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

// ---------------------------------------------------------------------------
// Update check

Result<OpReply> check_update_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(check_update);
  auto info = features().check_update();
  if (!info) return fail(info.error());
  return OpReply(std::move(*info));
}

Result<OpReply> open_update_url_op(OpCall& call) {
  VANTREL_REQUIRE_HOOK(check_update_download_url);
  auto url = base::required_str_arg(call.args, "url");
  if (!url) return fail(url.error());
  auto link = features().check_update_download_url(*url);
  if (!link) return fail(link.error());
  if (auto r = platform::open_external_link(*link); !r) return fail(r.error());
  return OpReply();
}

#undef VANTREL_REQUIRE_HOOK

}  // namespace vantrel::main
