// Prepared statements, transactions and the shared named statements.
//
// Errors carry SQLite's own wording (sqlite3_errmsg), plus three texts of our
// own for misuse that SQLite would not report: a wrong number of bound
// values, a second statement in one text, and an execute of a statement that
// yields rows. A statement is finalised by its destructor on every path.
#include "db/sql.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/json.h"

namespace vantrel::db {

// The test is on the message text alone, so NO_ROW_ERROR has to reach the caller unaltered; an
// error reworded on the way up no longer counts as the no-row case.
bool is_no_row_error(const AppError& error) { return error.message() == NO_ROW_ERROR; }

// Call this before any other SQLite call on the connection, since sqlite3_errmsg describes the
// latest one. The null case matches sqlite3_open, which leaves a null handle when it cannot
// allocate one.
AppError sqlite_error(sqlite3* conn) {
  if (conn == nullptr) return AppError("out of memory");
  return AppError(sqlite3_errmsg(conn));
}

// The match is against the extended code, so a primary `rc` matches only when the error has no
// finer code. A plain 19 against an extended 2067 gives the generic text.
AppError sqlite_error(sqlite3* conn, int rc) {
  // sqlite3_errmsg describes the most recent failing call; when that call was
  // not the one that gave `rc` (or conn is null) fall back to the code's text.
  if (conn != nullptr && sqlite3_extended_errcode(conn) == rc) return AppError(sqlite3_errmsg(conn));
  return AppError(sqlite3_errstr(rc));
}

// ---------------------------------------------------------------------------
// Statement

namespace {

// True when `rest` holds nothing but white space and SQL comments.
bool only_blank_or_comments(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    // std::isspace is undefined for negative values, which bytes above 127 would be where char is
    // signed.
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const auto nl = rest.find('\n', i);
      if (nl == std::string_view::npos) return true;
      i = nl + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const auto end = rest.find("*/", i + 2);
      if (end == std::string_view::npos) return true;  // an unterminated comment runs to the end
      i = end + 2;
    } else if (c == ';') {
      // Further semicolons are empty statements: after "SELECT 1;;" the rest is ";", which passes.
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Statement> Statement::prepare(sqlite3* conn, std::string_view sql) {
  if (conn == nullptr) return fail("No database connection");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed along, so the view need not end in a NUL byte. On success `tail` points
  // just past the first statement, which is all that SQLite compiles.
  const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(conn, rc));
  }
  // Ownership passes to `out` before the remaining checks, so their early returns finalise the
  // handle too.
  Statement out(conn, stmt);
  // SQLite reports success with a null handle when the text holds only blanks or comments.
  if (stmt == nullptr) return fail("Empty SQL statement");
  // For "SELECT 1; SELECT 2" this is 9, the rest is " SELECT 2", and the text is refused. Without
  // the check the second statement would be silently dropped.
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (used < sql.size() && !only_blank_or_comments(sql.substr(used))) {
    return fail("Multiple statements provided");
  }
  return out;
}

// The source is left with a null handle: its destructor does nothing, and step() and run() on it
// answer "Statement not prepared". A pending bind error moves along with the handle.
Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, SQLITE_OK)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would finalise the very handle it is meant to keep.
  if (this != &other) {
    // Releases the handle held so far, which would leak once overwritten. On a default-made
    // target, as in the index Writer's prepare, there is nothing to release.
    sqlite3_finalize(stmt_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, SQLITE_OK);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLite answers the largest parameter index, not the number of marks: a text that uses ?1 twice
// and ?2 once needs two values.
int Statement::parameter_count() const { return stmt_ == nullptr ? 0 : sqlite3_bind_parameter_count(stmt_); }

// Keeps the first failure and lets later binds neither replace nor clear it. The bind overloads
// can therefore return the statement for chaining, and the error comes out at bind_status(), which
// step() consults before running anything.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
}

// Indexes start at 1, as SQLite counts them. One out of range is not reported here but recorded by
// note_bind.
Statement& Statement::bind(int index, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty view must stay empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement is stepped.
  note_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, const char* text) {
  // A null pointer means SQL NULL here, whereas an empty view means empty text.
  if (text == nullptr) return bind(index, nullptr);
  return bind(index, std::string_view(text));
}

Statement& Statement::bind(int index, const SqlValue& value) {
  std::visit([&](const auto& v) { bind(index, v); }, value);
  return *this;
}

