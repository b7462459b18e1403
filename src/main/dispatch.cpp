// The dispatcher: the op table (every name the page may send, its stage and
// its handler), the table of bodies that other modules provide, and the
// stage-2 transaction around a handler.
//
// Wiring a feature in is one line in FEATURES below (plus its include); an
// operation whose body is still null fails with "Operation not available
// yet: <name>". Handlers of main itself are listed in OP_TABLE directly.
#include "main/dispatch.h"

#include <array>
#include <exception>

#include "base/json.h"
#include "bridge/extension_export.h"
#include "cdn/download.h"
#include "creator/creator_centers.h"
#include "db/cleanup.h"
#include "db/sql.h"
#include "feishu/cli_probe.h"
#include "hotfolder/hot_folder.h"
#include "main/capture_apply.h"
#include "main/detail.h"
#include "main/jobs.h"
#include "main/local_import.h"
#include "main/op_handlers.h"
#include "main/personas.h"
#include "main/search.h"
#include "main/snapshot.h"
#include "media/extract.h"
#include "media/remove_original.h"
#include "trust/pairing.h"
#include "trust/rules.h"

namespace vantrel::main {

namespace {

// ---------------------------------------------------------------------------
// Bodies of other modules. Set a pointer when its module lands.

// Extraction downloads a missing original first; the media module sits below
// the download module, so the fetcher is handed in here.
Result<nlohmann::json> extract_with_download(db::AppState& state, std::string_view asset_id, std::string_view kind) {
  return media::extract_media(state, asset_id, kind, cdn::ensure_media_cached);
}

constexpr FeatureHooks FEATURES{
    // media download and extraction (src/cdn, src/media)
    .ensure_media_cached = cdn::ensure_media_cached,
    .extract_media = extract_with_download,
    .remove_original_media = media::remove_original_media,
    // hot folder (src/hotfolder)
    .set_hot_folder = hotfolder::set_hot_folder,
    .scan_hot_folder = hotfolder::scan_hot_folder,
    .clear_hot_folder = hotfolder::clear_hot_folder,
    // extension export (src/bridge)
    .export_bundled_extension = bridge::export_bundled_extension,
    // Feishu (src/feishu)
    .save_feishu_config = nullptr,
    .sync_feishu = nullptr,
    .feishu_cli_status = nullptr,
    .start_feishu_login = nullptr,
    .finish_feishu_login = nullptr,
    .resolve_feishu_url = nullptr,
    .bootstrap_feishu_base = nullptr,
    // creator publishing (src/creator)
    .creator_center_origin = creator::creator_center_urls,
    .publish_page_url = nullptr,
    .save_publish_draft = nullptr,
    .prepare_creator_draft = nullptr,
    .mark_publish_draft_status = nullptr,
    .delete_publish_draft = nullptr,
    // JianYing drafts (src/jianying)
    .write_jianying_draft = nullptr,
    // update check (src/update)
    .check_update = nullptr,
    .check_update_download_url = nullptr,
};

// ---------------------------------------------------------------------------
// Adapters for the core operations of main whose bodies take the connection
// and the arguments (stage 2), and for the local import (stage 1).

template <Result<nlohmann::json> (*Body)(sqlite3*, const OpArgs&)>
Result<OpReply> on_connection(OpCall& call) {
  auto reply = Body(call.conn, call.args);
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

Result<nlohmann::json> apply_capture_body(sqlite3* conn, const OpArgs& args) { return apply_capture(conn, args); }

Result<OpReply> snapshot_handler(OpCall& call) {
  // The snapshot is assembled as JSON text and goes to the page as it is.
  auto text = build_snapshot(call.conn, call.host, call.state, call.cli_available);
  if (!text) return fail(text.error());
  return OpReply::from_json_text(std::move(*text));
}

Result<OpReply> import_handler(OpCall& call) {
  auto reply = import_local_file(call.state, call.host);
  if (!reply) return fail(reply.error());
  return OpReply(std::move(*reply));
}

// ---------------------------------------------------------------------------
// Handlers of the trust module (pairing and capture rules), stage 2.

Result<OpReply> pair_handler(OpCall& call) {
  auto token = trust::pair_op(call.conn, call.args);
  if (!token) return fail(token.error());
  return OpReply(std::move(*token));
}

Result<OpReply> accept_rules_handler(OpCall& call) {
  auto rules = trust::accept_rules_op(call.conn, call.args);
  if (!rules) return fail(rules.error());
  return OpReply(std::move(*rules));
}

// ---------------------------------------------------------------------------
// The op table.

struct OpEntry {
  std::string_view name;
  OpStage stage;
  OpHandler handler;  // null: not available yet
  // For glue handlers: whether the bodies they call are wired (null: the
  // handler itself is the whole operation).
  bool (*wired)();
};

constexpr auto S1 = OpStage::Unlocked;
constexpr auto S2 = OpStage::Locked;
constexpr auto P2 = OpStage::ProbeThenLocked;

#define HOOKED(...) [] { return __VA_ARGS__; }

constexpr std::array<OpEntry, 47> OP_TABLE{{
    {"snapshot", P2, snapshot_handler, nullptr},
    {"detail", S2, on_connection<detail_op>, nullptr},
    {"search", S2, on_connection<search_op>, nullptr},
    {"import", S1, import_handler, nullptr},
    {"deleteAsset", S1, delete_asset_op, nullptr},
    {"applyCapture", S2, on_connection<apply_capture_body>, nullptr},
    {"job", S2, on_connection<upsert_job>, nullptr},
    {"saveVersion", S2, on_connection<save_version>, nullptr},
    {"glossary", S2, glossary_op, nullptr},
    {"saveAnalysis", S2, save_analysis_op, nullptr},
    {"savePersona", S2, on_connection<save_persona>, nullptr},
    {"deletePersona", S2, delete_persona_op, nullptr},
    {"acceptRules", S2, accept_rules_handler, nullptr},
    {"pair", S2, pair_handler, nullptr},
    {"media", S1, media_op, HOOKED(FEATURES.extract_media != nullptr)},
    {"ensureOriginal", S1, ensure_original_op, HOOKED(FEATURES.ensure_media_cached != nullptr)},
    {"cacheCover", S1, cache_cover_op, HOOKED(FEATURES.ensure_media_cached != nullptr)},
    {"removeOriginal", S2, remove_original_op, HOOKED(FEATURES.remove_original_media != nullptr)},
    {"revealOriginal", S1, reveal_original_op, nullptr},
    {"saveOriginal", S1, save_original_op, nullptr},
    {"saveExport", S1, save_export_op, nullptr},
    {"openOriginalPage", S1, open_original_page_op, nullptr},
    {"openCreatorProfile", S1, open_creator_profile_op, nullptr},
    {"cachePick", S1, cache_pick_op, nullptr},
    {"openCache", S1, open_cache_op, nullptr},
    {"autoDelete", S2, auto_delete_op, nullptr},
    {"hotFolderPick", S1, hot_folder_pick_op,
     HOOKED(FEATURES.set_hot_folder != nullptr && FEATURES.scan_hot_folder != nullptr)},
    {"hotFolderScan", S1, hot_folder_scan_op, HOOKED(FEATURES.scan_hot_folder != nullptr)},
    {"openHotFolder", S1, open_hot_folder_op, nullptr},
    {"hotFolderClear", S2, hot_folder_clear_op, HOOKED(FEATURES.clear_hot_folder != nullptr)},
    {"openBundledExtension", S1, open_bundled_extension_op, HOOKED(FEATURES.export_bundled_extension != nullptr)},
    {"syncFeishu", S1, sync_feishu_op, HOOKED(FEATURES.sync_feishu != nullptr)},
    {"saveFeishuConfig", P2, save_feishu_config_op, HOOKED(FEATURES.save_feishu_config != nullptr)},
    {"feishuCliStatus", S1, feishu_cli_status_op, HOOKED(FEATURES.feishu_cli_status != nullptr)},
    {"feishuCliLoginStart", S1, feishu_cli_login_start_op, HOOKED(FEATURES.start_feishu_login != nullptr)},
    {"feishuCliLoginFinish", S1, feishu_cli_login_finish_op, HOOKED(FEATURES.finish_feishu_login != nullptr)},
    {"feishuCliResolveUrl", S1, feishu_cli_resolve_url_op, HOOKED(FEATURES.resolve_feishu_url != nullptr)},
    {"feishuCliBootstrap", S1, feishu_cli_bootstrap_op, HOOKED(FEATURES.bootstrap_feishu_base != nullptr)},
    {"savePublishDraft", S2, save_publish_draft_op, HOOKED(FEATURES.save_publish_draft != nullptr)},
    {"prepareCreatorDraft", S1, prepare_creator_draft_op,
     HOOKED(FEATURES.publish_page_url != nullptr && FEATURES.prepare_creator_draft != nullptr)},
    {"markPublishDraftStatus", S2, mark_publish_draft_status_op,
     HOOKED(FEATURES.mark_publish_draft_status != nullptr)},
    {"deletePublishDraft", S2, delete_publish_draft_op, HOOKED(FEATURES.delete_publish_draft != nullptr)},
    {"unbindCreatorAccount", S2, unbind_creator_account_op, nullptr},
    {"openCreatorCenter", S1, open_creator_center_op, HOOKED(FEATURES.creator_center_origin != nullptr)},
    {"saveJianyingDraft", S1, save_jianying_draft_op, HOOKED(FEATURES.write_jianying_draft != nullptr)},
    {"checkUpdate", S1, check_update_op, HOOKED(FEATURES.check_update != nullptr)},
    {"openUpdateUrl", S1, open_update_url_op, HOOKED(FEATURES.check_update_download_url != nullptr)},
}};

#undef HOOKED

bool entry_wired(const OpEntry& entry) {
  return entry.handler != nullptr && (entry.wired == nullptr || entry.wired());
}

const OpEntry* find_op(std::string_view name) {
  for (const OpEntry& entry : OP_TABLE) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool in_transaction(sqlite3* conn) { return sqlite3_get_autocommit(conn) == 0; }

void rollback_if_open(sqlite3* conn) {
  if (in_transaction(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<OpReply> run_stage2(db::AppState& state, platform::AppHost& host, std::string_view op, const OpArgs& args,
                           const OpEntry* entry, bool cli_available) {
  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  sqlite3* conn = guard->conn();
  if (sqlite3_exec(conn, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(db::sqlite_error(conn));
  }
  if (entry == nullptr) {
    rollback_if_open(conn);
    return fail(UNKNOWN_DESKTOP_COMMAND);
  }
  OpCall call{op, state, host, args, conn, cli_available};
  Result<OpReply> reply = entry->handler(call);
  if (!reply) {
    rollback_if_open(conn);
    return reply;
  }
  int rc = sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK || in_transaction(conn)) {
    AppError error = db::sqlite_error(conn, rc);
    rollback_if_open(conn);
    if (rc != SQLITE_OK) return fail(error);
  }
  // Both removals queue files instead of deleting them; delete the ones
  // nothing uses any more now that the removal is committed.
  if (op == "removeOriginal") {
    if (auto purged = db::purge_pending_files(conn); !purged) return fail(purged.error());
  }
  return reply;
}

Result<OpReply> dispatch_unguarded(db::AppState& state, platform::AppHost& host, std::string_view op,
                                   const OpArgs& args) {
  const OpEntry* entry = find_op(op);
  if (entry != nullptr && !entry_wired(*entry)) return fail(op_not_available(op));

  if (entry != nullptr && entry->stage == OpStage::Unlocked) {
    OpCall call{op, state, host, args};
    return entry->handler(call);
  }
  bool cli_available = false;
  if (entry != nullptr && entry->stage == OpStage::ProbeThenLocked) {
    // Before the lock: the probe may take its whole time-out.
    cli_available = feishu::probe_lark_cli();
  }
  return run_stage2(state, host, op, args, entry, cli_available);
}

}  // namespace

const FeatureHooks& features() { return FEATURES; }

AppError op_not_available(std::string_view op) {
  return AppError("Operation not available yet: " + std::string(op));
}

std::span<const OpInfo> op_table() {
  static const auto infos = [] {
    std::array<OpInfo, OP_TABLE.size()> out{};
    for (std::size_t i = 0; i < OP_TABLE.size(); ++i) {
      out[i] = OpInfo{OP_TABLE[i].name, OP_TABLE[i].stage, entry_wired(OP_TABLE[i])};
    }
    return out;
  }();
  return infos;
}

Result<OpReply> dispatch_op(db::AppState& state, platform::AppHost& host, std::string_view op,
                            const nlohmann::json& args) {
  // A handler that throws ends the call as a dying worker would: a lock it
  // held is broken by the guard's unwinding, and the page gets one text.
  try {
    return dispatch_unguarded(state, host, op, args);
  } catch (const std::exception&) {
    return fail("Operation ended abnormally");
  } catch (...) {
    return fail("Operation ended abnormally");
  }
}

Result<std::string> OpReply::json_text() const {
  if (is_text_) return text_;
  return base::dump_json(value_);
}

Result<nlohmann::json> OpReply::to_json() const {
  if (!is_text_) return value_;
  return base::parse_json(text_);
}

}  // namespace vantrel::main
