// The update-check operations.
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::update {

Result<OpReply> check_update_op(OpCall&);     // stage 1
Result<OpReply> open_update_url_op(OpCall&);  // stage 1

}  // namespace vantrel::update
