// One transaction on a ScopedDb: committed when its scope ends normally, rolled back
// when rollback was asked for or the scope is left by an exception.
#pragma once

namespace tolvkit {

class ScopedDb;

// "BEGIN DEFERRED TRANSACTION;", "BEGIN IMMEDIATE TRANSACTION;", "BEGIN EXCLUSIVE TRANSACTION;".
enum TransactionMode { DEFERRED = 0, IMMEDIATE = 1, EXCLUSIVE = 2 };

class ScopedTransaction {
 public:
  // Begins the transaction; a failure raises through throwDbError "failed to exec[<db path>]".
  ScopedTransaction(const ScopedDb& db, TransactionMode mode);
  // Ends the transaction unless commit() already did: rolls back (with a log line) when
  // rollback was chosen or an exception is unwinding through this scope, commits
  // otherwise. A commit that fails here is logged and followed by a rollback, so the
  // connection is never left inside the transaction. Never raises.
  ~ScopedTransaction();
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;

  void setRollback(bool rollback) { rollback_ = rollback; }
  // Commits now, so that a failure reaches the caller: it raises through throwDbError
  // "failed to commit[<db path>]" and leaves the transaction to the destructor, which
  // then rolls it back while the error unwinds.
  void commit();

 private:
  const ScopedDb& db_;
  bool rollback_ = false;
  bool ended_ = false;
  int uncaughtAtStart_;
};

}  // namespace tolvkit
