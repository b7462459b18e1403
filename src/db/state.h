// The one shared state of the back end and its database lock.
//
// AppState owns the only connection to the library database. Every statement
// of the program runs on it while the connection's mutex is held. A thread
// that unwinds (an exception) while holding the lock breaks it for good, as a
// poisoned mutex would: the open transaction is rolled back and every later
// lock_database fails with "Database unavailable". An error *return* does not
// break it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"

namespace vantrel::db {

// Owns one sqlite3 connection; closes it when dropped.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { reset(); }

  sqlite3* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void reset() {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
  sqlite3* handle_ = nullptr;
};

class Database;
class DbGuard;
Result<DbGuard> lock_database(Database& db);

// The connection behind its mutex, with the "broken" flag.
class Database {
 public:
  Database() = default;
  explicit Database(Connection conn) : conn_(std::move(conn)) {}

  bool poisoned() const { return poisoned_.load(); }
  // Marks the lock broken, as a thread that dies holding it would.
  void poison_for_testing() { poisoned_.store(true); }

 private:
  friend class DbGuard;
  friend Result<DbGuard> lock_database(Database& db);
  std::mutex mutex_;
  Connection conn_;
  std::atomic<bool> poisoned_{false};
};

// Held while statements run; releases the mutex when dropped. Dropped during
// stack unwinding it rolls back any open transaction and breaks the lock.
class DbGuard {
 public:
  DbGuard(DbGuard&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        lock_(std::move(other.lock_)),
        uncaught_at_start_(other.uncaught_at_start_) {}
  DbGuard& operator=(DbGuard&&) = delete;
  DbGuard(const DbGuard&) = delete;
  DbGuard& operator=(const DbGuard&) = delete;
  ~DbGuard();

  sqlite3* conn() const { return db_->conn_.get(); }

  // Releases the lock early (the guard is unusable afterwards).
  void unlock();

 private:
  friend Result<DbGuard> lock_database(Database& db);
  DbGuard(Database& db, std::unique_lock<std::mutex> lock);
  Database* db_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_start_;
};

inline constexpr const char* DATABASE_UNAVAILABLE = "Database unavailable";

// The shared state, created once at set-up and shared by reference count.
struct AppState {
  std::filesystem::path ffmpeg_path;
  Database db;
  std::uint16_t bridge_port = 0;
};

// Takes the database lock; fails with "Database unavailable" once broken.
Result<DbGuard> lock_database(Database& db);
inline Result<DbGuard> lock_database(AppState& state) { return lock_database(state.db); }

// The error of a broken lock.
AppError database_poisoned_error();

}  // namespace vantrel::db
