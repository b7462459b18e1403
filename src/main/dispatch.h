// The operation dispatcher: the one entry behind the page's `vantrel`
// command. It maps an operation name (compared byte for byte) to its handler
// in the op table and decides how the handler meets the database:
//  - stage 1 operations (dialogs, child processes, file copies, network,
//    launching) run without a transaction of the dispatcher and take the
//    database lock themselves only where they need it;
//  - stage 2 operations run under the database lock inside one deferred
//    transaction that commits on success and rolls back on any failure; an
//    entry's after-commit step (removeOriginal's purge of the files it
//    queued) runs on the still-locked connection once the commit succeeded;
//  - `snapshot` and `saveFeishuConfig` first probe lark-cli without any lock.
// A name outside the table fails with "Unknown desktop command" (inside
// stage 2, so a broken lock is reported first, as "Database unavailable").
// A name whose handler has not landed fails with "Operation not available
// yet: <name>" before anything else happens (before any dialog).
//
// The reply is an OpReply: usually a JSON value, but a handler may hand back
// a document it already holds as JSON text (the workspace snapshot is
// assembled from SQL-made JSON text and must not be parsed and dumped again).
// The command layer sends `OpReply::json_text()` to the page as is.
#pragma once

#include <sqlite3.h>

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/state.h"
#include "ops/op.h"
#include "platform/app_host.h"

namespace vantrel::main {

using ops::OpHandler;
using ops::OpReply;
using ops::OpStage;

inline constexpr const char* UNKNOWN_DESKTOP_COMMAND = "Unknown desktop command";
inline constexpr const char* OPERATION_ENDED_ABNORMALLY = "Operation ended abnormally";

// A step run after a stage-2 operation committed, on the connection that is
// still locked; its failure is the operation's failure (the commit stands).
using AfterCommit = Result<void> (*)(sqlite3*);

struct OpEntry {
  std::string_view name;
  OpStage stage;
  // Null while the operation's feature has not landed.
  OpHandler handler = nullptr;
  AfterCommit after_commit = nullptr;
};

// The op table, in its fixed order (48 names).
std::span<const OpEntry> op_table();

// Runs operation `op` of the op table with its arguments `args` (any JSON
// value; members are read by the rules of base/op_args.h). Never throws: a
// handler that throws ends the call with "Operation ended abnormally" (and,
// if it held the database lock, leaves it broken, as a worker dying with it
// would).
// `held_tag` names the reply the page holds ("" for none; see OpCall).
Result<OpReply> dispatch_op(db::AppState& state, platform::AppHost& host, std::string_view op,
                            const nlohmann::json& args, std::string_view held_tag = {});

// dispatch_op over another table (tests hand in handlers of their own).
Result<OpReply> dispatch_in(std::span<const OpEntry> table, db::AppState& state, platform::AppHost& host,
                            std::string_view op, const nlohmann::json& args, std::string_view held_tag = {});

}  // namespace vantrel::main
