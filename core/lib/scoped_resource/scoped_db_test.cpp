/*
 * Tests the SQLite wrappers on real database files: connection, statement and transaction, and the
 * mapping from a result code plus errno to an exception class. Failures are provoked through
 * SQLite itself, with constraints, read-only connections and bad SQL, then caught by raised() or a
 * matcher and compared by class, code and text. Failures inside destructors cannot be thrown to
 * the test, so those cases read the captured log instead. Two tests fork, since user rights and
 * file locks belong to a process.
 */
#include <tolvkit/scoped_resource/scoped_db.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/db_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvkit/testing/scoped_resource_test_support.h>

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using tolvkit::ScopedDb;
using tolvkit::ScopedStmt;
using tolvkit::ScopedTransaction;
namespace ex = tolvkit::exception;

constexpr int kCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class ScopedDbTest : public testing::Test {
 protected:
  std::string log() const {
    std::string text;
    for (const auto& line : log_.lines()) text += line + "\n";
    return text;
  }

  // The ASSERT returns from this helper and not from the calling test, so the test runs on after a
  // failed statement with the failure recorded.
  static void exec(const ScopedDb& db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it; it is null when the statement
    // succeeds.
    const std::string text = error ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
  }

  static long long count(const ScopedDb& db, const std::string& table) {
    // A table name cannot be a bound parameter in FROM, so it is pasted in; callers pass fixed
    // names.
    ScopedStmt stmt(db, "SELECT COUNT(*) FROM " + table + ";");
    EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
    return stmt.getInt64(0);
  }

  tolvkit::testing::CapturedLog log_;
  // Connections are locals of the test bodies, so they close before this member is destroyed.
  tolvkit::testing::TempDir dir_;
};

// What an exception carried, kept past its catch block.
struct Caught {
  // The getters carry the exception's own names, so checks read the same on a kept copy as on the
  // live object.
  std::string name;
  int code = -1;
  std::string text;
  std::string getExceptionName() const { return name; }
  int getErrorCode() const { return code; }
  const char* what() const { return text.c_str(); }
};

// Runs `body` and returns the exception it raises; fails the test when it raises none.
template <class Body>
Caught raised(Body&& body) {
  // Exceptions outside the ex::Exception family pass through and fail the test by themselves. An
  // ASSERT that fails inside the body merely leaves the body, so "nothing raised" is then reported
  // as well.
  try {
    body();
  } catch (const ex::Exception& e) {
    return {e.getExceptionName(), e.getErrorCode(), e.what()};
  }
  ADD_FAILURE() << "nothing raised";
  return {};
}

