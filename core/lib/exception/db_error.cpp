/*
 * Turns a SQLite result code, with the errno that goes with it, into a typed exception and never
 * returns normally. The primary code picks the case, err refines the I/O, full and cannot-open
 * failures, and raise appends SQLite's own text for the code.
 */
#include <tolvkit/exception/db_error.h>

#include <sqlite3.h>

#include <tolvkit/exception/classes.h>

namespace tolvkit::exception {

namespace {

template <class Cls>
[[noreturn]] void raise(int code, const std::string& message, int rc) {
  throw Cls(code, "%s, sqlErr=[%s]", message.c_str(), sqlite3_errstr(rc));
}

}  // namespace

void throwDbMessage(int rc, int err, const std::string& message) {
  // Extended codes hold the primary one in the low byte: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // is 10, SQLITE_IOERR. No case needs a break, as raise does not return.
  switch (rc & 0xff) {
    case SQLITE_PERM:
    case SQLITE_READONLY: raise<NoPerm>(rc, message, rc);
    case SQLITE_IOERR:
      if (err == EDQUOT) raise<NoQuota>(SQLITE_IOERR, message, rc);
      if (err == ENOSPC) raise<NoSpace>(SQLITE_IOERR, message, rc);
      raise<IOError>(SQLITE_IOERR, message, rc);
    case SQLITE_CORRUPT: raise<DataCorrupt>(SQLITE_CORRUPT, message, rc);
    case SQLITE_FULL:
      if (err == EDQUOT) raise<NoQuota>(SQLITE_FULL, message, rc);
      raise<NoSpace>(SQLITE_FULL, message, rc);
    case SQLITE_CANTOPEN:
      if (err == EACCES || err == EPERM) raise<NoPerm>(SQLITE_CANTOPEN, message, rc);
      if (err == ENOENT) raise<FileNotExist>(SQLITE_CANTOPEN, message, rc);
      raise<DbError>(SQLITE_CANTOPEN, message, rc);
    case SQLITE_CONSTRAINT: raise<SqlDuplicate>(0, message, rc);
    case SQLITE_DONE: raise<SqlNoRec>(SQLITE_DONE, message, rc);
    default: raise<DbError>(rc, message, rc);
  }
}

}  // namespace tolvkit::exception
