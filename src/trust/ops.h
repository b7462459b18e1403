// The trust module's operations: pairing the extension and accepting a
// signed rule package (both stage 2).
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::trust {

Result<OpReply> pair_handler(OpCall&);
Result<OpReply> accept_rules_handler(OpCall&);

}  // namespace vantrel::trust
