// The core library's operations: the workspace snapshot, search and detail,
// capture application, versions, jobs, glossary, analyses, personas, import,
// deleting an asset, the media cache folder, and revealing, saving and opening
// an asset's files and pages. Stages are those of main's op table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ops/op.h"

namespace vantrel::library {

// stage 2 (the snapshot after the lark-cli probe)
Result<OpReply> snapshot_op(OpCall&);
Result<OpReply> detail_handler(OpCall&);
Result<OpReply> search_handler(OpCall&);
Result<OpReply> apply_capture_op(OpCall&);
Result<OpReply> job_op(OpCall&);
Result<OpReply> save_version_op(OpCall&);
Result<OpReply> glossary_op(OpCall&);
Result<OpReply> save_analysis_op(OpCall&);
Result<OpReply> save_persona_op(OpCall&);
Result<OpReply> delete_persona_op(OpCall&);
Result<OpReply> auto_delete_op(OpCall&);

// stage 1
Result<OpReply> import_op(OpCall&);
Result<OpReply> delete_asset_op(OpCall&);
Result<OpReply> reveal_original_op(OpCall&);
Result<OpReply> save_original_op(OpCall&);
Result<OpReply> save_export_op(OpCall&);
Result<OpReply> open_original_page_op(OpCall&);
Result<OpReply> open_creator_profile_op(OpCall&);
Result<OpReply> cache_pick_op(OpCall&);
Result<OpReply> open_cache_op(OpCall&);

// The file-name rule of saveOriginal and saveExport. `filename` is the
// caller's member (used when a non-empty text); `source` is the original's
// path for saveOriginal, absent for saveExport. Fails with
// "Invalid export filename".
Result<std::string> export_file_name(std::optional<std::string_view> filename,
                                     const std::optional<std::filesystem::path>& source);

}  // namespace vantrel::library