// SQLite reads an unbound parameter as NULL without complaint, so a forgotten value would
// otherwise go unnoticed. One value for two parameters gives "Got 1, needed 2".
Result<void> Statement::check_parameter_count(std::size_t count) const {
  const int needed = parameter_count();
  if (count != static_cast<std::size_t>(needed)) {
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(count) + ", needed " +
                std::to_string(needed));
  }
  return {};
}

Result<void> Statement::bind_status() const {
  if (bind_error_ != SQLITE_OK) return fail(sqlite_error(conn_, bind_error_));
  return {};
}

Result<void> Statement::bind_all(std::span<const SqlValue> values) {
  // Checked before the first bind, so a wrong count leaves the earlier bindings as they were.
  if (auto r = check_parameter_count(values.size()); !r) return r;
  int index = 0;
  for (const SqlValue& v : values) bind(++index, v);
  return bind_status();
}

// True means a row is ready for the column readers, false that the statement has finished.
Result<bool> Statement::step() {
  if (stmt_ == nullptr) return fail("Statement not prepared");
  if (auto r = bind_status(); !r) return std::unexpected(r.error());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is read before the reset, because it belongs to the connection's latest call.
  AppError error = sqlite_error(conn_, rc);
  // Ends the failed run now, so the statement does not stay active until it is destroyed.
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

Result<std::int64_t> Statement::run() {
  if (stmt_ == nullptr) return fail("Statement not prepared");
  // A statement with result columns (SELECT, RETURNING, most PRAGMAs) is
  // refused before it runs, so an INSERT ... RETURNING changes nothing either.
  if (sqlite3_column_count(stmt_) > 0) return fail(RETURNED_RESULTS_ERROR);
  auto has_row = step();
  if (!has_row) return std::unexpected(has_row.error());
  if (*has_row) {
    sqlite3_reset(stmt_);
    return fail(RETURNED_RESULTS_ERROR);
  }
  // This counts rows changed directly by the latest INSERT, UPDATE or DELETE on the connection;
  // rows changed by triggers or removed by REPLACE are left out. After a statement such as BEGIN
  // or CREATE TABLE it still holds an earlier count, so the result means nothing there.
  return static_cast<std::int64_t>(sqlite3_changes64(conn_));
}

// Needed before binding again, since SQLite refuses binds on a statement that was stepped and not
// reset. Bound values and a recorded bind error both survive it. The return code is ignored
// because it only repeats the last step's failure.
void Statement::reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

int Statement::column_count() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

// Like the other column readers, this is valid only while the statement stands on a row, after
// step() returned true.
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

bool Statement::column_is_null(int column) const { return column_type(column) == SQLITE_NULL; }

// SQL NULL reads as 0 here; use column_optional_int64 where the two must differ.
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The text is fetched before its size: this call may convert the value to UTF-8, and the byte
  // count has to be that of the converted form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  // The explicit length keeps text that contains NUL bytes whole.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Tells NULL (no value) from empty text, which column_text returns alike.
std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::optional<double> Statement::column_optional_double(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_double(column);
}

// Text must itself be JSON: a stored "abc" with its quotes gives a string, while bare abc is a
// parse error. NULL and numbers are taken as they are, without parsing.
Result<nlohmann::json> Statement::column_json(int column) const {
  switch (column_type(column)) {
    case SQLITE_NULL:
      return nlohmann::json(nullptr);
    case SQLITE_INTEGER:
      return nlohmann::json(column_int64(column));
    case SQLITE_FLOAT:
      return nlohmann::json(column_double(column));
    default:
      // Stored JSON can hold text that came from outside the process, so it
      // is parsed with the same depth limit as any outside document.
      return base::parse_json(column_text(column));
  }
}

SqlValue Statement::column_value(int column) const {
  switch (column_type(column)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return column_int64(column);
    case SQLITE_FLOAT:
      return column_double(column);
    default:
      // Blobs take this branch as well and come back as text.
      return column_text(column);
  }
}

// ---------------------------------------------------------------------------
// Generic functions

Result<void> execute_script(sqlite3* conn, const std::string& sql) {
  char* message = nullptr;
  // Runs the statements in turn and stops at the first failure. Those before it stay in effect
  // unless a surrounding transaction is rolled back.
  const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // Copied before the free below; SQLite may leave the message null, in which case the code's
    // general text stands in.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

Result<std::int64_t> execute_with_owned_text(sqlite3* conn, std::string_view sql, std::string text) {
  return execute(conn, sql, text);
}

Result<std::int64_t> execute_with_text_param(sqlite3* conn, std::string_view sql, std::string_view text) {
  return execute(conn, sql, text);
}

// For values whose number is known only at run time; bind_all compares it with what the statement
// needs.
Result<std::int64_t> execute_with_params(sqlite3* conn, std::string_view sql, std::span<const SqlValue> params) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_all(params); !r) return std::unexpected(r.error());
  return stmt->run();
}

