// What the editor shows of one asset beside its document (AssetDetail): the
// numbered transcript versions, the text recognised in extracted frames, the
// most-liked captured comments of the work and the stored analyses; and
// saveVersion, which stores one new version (with its OCR blocks), completes
// the cloud job that produced it, marks the asset completed and answers with
// the fresh detail.
//
// Versions are never changed once stored; an edit or a polish is a new
// version whose parent is the version it came from. Numbers run from 1 per
// asset without gaps because both ops run under the database lock inside the
// dispatcher's one transaction (and UNIQUE(asset_id, version_no) backs it).
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"

namespace vantrel::library {

// {versions, ocr, comments, analyses} of the asset (comments: the 200
// most-liked of its work); four empty lists for an id without an asset.
Result<nlohmann::json> asset_detail(sqlite3* conn, std::string_view asset_id);

// The operation `detail` on its arguments (`assetId`).
Result<nlohmann::json> detail_op(sqlite3* conn, const OpArgs& args);

// Body of the operation `saveVersion`. Reply: the asset's detail after the
// change. A `jobKey` whose job is already completed stores nothing and
// answers the current detail.
Result<nlohmann::json> save_version(sqlite3* conn, const OpArgs& args);

// The status of the job of `asset_id` with idempotency key `key`; the no-row
// error when there is none.
Result<std::string> read_job_status(sqlite3* conn, std::string_view asset_id, std::string_view key);

// Succeeds when `version_id` is a transcript version of `asset_id`; the
// no-row error otherwise.
Result<void> version_belongs_to_asset(sqlite3* conn, std::string_view version_id, std::string_view asset_id);

}  // namespace vantrel::library
