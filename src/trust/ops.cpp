/*
 * Adapts the module's operations to handlers, passing on connection and arguments and giving each
 * result to ops::reply_of.
 */
#include "trust/ops.h"

#include "trust/pairing.h"
#include "trust/rules.h"

namespace vantrel::trust {

Result<OpReply> pair_handler(OpCall& call) { return ops::reply_of(pair_op(call.conn, call.args)); }

Result<OpReply> accept_rules_handler(OpCall& call) { return ops::reply_of(accept_rules_op(call.conn, call.args)); }

}  // namespace vantrel::trust
