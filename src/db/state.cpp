// The database lock with poisoning: std::mutex has none, so the guard notices
// being dropped while an exception unwinds and breaks the lock itself.
#include "db/state.h"

#include <exception>

namespace vantrel::db {

DbGuard::DbGuard(Database& db, std::unique_lock<std::mutex> lock)
    : db_(&db), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

DbGuard::~DbGuard() {
  if (db_ == nullptr || !lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > uncaught_at_start_) {
    sqlite3* c = db_->conn_.get();
    if (c != nullptr && sqlite3_get_autocommit(c) == 0) {
      sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    db_->poisoned_.store(true);
  }
}

void DbGuard::unlock() {
  if (lock_.owns_lock()) lock_.unlock();
  db_ = nullptr;
}

AppError database_poisoned_error() { return AppError(DATABASE_UNAVAILABLE); }

Result<DbGuard> lock_database(Database& db) {
  std::unique_lock<std::mutex> lock(db.mutex_);
  if (db.poisoned_.load()) return fail(database_poisoned_error());
  return DbGuard(db, std::move(lock));
}

}  // namespace vantrel::db