TEST(ThrowDbError, MapsResultCodeAndErrnoToClassAndCode) {
  struct Case {
    int rc;
    int err;
    const char* cls;
    int code;
  };
  // errno picks the class for SQLITE_IOERR, SQLITE_FULL and SQLITE_CANTOPEN: the same SQLITE_IOERR
  // becomes NoQuota with EDQUOT and NoSpace with ENOSPC. SQLITE_ERROR ignores it, as the ENOENT
  // row shows. The code is SQLite's own except for SQLITE_CONSTRAINT, which carries 0.
  const Case cases[] = {
      {SQLITE_PERM, 0, "NoPerm", SQLITE_PERM},
      {SQLITE_READONLY, 0, "NoPerm", SQLITE_READONLY},
      {SQLITE_IOERR, EDQUOT, "NoQuota", SQLITE_IOERR},
      {SQLITE_IOERR, ENOSPC, "NoSpace", SQLITE_IOERR},
      {SQLITE_IOERR, EIO, "IOError", SQLITE_IOERR},
      {SQLITE_CORRUPT, 0, "DataCorrupt", SQLITE_CORRUPT},
      {SQLITE_FULL, EDQUOT, "NoQuota", SQLITE_FULL},
      {SQLITE_FULL, 0, "NoSpace", SQLITE_FULL},
      {SQLITE_CANTOPEN, EACCES, "NoPerm", SQLITE_CANTOPEN},
      {SQLITE_CANTOPEN, EPERM, "NoPerm", SQLITE_CANTOPEN},
      {SQLITE_CANTOPEN, ENOENT, "FileNotExist", SQLITE_CANTOPEN},
      {SQLITE_CANTOPEN, EISDIR, "DbError", SQLITE_CANTOPEN},
      {SQLITE_CONSTRAINT, 0, "SqlDuplicate", 0},
      {SQLITE_DONE, 0, "SqlNoRec", SQLITE_DONE},
      {SQLITE_BUSY, 0, "DbError", SQLITE_BUSY},
      {SQLITE_ERROR, ENOENT, "DbError", SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    const Caught e = raised([&] {
      // Set right before the call, so that no library call in between can change it.
      errno = c.err;
      ex::throwDbError(c.rc, "step [%s] failed %d", "x", 7);
    });
    EXPECT_EQ(e.getExceptionName(), std::string("tolvkit::exception::") + c.cls) << c.rc << "/" << c.err;
    EXPECT_EQ(e.getErrorCode(), c.code) << c.rc << "/" << c.err;
    // The formatted text comes first and SQLite's generic description of the code is appended,
    // here "step [x] failed 7" and then sqlErr.
    EXPECT_EQ(std::string(e.what()), std::string("step [x] failed 7, sqlErr=[") + sqlite3_errstr(c.rc) + "]");
  }
}

TEST_F(ScopedDbTest, OpeningRefusesEmptyPathAndMapsMissingFolder) {
  EXPECT_THAT([] { ScopedDb db("", kCreate, 0); },
              testing::ThrowsMessage<ex::InvalidArgument>(HasSubstr("Error: empty db path")));

  const std::string missing = dir_.file("no-such-folder/x.db");
  const Caught e = raised([&] { ScopedDb db(missing, SQLITE_OPEN_READWRITE, 0); });
  EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::FileNotExist");
  // The class comes from errno (ENOENT) while the code stays SQLite's, so a caller can tell both.
  EXPECT_EQ(e.getErrorCode(), SQLITE_CANTOPEN);
  EXPECT_THAT(e.what(), HasSubstr("failed to open[" + missing + "]"));
  EXPECT_THAT(e.what(), EndsWith(", sqlErr=[unable to open database file]"));
}

TEST_F(ScopedDbTest, OpeningInAFolderWithoutPermissionIsNoPerm) {
  const std::string locked = dir_.file("locked");
  // Mode 0 takes away the search permission, so nothing below the folder can be opened or created.
  ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
  // Permission bits do not bind root: a root test drops to an unprivileged user in a child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped first, because after setuid the process no longer has the right to
    // change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    try {
      ScopedDb db(locked + "/x.db", kCreate, 0);
    } catch (const ex::NoPerm& e) {
      ::_exit(e.getErrorCode() == SQLITE_CANTOPEN ? 0 : 11);
    } catch (...) {
      ::_exit(12);
    }
    ::_exit(13);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so this is checked before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user to drop to, 11: wrong code, 12: wrong class, 13: opened";
}

TEST_F(ScopedDbTest, CallerFailuresMapThroughThrowDbError) {
  const std::string path = dir_.file("a.db");
  {
    ScopedDb db(path, kCreate, 0);
    exec(db, "CREATE TABLE t(k TEXT UNIQUE);");
    exec(db, "INSERT INTO t VALUES('one');");

    // A UNIQUE violation is a duplicate without error code.
    const Caught dup = raised([&] {
      ScopedStmt insert(db, "INSERT INTO t VALUES(?1);");
      insert.bindText(1, "one");
      const int rc = sqlite3_step(insert.get());
      ASSERT_EQ(rc, SQLITE_CONSTRAINT);
      // sqlite3_errcode reports the connection's latest call, so nothing else may run on db
      // between the failed step and this line.
      TOLV_THROW_DB(sqlite3_errcode(db.get()), "failed to insert[%s]", db.getPath().posix_str().c_str());
    });
    EXPECT_EQ(dup.getExceptionName(), "tolvkit::exception::SqlDuplicate");
    EXPECT_EQ(dup.getErrorCode(), 0);
    EXPECT_THAT(dup.what(), EndsWith("failed to insert[" + path + "], sqlErr=[constraint failed]"));

    // SQLITE_DONE where a row was needed.
    const Caught none = raised([&] {
      ScopedStmt select(db, "SELECT k FROM t WHERE k = 'two';");
      const int rc = sqlite3_step(select.get());
      ASSERT_EQ(rc, SQLITE_DONE);
      TOLV_THROW_DB(rc, "no row[%s]", "two");
    });
    EXPECT_EQ(none.getExceptionName(), "tolvkit::exception::SqlNoRec");
    EXPECT_EQ(none.getErrorCode(), SQLITE_DONE);
    EXPECT_THAT(none.what(), EndsWith("no row[two], sqlErr=[no more rows available]"));
  }
  // Writing through a read-only connection.
  ScopedDb readOnly(path, SQLITE_OPEN_READONLY, 0);
  // Preparing the INSERT succeeds on a read-only connection; the refusal comes at the first step.
  ScopedStmt insert(readOnly, "INSERT INTO t VALUES('three');");
  const int rc = sqlite3_step(insert.get());
  ASSERT_EQ(rc, SQLITE_READONLY);
  const Caught e = raised([&] { TOLV_THROW_DB(rc, "read-only"); });
  EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::NoPerm");
  EXPECT_EQ(e.getErrorCode(), SQLITE_READONLY);
  // Finalizing a statement whose last step failed returns that error again. The reset clears it,
  // so the destructor has no failure to log.
  sqlite3_reset(insert.get());
}

