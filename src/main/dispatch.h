// The operation dispatcher: the one entry behind the page's `vantrel`
// command. It maps an operation name (compared byte for byte) to its handler
// and decides how the handler meets the database:
//  - stage 1 operations (dialogs, child processes, file copies, network,
//    launching) run without a transaction of the dispatcher and take the
//    database lock themselves only where they need it;
//  - stage 2 operations run under the database lock inside one deferred
//    transaction that commits on success and rolls back on any failure;
//  - `snapshot` and `saveFeishuConfig` first probe lark-cli without any lock.
// A name outside the table fails with "Unknown desktop command" (inside
// stage 2, so a broken lock is reported first, as "Database unavailable").
//
// The reply is an OpReply: usually a JSON value, but a handler may hand back
// a document it already holds as JSON text (the workspace snapshot is
// assembled from SQL-made JSON text and must not be parsed and dumped again).
// The command layer sends `OpReply::json_text()` to the page as is.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/state.h"
#include "platform/app_host.h"

namespace vantrel::main {

inline constexpr const char* UNKNOWN_DESKTOP_COMMAND = "Unknown desktop command";

class OpReply {
 public:
  // A JSON value (null by default).
  OpReply() = default;
  OpReply(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT: handlers return JSON values

  // A complete JSON document already serialised (valid UTF-8, one value).
  // The caller vouches for the text; it is passed on without a parse.
  static OpReply from_json_text(std::string text) {
    OpReply reply;
    reply.text_ = std::move(text);
    reply.is_text_ = true;
    return reply;
  }

  bool holds_text() const { return is_text_; }
  // The value; null when the reply holds text.
  const nlohmann::json& value() const { return value_; }
  // The pre-assembled text; empty when the reply holds a value.
  const std::string& text() const { return text_; }

  // The reply as JSON text for the page: the held text as is, or the value
  // serialised (fails on invalid UTF-8 in a string).
  Result<std::string> json_text() const;
  // The reply as a JSON value: the held value, or the held text parsed.
  Result<nlohmann::json> to_json() const;

 private:
  nlohmann::json value_;
  std::string text_;
  bool is_text_ = false;
};

// Runs operation `op` with its arguments `args` (any JSON value; members are
// read by the rules of base/op_args.h). Never throws: a handler that throws
// ends the call with "Operation ended abnormally" (and, if it held the
// database lock, leaves it broken, as a worker dying with it would).
Result<OpReply> dispatch_op(db::AppState& state, platform::AppHost& host, std::string_view op,
                            const nlohmann::json& args);

enum class OpStage {
  Unlocked,         // stage 1
  Locked,           // stage 2
  ProbeThenLocked,  // lark-cli probe without lock, then stage 2
};

struct OpInfo {
  std::string_view name;
  OpStage stage;
  // False while the handler's feature has not landed: the operation then
  // fails with "Operation not available yet: <name>".
  bool wired;
};

// The op table, in its fixed order (47 names).
std::span<const OpInfo> op_table();

// The failure of a named operation whose handler is not wired in yet.
AppError op_not_available(std::string_view op);

}  // namespace vantrel::main
