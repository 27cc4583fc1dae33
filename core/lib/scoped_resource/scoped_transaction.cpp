#include <tolvkit/scoped_resource/scoped_transaction.h>

#include <sqlite3.h>

#include <exception>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/db_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_db.h>

namespace tolvkit {

namespace {

const char* beginStatement(TransactionMode mode) {
  switch (mode) {
    case IMMEDIATE: return "BEGIN IMMEDIATE TRANSACTION;";
    case EXCLUSIVE: return "BEGIN EXCLUSIVE TRANSACTION;";
    case DEFERRED: break;
  }
  return "BEGIN DEFERRED TRANSACTION;";
}

// SQLite ends the transaction by itself after some failures; a ROLLBACK then only fails.
void rollbackIfOpen(const ScopedDb& db) {
  if (sqlite3_get_autocommit(db.get())) return;
  if (sqlite3_exec(db.get(), "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    TOLV_LOG_ERROR("failed to rollback transaction[%s][%s]", db.getPath().posix_str().c_str(),
                   sqlite3_errmsg(db.get()));
  }
}

}  // namespace

ScopedTransaction::ScopedTransaction(const ScopedDb& db, TransactionMode mode)
    : db_(db), uncaughtAtStart_(std::uncaught_exceptions()) {
  const int rc = sqlite3_exec(db_.get(), beginStatement(mode), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) TOLV_THROW_DB(rc, "failed to exec[%s]", db_.getPath().posix_str().c_str());
}

void ScopedTransaction::commit() {
  if (ended_) {
    TOLV_THROW(exception::InvalidArgument, "transaction already ended[%s]", db_.getPath().posix_str().c_str());
  }
  const int rc = sqlite3_exec(db_.get(), "END TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) TOLV_THROW_DB(rc, "failed to end transaction[%s]", db_.getPath().posix_str().c_str());
  ended_ = true;
}

ScopedTransaction::~ScopedTransaction() {
  if (ended_) return;
  if (rollback_ || std::uncaught_exceptions() > uncaughtAtStart_) {
    TOLV_LOG_ERROR("rollback transaction due to exception[%s]", db_.getPath().posix_str().c_str());
    rollbackIfOpen(db_);
    return;
  }
  if (sqlite3_exec(db_.get(), "END TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    TOLV_LOG_ERROR("failed to end transaction[%s][%s]", db_.getPath().posix_str().c_str(), sqlite3_errmsg(db_.get()));
    rollbackIfOpen(db_);
  }
}

}  // namespace tolvkit
