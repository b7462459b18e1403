// The extension export's operation.
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::bridge {

// Stage 1: mirrors the bundled extension into the profile and opens the
// folder in the file manager.
Result<OpReply> open_bundled_extension_op(OpCall&);

}  // namespace vantrel::bridge
