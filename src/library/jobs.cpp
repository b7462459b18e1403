// The `job` operation: one upsert keyed by the idempotency key, then the
// checkpoint, then the job's document (see jobs.h).
#include "library/jobs.h"

#include "base/json.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/sql.h"

namespace vantrel::library {
namespace {

// The WHERE on the update leaves a completed job, and a key used by another
// asset or job type, untouched; RETURNING then yields no row.
constexpr std::string_view SQL_UPSERT_JOB =
    "INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7) "
    "ON CONFLICT(idempotency_key) DO UPDATE SET status=excluded.status,updated_at=excluded.updated_at "
    "WHERE jobs.status<>'completed' AND jobs.asset_id=excluded.asset_id AND jobs.job_type=excluded.job_type "
    "RETURNING id";
constexpr std::string_view SQL_PUT_CHECKPOINT = "INSERT OR REPLACE INTO checkpoints(job_id,data) VALUES(?,?)";
// A replaced checkpoint takes its frame files with it (a replace runs no
// delete trigger): the ones the new checkpoint no longer names are queued for
// the clean-up, which deletes them once nothing refers to them. A stored
// checkpoint whose text is not JSON names no files.
constexpr std::string_view SQL_QUEUE_REPLACED_FRAMES =
    "INSERT OR IGNORE INTO pending_file_cleanup(path) "
    "SELECT f.value FROM (SELECT iif(json_valid(data),data,'{}') AS data FROM checkpoints WHERE job_id=?1) c, "
    "json_each(c.data,'$.frames') f "
    "WHERE json_type(c.data,'$.frames')='array' AND f.type='text' "
    "AND f.value NOT IN (SELECT n.value FROM json_each(?2,'$.frames') n "
    "WHERE json_type(?2,'$.frames')='array' AND n.type='text')";
// A failure the runner reports: `attempts` counts how often the same error
// came in a row, so a failure that always recurs can be told from a passing one.
constexpr std::string_view SQL_RECORD_FAILURE =
    "UPDATE jobs SET attempts=CASE WHEN last_error IS ?2 THEN attempts+1 ELSE 1 END,last_error=?2 WHERE id=?1";
// The reply is the snapshot's document of the job plus its failure record.
constexpr std::string_view SQL_READ_JOB_DOC =
    "SELECT json_set(d.doc,'$.attempts',j.attempts,'$.lastError',j.last_error) "
    "FROM jobs j JOIN job_docs d ON d.id=j.id "
    "WHERE j.asset_id=? AND j.job_type=? AND j.idempotency_key=?";

}  // namespace

Result<std::optional<std::string>> upsert_job_returning_id(sqlite3* conn, std::string_view id,
                                                           std::string_view asset_id, std::string_view type,
                                                           std::string_view key, std::string_view status,
                                                           std::string_view created_at,
                                                           std::string_view updated_at) {
  auto stmt = db::prepare_bound(conn, SQL_UPSERT_JOB, id, asset_id, type, key, status, created_at, updated_at);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  std::string job_id = stmt->column_text(0);
  // Step to the end so that the statement's change is complete before the
  // statement is finalised.
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return std::optional<std::string>(std::move(job_id));
}

Result<nlohmann::json> read_job_doc(sqlite3* conn, std::string_view asset_id, std::string_view type,
                                    std::string_view key) {
  return db::query_one(
      conn, SQL_READ_JOB_DOC, [](const db::Statement& s) { return s.column_json(0); }, asset_id, type, key);
}

Result<nlohmann::json> upsert_job(sqlite3* conn, const OpArgs& args) {
  auto key = base::required_str_arg(args, "key");
  if (!key) return std::unexpected(key.error());
  auto asset_id = base::required_str_arg(args, "assetId");
  if (!asset_id) return std::unexpected(asset_id.error());
  auto type = base::required_str_arg(args, "type");
  if (!type) return std::unexpected(type.error());
  auto status = base::required_str_arg(args, "status");
  if (!status) return std::unexpected(status.error());

  const std::string job_id = base::new_uuid_text();
  const std::string created_at = base::now_rfc3339();
  const std::string updated_at = base::now_rfc3339();
  auto written = upsert_job_returning_id(conn, job_id, *asset_id, *type, *key, *status, created_at, updated_at);
  if (!written) return std::unexpected(written.error());

  if (*written) {
    if (auto error = base::optional_str_arg(args, "error")) {
      if (auto r = db::execute(conn, SQL_RECORD_FAILURE, **written, *error); !r) return std::unexpected(r.error());
    }
    const nlohmann::json* checkpoint = base::arg_member(args, "checkpoint");
    if (checkpoint != nullptr && !checkpoint->is_null()) {
      auto data = base::dump_json(*checkpoint);
      if (!data) return std::unexpected(data.error());
      if (auto r = db::execute(conn, SQL_QUEUE_REPLACED_FRAMES, **written, *data); !r) {
        return std::unexpected(r.error());
      }
      if (auto r = db::execute(conn, SQL_PUT_CHECKPOINT, **written, *data); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  return read_job_doc(conn, *asset_id, *type, *key);
}

}  // namespace vantrel::library
