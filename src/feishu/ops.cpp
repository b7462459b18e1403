// The Feishu operations' handlers: argument reading and the bodies' replies.
#include "feishu/ops.h"

#include "feishu/bootstrap.h"
#include "feishu/config_view.h"
#include "feishu/login.h"
#include "feishu/secret_box.h"
#include "feishu/sync.h"

namespace vantrel::feishu {

namespace {

// Before a sync takes the lock: an https sync needs the App Secret, and when
// its key sits in a locked keyring this is the one place to ask the user to
// open it. A cli sync never needs the secret and never prompts.
Result<void> unlock_for_sync(db::AppState& state) {
  bool needs_key = false;
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto loaded = load_feishu_config(guard->conn());
    needs_key = loaded && *loaded && (*loaded)->mode == "https" && (*loaded)->secret_locked;
  }
  if (!needs_key) return {};
  return data_keys().unlock(false);
}

}  // namespace

Result<OpReply> save_feishu_config_op(OpCall& call) {
  return ops::reply_of(save_feishu_config(call.conn, call.args, call.cli_available));
}

Result<OpReply> sync_feishu_op(OpCall& call) {
  if (auto ready = unlock_for_sync(call.state); !ready) return fail(ready.error());
  return ops::reply_of(sync_feishu(call.state, call.args));
}

Result<OpReply> unlock_feishu_secret_op(OpCall&) { return ops::reply_of(data_keys().unlock(false)); }

Result<OpReply> feishu_cli_status_op(OpCall&) { return ops::reply_of(feishu_cli_status()); }

Result<OpReply> feishu_cli_login_start_op(OpCall&) { return ops::reply_of(start_feishu_login()); }

Result<OpReply> feishu_cli_login_finish_op(OpCall&) { return ops::reply_of(finish_feishu_login()); }

Result<OpReply> feishu_cli_resolve_url_op(OpCall& call) {
  auto url = base::required_str_arg(call.args, "url");
  if (!url) return fail(url.error());
  return ops::reply_of(resolve_feishu_url(*url));
}

Result<OpReply> feishu_cli_bootstrap_op(OpCall& call) {
  // The bootstrap saves the settings under the lock.
  ready_data_key(call.state, "saveFeishuConfig", OpArgs(nlohmann::json::object()));
  return ops::reply_of(bootstrap_feishu_base(call.state, base::optional_str_arg(call.args, "baseToken")));
}

}  // namespace vantrel::feishu
