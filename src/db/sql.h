// Running SQL on the library connection: the one place for prepared
// statements, typed binds, column reads, transactions and the small named
// statements that several modules share.
//
// Every statement is prepared for its call and finalised when its Statement
// is dropped; nothing is cached. Parameters are positional ("?" or "?1") and
// bound in order; binding a different number of values than the statement
// has parameters fails before anything runs. Execute functions refuse a
// statement that yields a row, and return the number of rows changed
// (sqlite3_changes64) for the callers that need it. No function here takes the
// database lock: callers hold it (DbGuard) and choose the transaction.
//
// Usage:
//   auto n = db::execute(conn, "UPDATE assets SET status=? WHERE id=?", "queued", id);
//   auto title = db::query_optional(conn, "SELECT title FROM assets WHERE id=?",
//                                   [](const db::Statement& s) { return s.column_text(0); }, id);
//   auto tx = db::Transaction::begin(conn);  // rolled back when dropped uncommitted
//   ...; if (auto r = tx->commit(); !r) return fail(r.error());
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vantrel::db {

// ---------------------------------------------------------------------------
// Errors

// The error of a one-row query that found no row. Callers that treat "no row"
// as an absent value test for it with is_no_row_error (or use query_optional).
inline constexpr const char* NO_ROW_ERROR = "Query returned no rows";
// The error of an execute function handed a statement that yields rows.
inline constexpr const char* RETURNED_RESULTS_ERROR = "Execute returned results";

bool is_no_row_error(const AppError& error);

// The connection's current error as an AppError (sqlite3_errmsg wording).
AppError sqlite_error(sqlite3* conn);
// An error for a result code when the connection's message may be stale.
AppError sqlite_error(sqlite3* conn, int rc);

// ---------------------------------------------------------------------------
// Values

// One SQL value of any type the schema stores (there are no BLOB columns).
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// ---------------------------------------------------------------------------
// Statement: a prepared statement that is finalised when dropped.

class Statement {
 public:
  // Prepares exactly one statement. Text after it (a second statement) is
  // refused, as is an empty text.
  static Result<Statement> prepare(sqlite3* conn, std::string_view sql);

  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }
  sqlite3* connection() const { return conn_; }
  int parameter_count() const;

  // Typed binds, 1-based as in SQLite. A failed bind is remembered and
  // reported by the next step()/run(); binds can therefore be chained.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  // Every other integer type (int, std::size_t, ...) binds as a 64-bit
  // integer; an index used with "->" or "->>" must be bound this way, as text
  // it would be read as a JSON path.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  Statement& bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);  // copied by SQLite
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text);       // nullptr binds NULL
  Statement& bind(int index, const SqlValue& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind(index, nullptr);
  }

  // Binds `values` to parameters 1..N after checking N against the
  // statement's parameter count.
  Result<void> bind_all(std::span<const SqlValue> values);
  template <class... Params>
  Result<void> bind_values(const Params&... params) {
    if (auto r = check_parameter_count(sizeof...(Params)); !r) return r;
    int index = 0;
    (bind(++index, params), ...);
    return bind_status();
  }
  // Fails when a bind failed or `count` differs from the parameter count.
  Result<void> check_parameter_count(std::size_t count) const;
  Result<void> bind_status() const;

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs to completion, refusing a row with RETURNED_RESULTS_ERROR; returns
  // the changed-row count.
  Result<std::int64_t> run();
  // Back to the start with the same bindings (sqlite3_reset).
  void reset();

  // Column reads of the current row (0-based).
  int column_count() const;
  int column_type(int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_NULL
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  bool column_bool(int column) const { return column_int64(column) != 0; }
  std::string column_text(int column) const;  // NULL reads as ""
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;
  std::optional<double> column_optional_double(int column) const;
  // Text parsed as JSON; an integer or real becomes a JSON number and NULL
  // becomes JSON null. Unparsable text is an error.
  Result<nlohmann::json> column_json(int column) const;
  // The column as the SqlValue it holds.
  SqlValue column_value(int column) const;

 private:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  void note_bind(int rc);
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = SQLITE_OK;
};

// Prepares `sql` and binds `params` (checked against the parameter count).
template <class... Params>
Result<Statement> prepare_bound(sqlite3* conn, std::string_view sql, const Params&... params) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt;
  if (auto r = stmt->bind_values(params...); !r) return std::unexpected(r.error());
  return stmt;
}

// ---------------------------------------------------------------------------
// Generic execute and query functions

