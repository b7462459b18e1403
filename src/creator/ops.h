// The creator publishing operations: publish drafts, their preparation for a
// platform's publish page, creator centres and creator accounts.
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::creator {

Result<OpReply> unbind_creator_account_op(OpCall&);  // stage 2
Result<OpReply> open_creator_center_op(OpCall&);     // stage 1
Result<OpReply> save_publish_draft_op(OpCall&);         // stage 2
Result<OpReply> mark_publish_draft_status_op(OpCall&);  // stage 2
Result<OpReply> delete_publish_draft_op(OpCall&);       // stage 2
// Stage 1, holding the lock from before the draft is saved until the media
// file is looked up, the opening of the publish page included: no hand-out
// is ever read before its page opened, and one whose page failed to open is
// withdrawn before anyone can read it.
Result<OpReply> prepare_creator_draft_op(OpCall&);

}  // namespace vantrel::creator
