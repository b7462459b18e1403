// The Feishu operations' handlers: argument reading and the bodies' replies.
#include "feishu/ops.h"

#include "feishu/bootstrap.h"
#include "feishu/config_view.h"
#include "feishu/login.h"
#include "feishu/sync.h"

namespace vantrel::feishu {

Result<OpReply> save_feishu_config_op(OpCall& call) {
  return ops::reply_of(save_feishu_config(call.conn, call.args, call.cli_available));
}

Result<OpReply> sync_feishu_op(OpCall& call) { return ops::reply_of(sync_feishu(call.state, call.args)); }

Result<OpReply> feishu_cli_status_op(OpCall&) { return ops::reply_of(feishu_cli_status()); }

Result<OpReply> feishu_cli_login_start_op(OpCall&) { return ops::reply_of(start_feishu_login()); }

Result<OpReply> feishu_cli_login_finish_op(OpCall&) { return ops::reply_of(finish_feishu_login()); }

Result<OpReply> feishu_cli_resolve_url_op(OpCall& call) {
  auto url = base::required_str_arg(call.args, "url");
  if (!url) return fail(url.error());
  return ops::reply_of(resolve_feishu_url(*url));
}

Result<OpReply> feishu_cli_bootstrap_op(OpCall& call) {
  return ops::reply_of(bootstrap_feishu_base(call.state, base::optional_str_arg(call.args, "baseToken")));
}

}  // namespace vantrel::feishu