Result<std::int64_t> execute_with_optional_text(sqlite3* conn, std::string_view sql,
                                                std::optional<std::string_view> text) {
  return execute(conn, sql, text);
}

// Only column 0 is read, so a statement used with this reader has to select its JSON first.
Result<nlohmann::json> read_json_column_row(const Statement& stmt) { return stmt.column_json(0); }

Result<std::vector<nlohmann::json>> query_json_list(sqlite3* conn, std::string_view sql) {
  return query_list(conn, sql, read_json_column_row);
}

Result<std::vector<nlohmann::json>> query_json_list_by_id(sqlite3* conn, std::string_view sql,
                                                          std::string_view id) {
  return query_list(conn, sql, read_json_column_row, id);
}

// ---------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::begin(sqlite3* conn, Kind kind) {
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here instead of at the
  // first write. DEFERRED takes no lock until a statement needs one.
  const char* sql = kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  // SQLite does not nest BEGIN, so this fails inside an open transaction; ensure_search_index
  // tests autocommit first for that reason.
  if (auto r = execute(conn, sql); !r) return std::unexpected(r.error());
  return Transaction(conn);
}

// Leaving the scope without a commit undoes the work, which is what the early error returns in
// ensure_search_index rely on.
Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  // Cleared first, so a second call, such as the destructor's after a failed commit, does nothing.
  sqlite3* conn = std::exchange(conn_, nullptr);
  // SQLite may already have rolled back on its own (some errors do); only
  // an open transaction is rolled back, and the outcome is not needed.
  if (conn != nullptr && sqlite3_get_autocommit(conn) == 0) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return fail("Transaction already finished");
  auto r = execute(conn_, "COMMIT");
  if (!r) {
    // A failed COMMIT, on a busy database for example, can leave the transaction open, so it is
    // closed here. The error is already held in `r`, out of the rollback's reach.
    rollback();
    return std::unexpected(r.error());
  }
  // Disarms the destructor, which could otherwise roll back a later transaction begun on the same
  // connection.
  conn_ = nullptr;
  return {};
}

// ---------------------------------------------------------------------------
// Named statements

namespace {

// The duplicates that a full capture of the work supersedes: page-markup
// assets without media candidates to which the user has attached nothing.
constexpr std::string_view SUPERSEDED_DOM_ASSETS_WHERE =
    " WHERE platform=?1 AND work_id=?2 AND id<>?3"
    " AND capture_layer='L2_DOM_FALLBACK' AND media_candidates_json='[]'"
    " AND NOT EXISTS(SELECT 1 FROM transcript_versions t WHERE t.asset_id=assets.id)"
    " AND NOT EXISTS(SELECT 1 FROM asset_ocr_blocks o WHERE o.asset_id=assets.id)"
    " AND NOT EXISTS(SELECT 1 FROM asset_analyses a WHERE a.asset_id=assets.id)"
    " AND NOT EXISTS(SELECT 1 FROM jobs j WHERE j.asset_id=assets.id)";

// Queues the file of the media row that a replace at this key would drop.
constexpr std::string_view SQL_QUEUE_REPLACED_MEDIA_FILE =
    "INSERT OR IGNORE INTO pending_file_cleanup(path) "
    "SELECT path FROM media WHERE platform=?1 AND work_id=?2 AND idx=?3 AND path<>?4";
constexpr std::string_view SQL_QUEUE_REPLACED_COVER_FILE =
    "INSERT OR IGNORE INTO pending_file_cleanup(path) "
    "SELECT path FROM cached_covers WHERE asset_id=?1 AND path<>?2";

}  // namespace

Result<std::int64_t> delete_setting(sqlite3* conn, std::string_view key) {
  return execute(conn, SQL_DELETE_SETTING, key);
}

Result<std::int64_t> set_asset_audio_path(sqlite3* conn, std::string_view path, std::string_view asset_id) {
  return execute(conn, SQL_SET_ASSET_AUDIO_PATH, path, asset_id);
}

