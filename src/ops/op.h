// What an operation handler sees (OpCall) and returns (OpReply), the stages
// the dispatcher runs a handler in, and the few helpers every handler uses.
// Features keep their handlers in their own ops.cpp; main lists them in the
// one table of operations.
//
// A handler is a plain function `Result<OpReply> handler(OpCall&)`:
//  - stage 1 (OpStage::Unlocked): `call.conn` is null; the handler shows its
//    dialog (never under the lock) and takes the database lock itself, for as
//    long as its body needs it (`ops::lock(call)`);
//  - stage 2 (OpStage::Locked, ProbeThenLocked): `call.conn` is the locked
//    connection inside the dispatcher's deferred transaction, which commits
//    when the handler succeeds and rolls back when it fails.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"
#include "db/state.h"
#include "platform/app_host.h"

namespace vantrel::ops {

enum class OpStage {
  Unlocked,         // stage 1
  Locked,           // stage 2
  ProbeThenLocked,  // lark-cli probe without lock, then stage 2
};

class OpReply {
 public:
  // A JSON value (null by default).
  OpReply() = default;
  OpReply(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT: handlers return JSON values

  // A complete JSON document already serialised (valid UTF-8, one value).
  // The caller vouches for the text; it is passed on without a parse.
  static OpReply from_json_text(std::string text) {
    return from_shared_json_text(std::make_shared<const std::string>(std::move(text)));
  }
  // The same, for a text its maker keeps too (the window's last snapshot):
  // the reply shares it rather than copying many megabytes. `tag`, when
  // given, names the text to the page (see `held`).
  static OpReply from_shared_json_text(std::shared_ptr<const std::string> text, std::string tag = {}) {
    OpReply reply;
    reply.text_ = std::move(text);
    reply.tag_ = std::move(tag);
    return reply;
  }
  // The reply is the text that `tag` names, which the page holds already
  // (it said so in the call): nothing is sent again.
  static OpReply held_by_page(std::string tag) {
    OpReply reply;
    reply.tag_ = std::move(tag);
    reply.held_ = true;
    return reply;
  }

  bool holds_text() const { return text_ != nullptr; }
  bool held() const { return held_; }
  // The tag that names the held text, or the text the page holds; "" when none.
  const std::string& tag() const { return tag_; }
  // The value; null when the reply holds text.
  const nlohmann::json& value() const { return value_; }
  // The pre-assembled text; empty when the reply holds a value.
  const std::string& text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  // The pre-assembled text as shared; null when the reply holds a value.
  const std::shared_ptr<const std::string>& shared_text() const { return text_; }

  // The reply as JSON text for the page: the held text as is, or the value
  // serialised (fails on invalid UTF-8 in a string).
  Result<std::string> json_text() const;
  // The reply as a JSON value: the held value, or the held text parsed.
  Result<nlohmann::json> to_json() const;

 private:
  nlohmann::json value_;
  std::shared_ptr<const std::string> text_;
  std::string tag_;
  bool held_ = false;
};

struct OpCall {
  std::string_view op;
  db::AppState& state;
  platform::AppHost& host;
  const OpArgs& args;
  // Stage 2 only: the locked connection, inside the dispatcher's transaction.
  sqlite3* conn = nullptr;
  // `snapshot` and `saveFeishuConfig` only: the lark-cli probe's answer.
  bool cli_available = false;
  // The tag of the reply the page holds ("" for none): a handler whose
  // reply would be that very text may answer `OpReply::held_by_page`.
  std::string_view held_tag;
};

using OpHandler = Result<OpReply> (*)(OpCall&);

// The failure of a named operation whose handler has not landed yet:
// "Operation not available yet: <name>".
AppError op_not_available(std::string_view op);

// A body's JSON result as a handler's reply.
inline Result<OpReply> reply_of(Result<nlohmann::json> body) {
  if (!body) return fail(body.error());
  return OpReply(std::move(*body));
}

// A body's success without a value as a handler's (null) reply.
inline Result<OpReply> reply_of(Result<void> body) {
  if (!body) return fail(body.error());
  return OpReply();
}

// Any other result type must be turned into a reply by hand (a count or a
// text is not what the page is sent by accident).
template <class T>
Result<OpReply> reply_of(Result<T>) = delete;

// Stage 1: takes the database lock for the caller's scope ("Database
// unavailable" once the lock is broken).
inline Result<db::DbGuard> lock(OpCall& call) { return db::lock_database(call.state); }

// Path text for a reply: invalid UTF-8 bytes become U+FFFD.
std::string path_reply_text(const std::filesystem::path& path);

}  // namespace vantrel::ops

namespace vantrel {
using ops::OpCall;
using ops::OpReply;
}  // namespace vantrel
