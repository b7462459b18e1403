// The Feishu operations: settings, lark-cli login and status, base bootstrap,
// link resolve and record sync.
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::feishu {

Result<OpReply> save_feishu_config_op(OpCall&);        // stage 2 after the probe
Result<OpReply> sync_feishu_op(OpCall&);               // stage 1
Result<OpReply> feishu_cli_status_op(OpCall&);         // stage 1
Result<OpReply> feishu_cli_login_start_op(OpCall&);    // stage 1
Result<OpReply> feishu_cli_login_finish_op(OpCall&);   // stage 1
Result<OpReply> feishu_cli_resolve_url_op(OpCall&);    // stage 1
Result<OpReply> feishu_cli_bootstrap_op(OpCall&);      // stage 1
// Opens the keyring that holds the App Secret's key (one unlock prompt).
Result<OpReply> unlock_feishu_secret_op(OpCall&);      // stage 1

}  // namespace vantrel::feishu