// The presence of a row is the answer; its value is not looked at.
Result<bool> hot_folder_fingerprint_seen(sqlite3* conn, std::string_view fingerprint) {
  auto row = query_optional_int64(conn, SQL_HOT_FOLDER_FINGERPRINT_SEEN, fingerprint);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

Result<std::int64_t> deactivate_rule_packages(sqlite3* conn) { return execute(conn, SQL_DEACTIVATE_RULE_PACKAGES); }

Result<std::int64_t> insert_glossary_term(sqlite3* conn, std::string_view id, std::string_view wrong_variants_json,
                                          std::string_view canonical_term, std::string_view created_at) {
  return execute(conn, SQL_INSERT_GLOSSARY_TERM, id, wrong_variants_json, canonical_term, created_at);
}

// The time is bound before the asset id. Both are string views, so swapped arguments would compile
// without a warning.
Result<std::int64_t> mark_asset_completed(sqlite3* conn, std::string_view time, std::string_view asset_id) {
  return execute(conn, SQL_MARK_ASSET_COMPLETED, time, asset_id);
}

Result<std::int64_t> insert_capture(sqlite3* conn, std::string_view capture_id, std::string_view envelope_json) {
  return execute(conn, SQL_INSERT_CAPTURE, capture_id, envelope_json);
}

Result<std::int64_t> delete_superseded_dom_assets(sqlite3* conn, std::string_view platform,
                                                  std::string_view work_id, std::string_view keep_id) {
  // The "detached:" markers go first, while the ids can still be selected;
  // both statements run inside the caller's transaction.
  const std::string delete_markers =
      "DELETE FROM settings WHERE key IN (SELECT 'detached:'||id FROM assets" +
      std::string(SUPERSEDED_DOM_ASSETS_WHERE) + ")";
  if (auto r = execute(conn, delete_markers, platform, work_id, keep_id); !r) return r;
  const std::string delete_assets = "DELETE FROM assets" + std::string(SUPERSEDED_DOM_ASSETS_WHERE);
  // Uses the same condition and values as the marker delete, so both choose the same assets. The
  // count returned covers assets only, not markers.
  return execute(conn, delete_assets, platform, work_id, keep_id);
}

Result<std::int64_t> upsert_media_file(sqlite3* conn, std::string_view platform, std::string_view work_id,
                                       std::int64_t index, std::string_view path) {
  // REPLACE removes the old row without delete triggers, so its file would
  // be forgotten in the cache; queue it for the clean-up first.
  if (auto r = execute(conn, SQL_QUEUE_REPLACED_MEDIA_FILE, platform, work_id, index, path); !r) return r;
  // The two writes belong in one transaction of the caller's; on its own, a failure here would
  // leave the old path queued while its row still names it.
  return execute(conn, SQL_UPSERT_MEDIA_FILE, platform, work_id, index, path);
}

// Works as upsert_media_file does, with the asset id alone as the key, and wants a caller's
// transaction for the same reason.
Result<std::int64_t> upsert_cached_cover(sqlite3* conn, std::string_view asset_id, std::string_view path) {
  if (auto r = execute(conn, SQL_QUEUE_REPLACED_COVER_FILE, asset_id, path); !r) return r;
  return execute(conn, SQL_UPSERT_CACHED_COVER, asset_id, path);
}

Result<std::int64_t> insert_capture_receipt(sqlite3* conn, std::string_view capture_id,
                                            std::string_view assets_json) {
  return execute(conn, SQL_INSERT_CAPTURE_RECEIPT, capture_id, assets_json);
}

Result<std::int64_t> install_rule_package(sqlite3* conn, std::string_view rule_version,
                                          std::string_view envelope_json, std::string_view installed_at) {
  return execute(conn, SQL_INSTALL_RULE_PACKAGE, rule_version, envelope_json, installed_at);
}

Result<nlohmann::json> read_capture_receipt(sqlite3* conn, std::string_view capture_id) {
  return query_one(conn, SQL_READ_CAPTURE_RECEIPT, read_json_column_row, capture_id);
}

// Here the value in the row decides, unlike in hot_folder_fingerprint_seen, where finding a row is
// enough.
Result<bool> rule_version_rejected(sqlite3* conn, std::string_view rule_version) {
  return query_one(conn, SQL_RULE_VERSION_REJECTED, [](const Statement& s) { return s.column_bool(0); },
                   rule_version);
}

}  // namespace vantrel::db
