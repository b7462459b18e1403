// The hot folder's operations.
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::hotfolder {

Result<OpReply> hot_folder_pick_op(OpCall&);   // stage 1
Result<OpReply> hot_folder_scan_op(OpCall&);   // stage 1
Result<OpReply> open_hot_folder_op(OpCall&);   // stage 1
Result<OpReply> hot_folder_clear_op(OpCall&);  // stage 2

}  // namespace vantrel::hotfolder
