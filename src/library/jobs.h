// The record of cloud jobs (transcription, OCR, AI polishing). The page's job
// runner drives the work against the control plane; the back end only keeps
// each job's status and checkpoint under its idempotency key, so work
// survives a restart and a repeated request for the same work is recognised.
//
// A completed job never changes status again through `job`; saveVersion
// completes a job together with the version it produced. A key belongs to one
// asset and one job type for good: a call naming it with another asset or
// type changes nothing and fails.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"

namespace vantrel::library {

// Body of the operation `job` (members `key`, `assetId`, `type`, `status`,
// `checkpoint`, and `error`: the failure that ended a run of the job). Reply:
// the JobDocument of the job with `attempts` (how often its `lastError` came
// in a row) and `lastError`.
Result<nlohmann::json> upsert_job(sqlite3* conn, const OpArgs& args);

// Inserts the job, or updates status and time of the job with that key when
// it is not completed and has the same asset and type. The id of the row
// inserted or updated; nothing when the existing job was left alone.
Result<std::optional<std::string>> upsert_job_returning_id(sqlite3* conn, std::string_view id,
                                                           std::string_view asset_id, std::string_view type,
                                                           std::string_view key, std::string_view status,
                                                           std::string_view created_at,
                                                           std::string_view updated_at);

// The JobDocument of the job with exactly this asset, type and key; the
// no-row error when there is none.
Result<nlohmann::json> read_job_doc(sqlite3* conn, std::string_view asset_id, std::string_view type,
                                    std::string_view key);

}  // namespace vantrel::library