TEST_F(ScopedDbTest, FailedPrepareNamesStatementAndDatabase) {
  ScopedDb db(dir_.file("a.db"), kCreate, 0);
  // A syntax error shows up in the constructor, which prepares the SQL, so no step is needed.
  const Caught e = raised([&] { ScopedStmt stmt(db, "SELEC nonsense"); });
  EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::DbError");
  EXPECT_EQ(e.getErrorCode(), SQLITE_ERROR);
  EXPECT_THAT(e.what(), HasSubstr("failed to prepare[SELEC nonsense][" + dir_.file("a.db") + "]"));
  EXPECT_THAT(e.what(), EndsWith(", sqlErr=[SQL logic error]"));
}

TEST_F(ScopedDbTest, StatementsBindAndReadWithoutTypeConversion) {
  ScopedDb db(dir_.file("a.db"), kCreate, 0);
  exec(db, "CREATE TABLE t(s TEXT, i INTEGER, n TEXT);");
  // The explicit length 5 keeps both NUL bytes; built from the literal alone, the string would end
  // after "a".
  const std::string withNul("a\0b\0c", 5);
  {
    ScopedStmt insert = db.prepare("INSERT INTO t VALUES(?1, ?2, NULL);");
    insert.bindText(1, withNul);
    // 2^40 does not fit in 32 bits, so a value cut to int on the way in or out would show.
    insert.bindInt64(2, 1LL << 40);
    ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
    // SQLite refuses new bindings on a statement that has been stepped and not reset. The reset
    // keeps the old bindings, so both parameters are bound again for each row.
    sqlite3_reset(insert.get());
    insert.bindText(1, "");
    insert.bindInt(2, -5);
    ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
    sqlite3_reset(insert.get());
    insert.bindText(1, "123");
    insert.bindInt(2, 0);
    ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
  }
  ScopedStmt select(db, "SELECT s, i, n FROM t ORDER BY rowid;");
  ASSERT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
  EXPECT_EQ(select.getText(0), withNul);
  EXPECT_EQ(select.getInt64(1), 1LL << 40);
  EXPECT_TRUE(select.isNULL(2));
  EXPECT_FALSE(select.isNULL(0));
  // NULL is refused instead of being read as an empty string; the second row, which stores a real
  // empty string, shows the difference.
  EXPECT_THAT([&] { select.getText(2); },
              testing::ThrowsMessage<ex::Exception>(HasSubstr(
                  "Column type mismatch[2][SELECT s, i, n FROM t ORDER BY rowid;][" + dir_.file("a.db") + "]")));
  ASSERT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
  EXPECT_EQ(select.getText(0), "");
  EXPECT_EQ(select.getInt(1), -5);
  ASSERT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
  // Digits in a TEXT column are still text; the statement stays usable after the refusal.
  EXPECT_THROW(select.getInt(0), ex::Exception);
  EXPECT_THROW(select.getInt64(0), ex::Exception);
  EXPECT_EQ(select.getText(0), "123");
  EXPECT_THROW(select.getText(1), ex::Exception);
  EXPECT_EQ(sqlite3_step(select.get()), SQLITE_DONE);

  // A parameter index that does not exist is a bind failure (SQLITE_RANGE).
  ScopedStmt other(db, "SELECT ?1;");
  // The statement has one parameter, so index 3 is out of range and the bind itself throws, before
  // a step.
  EXPECT_THAT([&] { other.bindInt(3, 1); },
              testing::ThrowsMessage<ex::DbError>(HasSubstr("failed to bind int[SELECT ?1;]")));
}

