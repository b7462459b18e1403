/*
 * Hands the user's picked folder to the draft writer and replies with its result.
 */
#include "jianying/ops.h"

#include "jianying/draft_folder.h"

namespace vantrel::jianying {

Result<OpReply> save_jianying_draft_op(OpCall& call) {
  auto folder = call.host.pick_folder();
  if (!folder) return OpReply();
  // The pick is the drafts root; the draft gets a new subfolder.
  return ops::reply_of(write_jianying_draft(call.state, *folder, call.args));
}

}  // namespace vantrel::jianying
