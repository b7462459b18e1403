// The JianYing draft operation.
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::jianying {

// Stage 1: the folder picker first (a cancel replies null and reads
// nothing), then the draft; the body takes the database lock only around the
// look-up of the original.
Result<OpReply> save_jianying_draft_op(OpCall&);

}  // namespace vantrel::jianying
