// Asset detail and transcript versions (see detail.h). Each list of the
// detail is one query whose rows are JSON object texts made by SQLite.
#include "library/detail.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/time.h"
#include "base/uuid.h"
#include "db/asset_store.h"
#include "db/sql.h"

namespace vantrel::library {
namespace {

// Comments belong to the platform work, so every asset of the work shows the
// same ones. Equal like counts keep the order in which they were first stored.
constexpr std::string_view SQL_DETAIL_COMMENTS =
    "SELECT json_object('id',c.id,'authorName',c.author_name,'content',c.content,"
    "'likes',c.likes,'createdAt',c.created_at) "
    "FROM assets a JOIN asset_comments c ON c.platform=a.platform AND c.work_id=a.work_id "
    "WHERE a.id=? ORDER BY c.likes DESC, c.rowid ASC LIMIT 200";
// Ascending version numbers put the newest version last in the list. Each `doc` is taken as
// finished JSON text, so the shape of a version is set by the view or table behind it, not here.
constexpr std::string_view SQL_DETAIL_VERSIONS =
    "SELECT doc FROM version_documents WHERE asset_id=? ORDER BY version_no";
constexpr std::string_view SQL_DETAIL_OCR =
    "SELECT json_object('frameIndex',frame_index,'timestampMs',timestamp_ms,'imagePath',image_path,"
    "'text',ocr_text) FROM asset_ocr_blocks WHERE asset_id=? ORDER BY frame_index";
// Ids are random UUID texts and give no order, so the rowid stands in for the order of storing:
// the analysis stored last comes first.
constexpr std::string_view SQL_DETAIL_ANALYSES =
    "SELECT json_object('id',id,'kind',kind,'content',content) FROM asset_analyses "
    "WHERE asset_id=? ORDER BY rowid DESC";

// Asks for the asset as well as the key, so a key that belongs to another asset finds no row and
// `save_version` stops before it has written anything.
constexpr std::string_view SQL_READ_JOB_STATUS = "SELECT status FROM jobs WHERE asset_id=? AND idempotency_key=?";
// Does not look at the old status; `save_version` has already returned when the job was completed.
constexpr std::string_view SQL_COMPLETE_JOB =
    "UPDATE jobs SET status='completed',updated_at=? WHERE asset_id=? AND idempotency_key=?";
constexpr std::string_view SQL_VERSION_OF_ASSET = "SELECT 1 FROM transcript_versions WHERE id=? AND asset_id=?";

// The number and, unless given, the parent come from the asset's versions in
// the same statement: the newest version is the default parent.
constexpr std::string_view SQL_INSERT_VERSION =
    "INSERT INTO transcript_versions"
    "(id,asset_id,version_no,parent_version_id,kind,engine_name,full_text,created_at) "
    "SELECT ?1,?2,COALESCE(MAX(version_no),0)+1,"
    "COALESCE(?3,(SELECT id FROM transcript_versions WHERE asset_id=?2 ORDER BY version_no DESC LIMIT 1)),"
    "?4,?5,?6,?7 FROM transcript_versions WHERE asset_id=?2";
// A segment row carries both the version and the asset id; the version row must be inserted first,
// since segments refer to it.
constexpr std::string_view SQL_INSERT_SEGMENT =
    "INSERT INTO asset_segments(id,version_id,asset_id,seq,start_ms,end_ms,speaker,text) VALUES(?,?,?,?,?,?,?,?)";
// A block replaced by a newer one of the same frame leaves its picture behind;
// it goes to the clean-up queue, which deletes it once nothing refers to it.
constexpr std::string_view SQL_QUEUE_REPLACED_FRAME =
    "INSERT OR IGNORE INTO pending_file_cleanup(path) SELECT image_path FROM asset_ocr_blocks "
    "WHERE asset_id=?1 AND frame_index=?2 AND image_path<>'' AND image_path<>?3";
// REPLACE removes the older row and inserts a new one, so a block recognised again gets a new id
// and creation time. The old `image_path` is gone after this statement, which is why the queue
// statement has to run before it.
constexpr std::string_view SQL_UPSERT_OCR_BLOCK =
    "INSERT OR REPLACE INTO asset_ocr_blocks(id,asset_id,frame_index,timestamp_ms,image_path,ocr_text,created_at) "
    "VALUES(?,?,?,?,?,?,?)";

// A member read as a 64-bit integer: only JSON integers within range; a
// fraction, text or missing member is NULL (which the table refuses where it
// requires a value).
std::optional<std::int64_t> int64_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = base::arg_member(value, key);
  if (m == nullptr) return std::nullopt;
  // The unsigned test must come first: `is_number_integer` is true for unsigned values too, and
  // reading one above the signed range as int64 would turn it negative. 9223372036854775807 is
  // kept, 9223372036854775808 becomes NULL.
  if (m->is_number_unsigned()) {
    const std::uint64_t n = m->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  // Reached by negative integers. A number written as 1500.0 is parsed as floating point and
  // therefore ends as NULL, although its value is whole.
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

Result<void> run_to_end(db::Statement& stmt) {
  auto r = stmt.run();
  if (!r) return std::unexpected(r.error());
  return {};
}

// Prepares the insert once and reuses it for the whole array. The first segment that fails ends
// the loop and leaves the earlier rows to the caller's transaction; an empty array stores nothing
// and succeeds.
Result<void> save_segments(sqlite3* conn, const nlohmann::json& segments, std::string_view version_id,
                           std::string_view asset_id) {
  auto stmt = db::Statement::prepare(conn, SQL_INSERT_SEGMENT);
  if (!stmt) return std::unexpected(stmt.error());
  for (const nlohmann::json& segment : segments) {
    const std::string id = base::new_uuid_text();
    const auto seq = int64_member(segment, "seq");
    const auto start_ms = int64_member(segment, "startMs");
    const auto end_ms = int64_member(segment, "endMs");
    const auto speaker = base::optional_str_arg(segment, "speaker");
    auto text = base::required_str_arg(segment, "text");
    if (!text) return std::unexpected(text.error());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before binding on every pass.
    stmt->reset();
    if (auto r = stmt->bind_values(id, version_id, asset_id, seq, start_ms, end_ms, speaker, *text); !r) {
      return r;
    }
    if (auto r = run_to_end(*stmt); !r) return r;
  }
  return {};
}

Result<void> save_ocr_blocks(sqlite3* conn, const nlohmann::json& blocks, std::string_view asset_id,
                             std::string_view now) {
  auto queue = db::Statement::prepare(conn, SQL_QUEUE_REPLACED_FRAME);
  if (!queue) return std::unexpected(queue.error());
  auto upsert = db::Statement::prepare(conn, SQL_UPSERT_OCR_BLOCK);
  if (!upsert) return std::unexpected(upsert.error());
  for (const nlohmann::json& block : blocks) {
    const std::string id = base::new_uuid_text();
    const auto frame_index = int64_member(block, "frameIndex");
    const auto timestamp_ms = int64_member(block, "timestampMs");
    // A missing path is stored as the empty text, which the queue statement skips when that block
    // is itself replaced later. A new block without a picture still queues the old picture,
    // because the old path differs from the empty text.
    const std::string_view image_path = base::optional_str_arg(block, "imagePath").value_or("");
    auto text = base::required_str_arg(block, "text");
    if (!text) return std::unexpected(text.error());
    // Without a frame number there is no earlier block to look for; the insert below still runs
    // and leaves the NULL to the table's rules.
    if (frame_index) {
      queue->reset();
      if (auto r = queue->bind_values(asset_id, *frame_index, image_path); !r) return r;
      if (auto r = run_to_end(*queue); !r) return r;
    }
    upsert->reset();
    if (auto r = upsert->bind_values(id, asset_id, frame_index, timestamp_ms, image_path, *text, now); !r) {
      return r;
    }
    if (auto r = run_to_end(*upsert); !r) return r;
  }
  return {};
}

}  // namespace

// Runs the four list queries in turn and gives up at the first error, so a reply never holds only
// some of the lists. Being read on the caller's connection, it includes rows that the open
// transaction has not committed yet.
Result<nlohmann::json> asset_detail(sqlite3* conn, std::string_view asset_id) {
  auto comments = db::query_json_list_by_id(conn, SQL_DETAIL_COMMENTS, asset_id);
  if (!comments) return std::unexpected(comments.error());
  auto versions = db::query_json_list_by_id(conn, SQL_DETAIL_VERSIONS, asset_id);
  if (!versions) return std::unexpected(versions.error());
  auto ocr = db::query_json_list_by_id(conn, SQL_DETAIL_OCR, asset_id);
  if (!ocr) return std::unexpected(ocr.error());
  auto analyses = db::query_json_list_by_id(conn, SQL_DETAIL_ANALYSES, asset_id);
  if (!analyses) return std::unexpected(analyses.error());

  nlohmann::json detail = nlohmann::json::object();
  detail["versions"] = nlohmann::json(std::move(*versions));
  detail["ocr"] = nlohmann::json(std::move(*ocr));
  detail["comments"] = nlohmann::json(std::move(*comments));
  detail["analyses"] = nlohmann::json(std::move(*analyses));
  return detail;
}

Result<nlohmann::json> detail_op(sqlite3* conn, const OpArgs& args) {
  auto asset_id = base::required_str_arg(args, "assetId");
  if (!asset_id) return std::unexpected(asset_id.error());
  return asset_detail(conn, *asset_id);
}

Result<std::string> read_job_status(sqlite3* conn, std::string_view asset_id, std::string_view key) {
  return db::query_one(
      conn, SQL_READ_JOB_STATUS, [](const db::Statement& s) { return s.column_text(0); }, asset_id, key);
}

// The selected value is dropped, as the presence of a row is the whole answer. A database failure
// also comes back as an error, so an error alone does not prove that the version is foreign.
Result<void> version_belongs_to_asset(sqlite3* conn, std::string_view version_id, std::string_view asset_id) {
  auto row = db::query_one(
      conn, SQL_VERSION_OF_ASSET, [](const db::Statement& s) { return s.column_int64(0); }, version_id, asset_id);
  if (!row) return std::unexpected(row.error());
  return {};
}

// Opens no transaction of its own. Several checks come after the first write, so the caller must
// roll back on any error; otherwise a job could be completed or a version stored without its
// segments.
Result<nlohmann::json> save_version(sqlite3* conn, const OpArgs& args) {
  auto asset_id = base::required_str_arg(args, "assetId");
  if (!asset_id) return std::unexpected(asset_id.error());
  const std::string version_id = base::new_uuid_text();

  // Without a `jobKey` no job is touched and nothing recognises a repeat: the same call sent twice
  // stores two versions.
  if (const auto job_key = base::optional_str_arg(args, "jobKey")) {
    auto status = read_job_status(conn, *asset_id, *job_key);
    if (!status) return std::unexpected(status.error());
    // A repeated request for a finished job: its version exists already.
    if (*status == "completed") return asset_detail(conn, *asset_id);
    // The job is completed before its version exists. If a later step failed and this update
    // stayed, a retry would find the job completed and the version would never be stored.
    if (auto r = db::execute(conn, SQL_COMPLETE_JOB, base::now_rfc3339(), *asset_id, *job_key); !r) {
      return std::unexpected(r.error());
    }
  }

  const auto parent = base::optional_str_arg(args, "parentVersionId");
  if (parent) {
    if (auto r = version_belongs_to_asset(conn, *parent, *asset_id); !r) return std::unexpected(r.error());
  }

  auto kind = base::required_str_arg(args, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto engine_name = base::required_str_arg(args, "engineName");
  if (!engine_name) return std::unexpected(engine_name.error());
  auto full_text = base::required_str_arg(args, "fullText");
  if (!full_text) return std::unexpected(full_text.error());

  const std::string now = base::now_rfc3339();
  // With versions 1 to 3 stored, the new one gets number 4, and version 3 as parent when none is
  // given; naming version 1 as parent still gives number 4. For the first version MAX is NULL, so
  // the number is 0+1 and the parent stays NULL.
  if (auto r = db::execute(conn, SQL_INSERT_VERSION, version_id, *asset_id, parent, *kind, *engine_name, *full_text,
                           now);
      !r) {
    return std::unexpected(r.error());
  }

  const nlohmann::json* segments = base::arg_member(args, "segments");
  // `segments` is required, though it may be an empty array. `ocr` below is optional, and a value
  // that is not an array is skipped without an error.
  if (segments == nullptr || !segments->is_array()) return fail("segments");
  if (auto r = save_segments(conn, *segments, version_id, *asset_id); !r) return std::unexpected(r.error());

  if (const nlohmann::json* ocr = base::arg_member(args, "ocr"); ocr != nullptr && ocr->is_array()) {
    if (auto r = save_ocr_blocks(conn, *ocr, *asset_id, now); !r) return std::unexpected(r.error());
  }

  if (auto r = db::mark_asset_completed(conn, base::now_rfc3339(), *asset_id); !r) {
    return std::unexpected(r.error());
  }
  // Comes after all text of the version has been written, so that the refresh can see the new
  // rows.
  if (auto r = db::refresh_asset_fts(conn, *asset_id); !r) return std::unexpected(r.error());
  return asset_detail(conn, *asset_id);
}

}  // namespace vantrel::library
