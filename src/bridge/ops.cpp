/*
 * Mirrors the bundled extension, then opens the mirrored folder; a failed export returns before
 * anything is opened.
 */
#include "bridge/ops.h"

#include "bridge/extension_export.h"
#include "platform/shell.h"

namespace vantrel::bridge {

Result<OpReply> open_bundled_extension_op(OpCall& call) {
  auto folder = export_bundled_extension(call.host);
  if (!folder) return fail(folder.error());
  return ops::reply_of(platform::open_folder_in_explorer(*folder));
}

}  // namespace vantrel::bridge