// Executes one statement with the given parameters; refuses a statement that
// yields a row; returns the changed-row count.
template <class... Params>
Result<std::int64_t> execute(sqlite3* conn, std::string_view sql, const Params&... params) {
  auto stmt = prepare_bound(conn, sql, params...);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

// Runs a script of several statements (the schema), without parameters.
Result<void> execute_script(sqlite3* conn, const std::string& sql);

Result<std::int64_t> execute_with_owned_text(sqlite3* conn, std::string_view sql, std::string text);
Result<std::int64_t> execute_with_text_param(sqlite3* conn, std::string_view sql, std::string_view text);
Result<std::int64_t> execute_with_params(sqlite3* conn, std::string_view sql, std::span<const SqlValue> params);
Result<std::int64_t> execute_with_optional_text(sqlite3* conn, std::string_view sql,
                                                std::optional<std::string_view> text);

// The row reader of the JSON list queries: column 0 read as JSON.
Result<nlohmann::json> read_json_column_row(const Statement& stmt);
// Every row's first column read as JSON; the first failing row fails the
// whole query (no partial list).
Result<std::vector<nlohmann::json>> query_json_list(sqlite3* conn, std::string_view sql);
Result<std::vector<nlohmann::json>> query_json_list_by_id(sqlite3* conn, std::string_view sql,
                                                          std::string_view id);

namespace detail {
template <class T>
struct ReadResult {
  using type = T;
  static Result<T> wrap(T value) { return Result<T>(std::move(value)); }
};
template <class T>
struct ReadResult<Result<T>> {
  using type = T;
  static Result<T> wrap(Result<T> value) { return value; }
};
template <class Read>
using read_value_t = typename ReadResult<std::invoke_result_t<Read&, const Statement&>>::type;
}  // namespace detail

// A row reader is callable as `read(const Statement&)` and returns either a
// value or a Result of a value.

// The first row read by `read`, or std::nullopt when there is no row.
template <class Read, class... Params>
Result<std::optional<detail::read_value_t<Read>>> query_optional(sqlite3* conn, std::string_view sql,
                                                                 Read&& read, const Params&... params) {
  using T = detail::read_value_t<Read>;
  using Wrap = detail::ReadResult<std::invoke_result_t<Read&, const Statement&>>;
  auto stmt = prepare_bound(conn, sql, params...);
  if (!stmt) return std::unexpected(stmt.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<T>();
  Result<T> value = Wrap::wrap(read(*stmt));
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// The first row read by `read`; no row is NO_ROW_ERROR.
template <class Read, class... Params>
Result<detail::read_value_t<Read>> query_one(sqlite3* conn, std::string_view sql, Read&& read,
                                             const Params&... params) {
  auto row = query_optional(conn, sql, std::forward<Read>(read), params...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(NO_ROW_ERROR);
  return std::move(**row);
}

// Every row read by `read`; the first failing row fails the whole query.
template <class Read, class... Params>
Result<std::vector<detail::read_value_t<Read>>> query_list(sqlite3* conn, std::string_view sql, Read&& read,
                                                           const Params&... params) {
  using T = detail::read_value_t<Read>;
  using Wrap = detail::ReadResult<std::invoke_result_t<Read&, const Statement&>>;
  auto stmt = prepare_bound(conn, sql, params...);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<T> rows;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    Result<T> value = Wrap::wrap(read(*stmt));
    if (!value) return std::unexpected(value.error());
    rows.push_back(std::move(*value));
  }
  return rows;
}

// Common one-column reads.
template <class... Params>
Result<std::optional<std::int64_t>> query_optional_int64(sqlite3* conn, std::string_view sql,
                                                         const Params&... params) {
  return query_optional(conn, sql, [](const Statement& s) { return s.column_int64(0); }, params...);
}
template <class... Params>
Result<std::optional<std::string>> query_optional_text(sqlite3* conn, std::string_view sql,
                                                       const Params&... params) {
  return query_optional(conn, sql, [](const Statement& s) { return s.column_text(0); }, params...);
}

// ---------------------------------------------------------------------------
// Transaction: BEGIN on creation, ROLLBACK when dropped without commit().

class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static Result<Transaction> begin(sqlite3* conn, Kind kind = Kind::Deferred);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT; on failure the transaction is rolled back and the error returned.
  Result<void> commit();
  // ROLLBACK now (also what the destructor does).
  void rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  explicit Transaction(sqlite3* conn) : conn_(conn) {}
  sqlite3* conn_;
};

// ---------------------------------------------------------------------------
// Named statements shared by several modules.

inline constexpr std::string_view SQL_DELETE_SETTING = "DELETE FROM settings WHERE key=?";
inline constexpr std::string_view SQL_SET_ASSET_AUDIO_PATH = "UPDATE assets SET audio_local_path=? WHERE id=?";
inline constexpr std::string_view SQL_HOT_FOLDER_FINGERPRINT_SEEN =
    "SELECT 1 FROM hot_folder_imports WHERE fingerprint=?";
inline constexpr std::string_view SQL_DEACTIVATE_RULE_PACKAGES = "UPDATE rule_cache SET is_active=0";
inline constexpr std::string_view SQL_INSERT_GLOSSARY_TERM = "INSERT INTO glossary_terms VALUES(?,NULL,?,?,?)";
inline constexpr std::string_view SQL_MARK_ASSET_COMPLETED =
    "UPDATE assets SET status='completed',updated_at=? WHERE id=?";
inline constexpr std::string_view SQL_INSERT_CAPTURE = "INSERT INTO captures VALUES(?,?)";
inline constexpr std::string_view SQL_UPSERT_MEDIA_FILE = "INSERT OR REPLACE INTO media VALUES(?,?,?,?)";
inline constexpr std::string_view SQL_UPSERT_CACHED_COVER = "INSERT OR REPLACE INTO cached_covers VALUES(?,?)";
inline constexpr std::string_view SQL_INSERT_CAPTURE_RECEIPT =
    "INSERT INTO capture_receipts(id,work_ids) "
    "SELECT ?1,json_group_array(DISTINCT value->>'workId') FROM json_each(?2)";
inline constexpr std::string_view SQL_INSTALL_RULE_PACKAGE =
    "INSERT INTO rule_cache VALUES(?,?,1,0,?) "
    "ON CONFLICT(rule_version) DO UPDATE SET is_active=1 WHERE envelope_json=excluded.envelope_json";
inline constexpr std::string_view SQL_READ_CAPTURE_RECEIPT = "SELECT work_ids FROM capture_receipts WHERE id=?";
inline constexpr std::string_view SQL_RULE_VERSION_REJECTED =
    "SELECT EXISTS(SELECT 1 FROM rule_state WHERE version=? AND rejected=1)";

// Each returns the changed-row count where it changes rows.
Result<std::int64_t> delete_setting(sqlite3* conn, std::string_view key);
Result<std::int64_t> set_asset_audio_path(sqlite3* conn, std::string_view path, std::string_view asset_id);
// True when a hot-folder import with this fingerprint is recorded.
Result<bool> hot_folder_fingerprint_seen(sqlite3* conn, std::string_view fingerprint);
Result<std::int64_t> deactivate_rule_packages(sqlite3* conn);
Result<std::int64_t> insert_glossary_term(sqlite3* conn, std::string_view id, std::string_view wrong_variants_json,
                                          std::string_view canonical_term, std::string_view created_at);
Result<std::int64_t> mark_asset_completed(sqlite3* conn, std::string_view time, std::string_view asset_id);
Result<std::int64_t> insert_capture(sqlite3* conn, std::string_view capture_id, std::string_view envelope_json);
// Deletes the page-markup duplicates of a work that a full capture
// supersedes (every other asset of the platform and work with layer
// "L2_DOM_FALLBACK", no media candidates and nothing user-made attached: no
// transcript version, OCR block, analysis or job), together with their
// "detached:<id>" settings. Returns the number of assets deleted. A busy
// duplicate makes the delete guard's error end the call.
Result<std::int64_t> delete_superseded_dom_assets(sqlite3* conn, std::string_view platform,
                                                  std::string_view work_id, std::string_view keep_id);
// The media file row of (platform, work id, index); replaces a row with the
// same key or the same path. The replaced row's file is queued for clean-up
// first when it is a different file.
Result<std::int64_t> upsert_media_file(sqlite3* conn, std::string_view platform, std::string_view work_id,
                                       std::int64_t index, std::string_view path);
// The cached cover of an asset; replaces a row with the same asset or path,
// queueing the replaced file for clean-up first when it is a different file.
Result<std::int64_t> upsert_cached_cover(sqlite3* conn, std::string_view asset_id, std::string_view path);
// Records the distinct work ids (first occurrence order) of the applied
// assets given as JSON array text.
Result<std::int64_t> insert_capture_receipt(sqlite3* conn, std::string_view capture_id,
                                            std::string_view assets_json);
// Installs a rule package as active; an existing version is re-activated
// only when its stored envelope is the same text, else left untouched.
// Returns the changed-row count (0 when the version exists with another
// envelope).
Result<std::int64_t> install_rule_package(sqlite3* conn, std::string_view rule_version,
                                          std::string_view envelope_json, std::string_view installed_at);
// The work ids of a capture receipt; NO_ROW_ERROR when there is none.
Result<nlohmann::json> read_capture_receipt(sqlite3* conn, std::string_view capture_id);
Result<bool> rule_version_rejected(sqlite3* conn, std::string_view rule_version);

}  // namespace vantrel::db
