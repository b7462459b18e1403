// The dispatcher: the op table (every name the page may send, its stage and
// its handler) and the stage-2 transaction around a handler.
//
// Each feature keeps its handlers in its own ops.cpp. Wiring an operation in
// is one line: its handler in OP_TABLE (plus the feature's ops.h include);
// an entry whose handler is null answers "Operation not available yet:
// <name>". A stage-1 handler gets the application state and takes the lock
// itself, for as long as it needs (so a body can release it around a slow
// file copy).
#include "main/dispatch.h"

#include <array>
#include <exception>

#include "bridge/ops.h"
#include "creator/ops.h"
#include "db/cleanup.h"
#include "db/sql.h"
#include "feishu/cli_probe.h"
#include "feishu/config_view.h"
#include "feishu/ops.h"
#include "hotfolder/ops.h"
#include "jianying/ops.h"
#include "library/ops.h"
#include "media/ops.h"
#include "trust/ops.h"
#include "update/ops.h"

namespace vantrel::main {

namespace {

constexpr auto S1 = OpStage::Unlocked;
constexpr auto S2 = OpStage::Locked;
constexpr auto P2 = OpStage::ProbeThenLocked;

constexpr std::array<OpEntry, 48> OP_TABLE{{
    // the core library (src/library)
    {"snapshot", P2, library::snapshot_op},
    {"detail", S2, library::detail_handler},
    {"search", S2, library::search_handler},
    {"import", S1, library::import_op},
    {"deleteAsset", S1, library::delete_asset_op},
    {"applyCapture", S2, library::apply_capture_op},
    {"job", S2, library::job_op},
    {"saveVersion", S2, library::save_version_op},
    {"glossary", S2, library::glossary_op},
    {"saveAnalysis", S2, library::save_analysis_op},
    {"savePersona", S2, library::save_persona_op},
    {"deletePersona", S2, library::delete_persona_op},
    // pairing and capture rules (src/trust)
    {"acceptRules", S2, trust::accept_rules_handler},
    {"pair", S2, trust::pair_handler},
    // media download and extraction (src/media)
    {"media", S1, media::media_op},
    {"ensureOriginal", S1, media::ensure_original_op},
    {"cacheCover", S1, media::cache_cover_op},
    // Both removals queue files instead of deleting them; the ones nothing
    // uses any more are deleted once the removal is committed.
    {"removeOriginal", S2, media::remove_original_op, db::purge_pending_files},
    // the library's files, pages and cache folder (src/library)
    {"revealOriginal", S1, library::reveal_original_op},
    {"saveOriginal", S1, library::save_original_op},
    {"saveExport", S1, library::save_export_op},
    {"openOriginalPage", S1, library::open_original_page_op},
    {"openCreatorProfile", S1, library::open_creator_profile_op},
    {"cachePick", S1, library::cache_pick_op},
    {"openCache", S1, library::open_cache_op},
    {"autoDelete", S2, library::auto_delete_op},
    // hot folder (src/hotfolder)
    {"hotFolderPick", S1, hotfolder::hot_folder_pick_op},
    {"hotFolderScan", S1, hotfolder::hot_folder_scan_op},
    {"openHotFolder", S1, hotfolder::open_hot_folder_op},
    {"hotFolderClear", S2, hotfolder::hot_folder_clear_op},
    // extension export (src/bridge)
    {"openBundledExtension", S1, bridge::open_bundled_extension_op},
    // Feishu (src/feishu)
    {"syncFeishu", S1, feishu::sync_feishu_op},
    {"saveFeishuConfig", P2, feishu::save_feishu_config_op},
    {"feishuCliStatus", S1, feishu::feishu_cli_status_op},
    {"feishuCliLoginStart", S1, feishu::feishu_cli_login_start_op},
    {"feishuCliLoginFinish", S1, feishu::feishu_cli_login_finish_op},
    {"feishuCliResolveUrl", S1, feishu::feishu_cli_resolve_url_op},
    {"feishuCliBootstrap", S1, feishu::feishu_cli_bootstrap_op},
    {"unlockFeishuSecret", S1, feishu::unlock_feishu_secret_op},
    // creator publishing (src/creator)
    {"savePublishDraft", S2, creator::save_publish_draft_op},
    {"prepareCreatorDraft", S1, creator::prepare_creator_draft_op},
    {"markPublishDraftStatus", S2, creator::mark_publish_draft_status_op},
    {"deletePublishDraft", S2, creator::delete_publish_draft_op},
    {"unbindCreatorAccount", S2, creator::unbind_creator_account_op},
    {"openCreatorCenter", S1, creator::open_creator_center_op},
    // JianYing drafts (src/jianying)
    {"saveJianyingDraft", S1, jianying::save_jianying_draft_op},
    // update check (src/update)
    {"checkUpdate", S1, update::check_update_op},
    {"openUpdateUrl", S1, update::open_update_url_op},
}};

const OpEntry* find_op(std::span<const OpEntry> table, std::string_view name) {
  for (const OpEntry& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool in_transaction(sqlite3* conn) { return sqlite3_get_autocommit(conn) == 0; }

void rollback_if_open(sqlite3* conn) {
  if (in_transaction(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<OpReply> run_stage2(db::AppState& state, platform::AppHost& host, std::string_view op, const OpArgs& args,
                           const OpEntry* entry, bool cli_available, std::string_view held_tag) {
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
  OpCall call{op, state, host, args, conn, cli_available, held_tag};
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
  if (entry->after_commit != nullptr) {
    if (auto done = entry->after_commit(conn); !done) return fail(done.error());
  }
  return reply;
}

Result<OpReply> dispatch_unguarded(std::span<const OpEntry> table, db::AppState& state, platform::AppHost& host,
                                   std::string_view op, const OpArgs& args, std::string_view held_tag) {
  const OpEntry* entry = find_op(table, op);
  if (entry != nullptr && entry->handler == nullptr) return fail(ops::op_not_available(op));

  if (entry != nullptr && entry->stage == OpStage::Unlocked) {
    OpCall call{op, state, host, args, nullptr, false, held_tag};
    return entry->handler(call);
  }
  bool cli_available = false;
  if (entry != nullptr && entry->stage == OpStage::ProbeThenLocked) {
    // Before the lock: the probe may take its whole time-out, and the Secret
    // Service may wait on its unlock prompt.
    cli_available = feishu::probe_lark_cli();
    feishu::ready_data_key(state, op, args);
  }
  return run_stage2(state, host, op, args, entry, cli_available, held_tag);
}

}  // namespace

std::span<const OpEntry> op_table() { return OP_TABLE; }

Result<OpReply> dispatch_in(std::span<const OpEntry> table, db::AppState& state, platform::AppHost& host,
                            std::string_view op, const nlohmann::json& args, std::string_view held_tag) {
  // A handler that throws ends the call as a dying worker would: a lock it
  // held is broken by the guard's unwinding, and the page gets one text.
  try {
    return dispatch_unguarded(table, state, host, op, args, held_tag);
  } catch (const std::exception&) {
    return fail(OPERATION_ENDED_ABNORMALLY);
  } catch (...) {
    return fail(OPERATION_ENDED_ABNORMALLY);
  }
}

Result<OpReply> dispatch_op(db::AppState& state, platform::AppHost& host, std::string_view op,
                            const nlohmann::json& args, std::string_view held_tag) {
  return dispatch_in(OP_TABLE, state, host, op, args, held_tag);
}

}  // namespace vantrel::main