TEST_F(ScopedDbTest, GetColumnBindsTheTableName) {
  ScopedDb db(dir_.file("a.db"), kCreate, 0);
  exec(db, "CREATE TABLE t(b TEXT, a INTEGER);");
  // Inside a quoted identifier a doubled quote stands for one, so the table is really called
  // odd"name); x.
  exec(db, "CREATE TABLE \"odd\"\"name); x\"(c TEXT);");
  // The result is a set, so the declaration order b, a is not preserved.
  EXPECT_EQ(db.getColumn("t"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(db.getColumn("odd\"name); x"), (std::set<std::string>{"c"}));
  EXPECT_TRUE(db.getColumn("missing").empty());
  // Text that would be SQL if pasted into the statement is only a name that matches nothing.
  EXPECT_TRUE(db.getColumn("t); DROP TABLE t; --").empty());
  EXPECT_TRUE(db.getColumn("t) UNION SELECT 1,'injected',3,4,5,6 --").empty());
  // Still the same columns, so the DROP text above was not run.
  EXPECT_EQ(db.getColumn("t"), (std::set<std::string>{"a", "b"}));
}

TEST_F(ScopedDbTest, TransactionCommitsWhenLeftNormally) {
  ScopedDb db(dir_.file("a.db"), kCreate, 0);
  exec(db, "CREATE TABLE t(k INTEGER);");
  // Each pass ends the scope of tx, whose destructor commits, so the next mode starts with no open
  // transaction. Three passes leave three rows.
  for (auto mode : {tolvkit::DEFERRED, tolvkit::IMMEDIATE, tolvkit::EXCLUSIVE}) {
    ScopedTransaction tx = db.begin(mode);
    // sqlite3_get_autocommit returns 0 while a transaction is open and 1 outside one.
    EXPECT_EQ(sqlite3_get_autocommit(db.get()), 0);
    exec(db, "INSERT INTO t VALUES(1);");
  }
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
  EXPECT_EQ(count(db, "t"), 3);
  {
    ScopedTransaction tx(db, tolvkit::IMMEDIATE);
    exec(db, "INSERT INTO t VALUES(2);");
    tx.commit();
    EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
    // The transaction has already ended, so a second commit is refused. The empty log checked
    // below shows that the destructor then does not try to end it again.
    EXPECT_THROW(tx.commit(), ex::InvalidArgument);
  }
  EXPECT_EQ(count(db, "t"), 4);
  EXPECT_EQ(log(), "");
}

TEST_F(ScopedDbTest, TransactionRollsBackWhenAbandonedByAnException) {
  const std::string path = dir_.file("a.db");
  {
    ScopedDb db(path, kCreate, 0);
    exec(db, "CREATE TABLE t(k INTEGER);");
    EXPECT_THROW(
        {
          ScopedTransaction tx(db, tolvkit::DEFERRED);
          exec(db, "INSERT INTO t VALUES(1);");
          throw std::runtime_error("abandon");
        },
        std::runtime_error);
    // The destructor has rolled back during unwinding; had the transaction stayed open, the next
    // one could not begin on this connection.
    EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
    {
      ScopedTransaction tx(db, tolvkit::DEFERRED);
      exec(db, "INSERT INTO t VALUES(2);");
      // Asks for a rollback on a normal exit, with no exception involved.
      tx.setRollback(true);
    }
  }
  // Read back through a fresh connection: nothing of either transaction reached the file.
  ScopedDb again(path, SQLITE_OPEN_READONLY, 0);
  EXPECT_EQ(count(again, "t"), 0);
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("[ERROR][scoped_transaction.cpp:"));
  EXPECT_THAT(text, HasSubstr("rollback transaction due to exception[" + path + "]"));
}

TEST_F(ScopedDbTest, FailedCommitRaisesAndTheTransactionIsRolledBack) {
  ScopedDb db(dir_.file("a.db"), kCreate, 0);
  // A deferred foreign key makes COMMIT itself fail and leaves the transaction open.
  exec(db,
       "PRAGMA foreign_keys=ON;"
       "CREATE TABLE p(id INTEGER PRIMARY KEY);"
       "CREATE TABLE c(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
  const Caught e = raised([&] {
    ScopedTransaction tx(db, tolvkit::DEFERRED);
    // No parent row 42 exists, but the check is deferred, so the INSERT passes and the error waits
    // for COMMIT.
    exec(db, "INSERT INTO c VALUES(42);");
    tx.commit();
  });
  // The mapping goes by SQLITE_CONSTRAINT alone, so a foreign key violation gets the same class as
  // a duplicate key.
  EXPECT_EQ(e.getExceptionName(), "tolvkit::exception::SqlDuplicate");
  EXPECT_THAT(e.what(), HasSubstr("failed to end transaction[" + dir_.file("a.db") + "]"));
  // The failed COMMIT left the transaction open; the destructor ended it with a rollback while the
  // exception left the lambda.
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
  EXPECT_EQ(count(db, "c"), 0);
}

TEST_F(ScopedDbTest, DestructorFollowsAFailedEndWithRollback) {
  ScopedDb db(dir_.file("a.db"), kCreate, 0);
  exec(db,
       "PRAGMA foreign_keys=ON;"
       "CREATE TABLE p(id INTEGER PRIMARY KEY);"
       "CREATE TABLE c(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);");
  {
    // No commit() here: the destructor attempts the COMMIT itself, and since it cannot throw the
    // failure to the test, it logs it and rolls back.
    ScopedTransaction tx(db, tolvkit::DEFERRED);
    exec(db, "INSERT INTO c VALUES(42);");
  }
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
  EXPECT_EQ(count(db, "c"), 0);
  EXPECT_THAT(log(), HasSubstr("failed to end transaction[" + dir_.file("a.db") + "][FOREIGN KEY constraint failed]"));
  EXPECT_THAT(log(), testing::Not(HasSubstr("failed to rollback")));
}

TEST_F(ScopedDbTest, FinalizeFailureIsLoggedOnlyOutsideUnwinding) {
  ScopedDb db(dir_.file("a.db"), kCreate, 0);
  exec(db, "CREATE TABLE t(k TEXT UNIQUE); INSERT INTO t VALUES('x');");
  {
    ScopedStmt insert(db, "INSERT INTO t VALUES('x');");
    // The failed step is not reset, so sqlite3_finalize returns its error again and the destructor
    // logs it.
    ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_CONSTRAINT);
  }
  EXPECT_THAT(log(), HasSubstr("failed to finalize[INSERT INTO t VALUES('x');][UNIQUE constraint failed: t.k]"));
  // The log already holds the first failure, so the second case is checked by comparing before and
  // after. There the exception in flight keeps the destructor quiet.
  const std::string before = log();
  EXPECT_THROW(
      {
        ScopedStmt insert(db, "INSERT INTO t VALUES('x');");
        sqlite3_step(insert.get());
        throw std::runtime_error("leave");
      },
      std::runtime_error);
  EXPECT_EQ(log(), before);
}

// The second process of ExclusiveLockKeepsASecondProcessOut: a fresh program, because a
// forked copy would inherit SQLite's record of the parent's locks.
TEST(ScopedDbSecondProcess, DISABLED_OpensTheDatabase) {
  // The DISABLED_ prefix keeps this test out of ordinary runs; the parent test starts it by name
  // and passes its input through the environment.
  const char* path = std::getenv("KORVI_SCOPED_DB_PATH");
  const char* expect = std::getenv("KORVI_SCOPED_DB_EXPECT");
  ASSERT_NE(path, nullptr);
  ASSERT_NE(expect, nullptr);
  // Open, prepare and step share one lambda, because the lock may surface at a later call than the
  // open. The timeout of 0 makes a locked database fail at once instead of waiting.
  auto readCount = [&] {
    ScopedDb db(path, SQLITE_OPEN_READWRITE, 0);
    ScopedStmt stmt(db, "SELECT COUNT(*) FROM t;");
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) TOLV_THROW_DB(rc, "failed to count[%s]", path);
    return stmt.getInt64(0);
  };
  if (std::string(expect) == "locked") {
    EXPECT_THAT(readCount, testing::ThrowsMessage<ex::DbError>(HasSubstr("sqlErr=[database is locked]")));
  } else {
    EXPECT_EQ(readCount(), 1);
  }
}

TEST_F(ScopedDbTest, ExclusiveLockKeepsASecondProcessOut) {
  const std::string path = dir_.file("a.db");
  // Returns the child's exit code, or -1 if it did not exit normally. A failed exec gives 127, so
  // 0 means that the test program ran and passed.
  auto secondProcess = [&path](const char* expect) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KORVI_SCOPED_DB_PATH", path.c_str(), 1);
      ::setenv("KORVI_SCOPED_DB_EXPECT", expect, 1);
      ::execl("/proc/self/exe", "core_scoped_resource_test",
              "--gtest_filter=ScopedDbSecondProcess.DISABLED_OpensTheDatabase", "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    ScopedDb db(path, kCreate, 0);
    exec(db, "CREATE TABLE t(k INTEGER); INSERT INTO t VALUES(1);");
    // The connection stays open after this read, and unix-excl keeps its file lock until the
    // close, even with no transaction running.
    EXPECT_EQ(count(db, "t"), 1);
    EXPECT_EQ(secondProcess("locked"), 0) << "a second process got into a database held open";
  }
  // The inner scope has closed the connection, so the second process must now get in and count the
  // one row.
  EXPECT_EQ(secondProcess("open"), 0) << "the lock outlived its connection";
}

}  // namespace
