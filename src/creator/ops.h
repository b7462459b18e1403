// The creator publishing operations that have landed.
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::creator {

Result<OpReply> unbind_creator_account_op(OpCall&);  // stage 2
Result<OpReply> open_creator_center_op(OpCall&);     // stage 1

}  // namespace vantrel::creator
