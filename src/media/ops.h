// The media operations' handlers (built into vantrel_media_ops, which sits
// above the download module).
#pragma once

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::media {

Result<OpReply> ensure_original_op(OpCall&);  // stage 1
Result<OpReply> cache_cover_op(OpCall&);      // stage 1
Result<OpReply> media_op(OpCall&);            // stage 1
// Stage 2. Both removals queue files instead of deleting them; the table
// purges them after the commit.
Result<OpReply> remove_original_op(OpCall&);

// Whether a removeOriginal call asks for the forced removal (only JSON true).
bool is_forced_removal(const OpArgs& args);

}  // namespace vantrel::media
