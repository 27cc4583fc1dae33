/*
 * Keeps file records in an SQLite table keyed by path, beside a second table that lists paths to
 * delete, and reads the records back singly or in pages ordered by rowid. createTable makes both
 * tables and must run before a writer or reader opens the file. The writer and reader objects each
 * hold one connection, a set of statements kept for reuse, and a mutex that their queries and
 * writes take. Tables without a block column can still be read, with the count computed from the
 * size. mergeFileMap applies one database's delete list and then its rows to another inside a
 * single transaction.
 */
#include <tolvdedup-engine/repository/file_map.h>

#include <json/value.h>

#include <mutex>
#include <string>
#include <utility>

#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/db_error.h>
#include <tolvkit/fmt/json.h>

#include "map_db.h"

namespace DedupEngine {

namespace {

namespace dex = tolvkit::exception::DedupEngine;
using tolvkit::ScopedStmt;

// SQLite keeps the text of a CREATE TABLE in sqlite_master, so even a change of spacing shows in
// new files. The column order matters too: the listing queries select "*" and are read by
// position, and block stands last so that the positions before it are the same in tables that lack
// it.
constexpr const char* CREATE_FILE_MAP =
    "CREATE TABLE file_map (path TEXT PRIMARY KEY, crtime INTEGER, size INTEGER, stream_id INTEGER, "
    "session_id INTEGER, offset INTEGER, statistics TEXT, mtime INTEGER, mtime_nsec INTEGER, src TEXT, "
    "block INTEGER);";
// The three address columns stay NULL when a path is marked without an address;
// getCompPunchHoleList tells the two kinds of entry apart by that.
constexpr const char* CREATE_DELETE_LIST =
    "CREATE TABLE file_map_delete_list (path TEXT PRIMARY KEY, stream_id INTEGER, session_id INTEGER, "
    "offset INTEGER);";

// A plain INSERT, so a second row for the same path fails instead of replacing the first. Here src
// comes before mtime, unlike in the table, and the binds in FileMapWrite::insert follow this
// order.
constexpr const char* INSERT_SQL =
    "INSERT INTO file_map (path, crtime, size, stream_id, session_id, offset, statistics, src, mtime, "
    "mtime_nsec, block) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);";
constexpr const char* GET_SQL =
    "SELECT rowid, crtime, size, stream_id, session_id, offset, statistics, mtime, mtime_nsec, block from "
    "file_map where path=?1;";
// For tables without a block column, where naming it would make the prepare fail.
constexpr const char* GET_OLD_SQL =
    "SELECT rowid, crtime, size, stream_id, session_id, offset, statistics, mtime, mtime_nsec from file_map "
    "where path=?1;";
// The lower bound is inclusive, so the caller has to pass the last rowid it saw plus one.
constexpr const char* LIST_ALL_SQL = "SELECT rowid, * FROM file_map WHERE rowid >= ?1 ORDER BY rowid LIMIT ?2;";
// A byte-exact prefix: LIKE would fold case and treat "%" and "_" in a path as wildcards.
constexpr const char* LIST_DIR_SQL =
    "SELECT rowid, * FROM file_map WHERE substr(CAST(path AS BLOB), 1, length(CAST(?3 AS BLOB))) = "
    "CAST(?3 AS BLOB) and rowid >= ?1 ORDER BY rowid LIMIT ?2;";
// Neither column is indexed, so this scans the table.
constexpr const char* COUNT_SESSION_SQL = "SELECT COUNT(*) from file_map where stream_id = ?1 and session_id = ?2;";
constexpr const char* MARK_SQL = "INSERT INTO file_map_delete_list (path) VALUES (?1);";
constexpr const char* MARK_ADDRESS_SQL =
    "INSERT INTO file_map_delete_list (path, stream_id, session_id, offset) VALUES (?1, ?2, ?3, ?4);";
constexpr const char* REMOVE_SQL = "DELETE FROM file_map where path = ?1;";
constexpr const char* REMOVE_ADDRESS_SQL =
    "DELETE FROM file_map where stream_id = ?1 and session_id = ?2 and offset = ?3;";

// The merge needs the path alone; an address stored with the entry plays no part in it.
constexpr const char* MERGE_DELETE_SELECT = "SELECT path from file_map_delete_list;";
constexpr const char* MERGE_DELETE = "DELETE FROM file_map WHERE path = ?1;";
// The columns stand in the order of MERGE_INSERT's parameters, so select column n goes to
// parameter n + 1.
constexpr const char* MERGE_SELECT =
    "SELECT path, crtime, size, stream_id, session_id, offset, statistics, mtime, mtime_nsec, src, block from "
    "file_map;";
// On an existing path REPLACE deletes the old row and inserts a new one, so a path need not keep
// its rowid across a merge.
constexpr const char* MERGE_INSERT =
    "INSERT OR REPLACE INTO file_map (path, crtime, size, stream_id, session_id, offset, statistics, mtime, "
    "mtime_nsec, src, block) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);";
constexpr const char* MERGE_SELECT_OLD =
    "SELECT path, crtime, size, stream_id, session_id, offset, statistics, mtime, mtime_nsec, src from file_map;";
// Parameters 1 to 10 mean the same as in MERGE_INSERT, which lets one bind sequence serve both
// statements.
constexpr const char* MERGE_INSERT_OLD =
    "INSERT OR REPLACE INTO file_map (path, crtime, size, stream_id, session_id, offset, statistics, mtime, "
    "mtime_nsec, src) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);";

// Counts 4096-byte blocks, rounding up: 0 gives 0, 1 gives 4096 >> 12 = 1, 4096 gives 8191 >> 12 =
// 1, and 4097 gives 8192 >> 12 = 2.
uint64_t blocksOf(uint64_t size) { return (size + 4095) >> 12; }

// The counts are told apart by position alone, for example "[12,3,0,0]" for 12 new and 3
// duplicate, so this order must stay the one parseStatistics reads.
std::string statisticsText(const tolvkit::TransferInfo& info) {
  Json::Value array(Json::arrayValue);
  array.append(Json::UInt64(info.newCount));
  array.append(Json::UInt64(info.dupCount));
  array.append(Json::UInt64(info.zeroCount));
  array.append(Json::UInt64(info.holeCount));
  return tolvkit::fmt::to_string(array);
}

tolvkit::TransferInfo parseStatistics(const std::string& text) {
  if (text.empty()) TOLV_THROW(dex::DedupException, "empty statistics");
  Json::Value value;
  // A parse error is turned into a DedupException that quotes the text, so that every kind of bad
  // statistics reaches the caller as the same type.
  try {
    value = tolvkit::fmt::to_json(text);
  } catch (const tolvkit::exception::Exception&) {
    TOLV_THROW(dex::DedupException, "failed to parse statistics[%s]", text.c_str());
  }
  // The size test alone would not do, since a JSON object with four members also has size 4.
  if (!value.isArray() || value.size() != 4) TOLV_THROW(dex::DedupException, "invalid statistics[%s]", text.c_str());
  uint64_t counts[4];
  for (Json::ArrayIndex i = 0; i < 4; ++i) {
    const Json::Value& element = value[i];
    // Counts above the signed 64-bit maximum fail this test and are taken by the unsigned branch;
    // a string such as "x" fits neither and is refused.
    if (element.isInt64()) {
      counts[i] = static_cast<uint64_t>(element.asInt64());
    } else if (element.isUInt64()) {
      counts[i] = element.asUInt64();
    } else {
      TOLV_THROW(dex::DedupException, "invalid statistics[%s]", text.c_str());
    }
  }
  return tolvkit::TransferInfo{counts[0], counts[1], counts[2], counts[3]};
}

// The statistics column as text; NULL or an empty value both count as empty.
std::string statisticsColumn(const ScopedStmt& stmt, int column) {
  return stmt.isNULL(column) ? std::string() : stmt.getText(column);
}

// A row whose rowid is column 0 and whose crtime, size, stream_id, session_id, offset,
// statistics, mtime and mtime_nsec follow from column `first` on. The block is read from
// `blockColumn`, or computed from the size when the table has no such column (-1).
FileInfo readFileRow(const ScopedStmt& stmt, int first, tolvkit::Path path, int blockColumn) {
  FileInfo info;
  // The rowid becomes the id, which readPage uses to move its cursor.
  info.id = static_cast<uint64_t>(stmt.getInt64(0));
  info.path = std::move(path);
  info.crtime = stmt.getInt64(first);
  info.size = static_cast<uint64_t>(stmt.getInt64(first + 1));
  info.streamId = static_cast<uint8_t>(stmt.getInt(first + 2));
  info.sessionId = stmt.getInt64(first + 3);
  info.offset = stmt.getInt64(first + 4);
  // Throws on malformed statistics, so one bad row fails the whole lookup or page that contains
  // it.
  info.statistics = parseStatistics(statisticsColumn(stmt, first + 5));
  info.mtime.tv_sec = static_cast<time_t>(stmt.getInt64(first + 6));
  info.mtime.tv_nsec = stmt.getInt(first + 7);
  info.block = blockColumn >= 0 ? static_cast<uint64_t>(stmt.getInt64(blockColumn)) : blocksOf(info.size);
  return info;
}

// The columns of a get statement: rowid, crtime, size, stream_id, session_id, offset,
// statistics, mtime, mtime_nsec[, block].
FileInfo readLookupRow(const ScopedStmt& stmt, const tolvkit::Path& path, bool hasBlock) {
  // With `first` = 1 the shared columns take positions 1 to 8, which leaves 9 for the block.
  return readFileRow(stmt, 1, path, hasBlock ? 9 : -1);
}

// The columns of "SELECT rowid, *": rowid, path, crtime, size, stream_id, session_id,
// offset, statistics, mtime, mtime_nsec, src[, block].
FileInfo readListRow(const ScopedStmt& stmt, bool hasBlock) {
  // SQLite lets a TEXT PRIMARY KEY hold NULL. Both NULL and empty text have zero bytes, so this
  // one test refuses both before the text is fetched.
  if (sqlite3_column_bytes(stmt.get(), 1) <= 0) TOLV_THROW(dex::DedupException, "invalid path column");
  // With `first` = 2 the shared columns end at position 9; src at 10 is skipped and the block is
  // at 11.
  return readFileRow(stmt, 2, tolvkit::Path(stmt.getText(1)), hasBlock ? 11 : -1);
}

// Call it straight after the failing step: SQLite keeps its last error text per connection, and
// another call on the same connection can replace it.
[[noreturn]] void throwStepFailure(const tolvkit::ScopedDb& db, int rc, const char* what) {
  TOLV_THROW_DB(rc, "failed to %s, db[%s][%s]", what, mapdb::dbPath(db).c_str(), mapdb::errmsg(db));
}

// A COUNT without GROUP BY yields exactly one row even for an empty table, so any result but
// SQLITE_ROW is a failure.
int64_t countOf(const tolvkit::ScopedDb& db, const char* what) {
  ScopedStmt stmt(db, "SELECT COUNT(*) from file_map;");
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) throwStepFailure(db, rc, what);
  return stmt.getInt64(0);
}

// One row by path through a kept lookup statement (either variant's column list).
FileInfo lookup(const tolvkit::ScopedDb& db, mapdb::KeptStmt& kept, const tolvkit::Path& path, bool hasBlock) {
  if (path.posix_str().empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "Error: empty path");
  ScopedStmt& stmt = kept.fresh(db);
  // Resets the statement on the throwing ways out as well, so that a failed lookup does not leave
  // it in the middle of a run for the next caller.
  mapdb::ResetOnExit reset(stmt);
  stmt.bindText(1, path.posix_str());
  const int rc = sqlite3_step(stmt.get());
  // The path is the primary key, so one step settles it: no row at once means no record, which
  // gets its own exception type apart from database errors.
  if (rc == SQLITE_DONE) {
    TOLV_THROW(tolvkit::exception::SqlNoRec, "Error: path[%s] not exists, db[%s]", path.posix_str().c_str(),
               mapdb::dbPath(db).c_str());
  }
  if (rc != SQLITE_ROW) {
    TOLV_THROW_DB(rc, "failed to step[%s][%s]", mapdb::dbPath(db).c_str(), mapdb::errmsg(db));
  }
  // The row is copied out before `reset` is destroyed, while its column values are still valid.
  return readLookupRow(stmt, path, hasBlock);
}

// The directory as a path prefix: its text and one "/" (not doubled after a trailing one).
std::string dirPrefix(const tolvkit::Path& dir) {
  std::string prefix = dir.posix_str();
  // The slash ends the last path component: "/a" becomes "/a/", which matches "/a/x" but neither
  // "/ab/x" nor "/a" itself. An empty directory becomes "/".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

}  // namespace

tolvkit::Path getFileMapPath(const tolvkit::Path& dir) { return tolvkit::Path(dir).join("file_map.db"); }

// ---------------------------------------------------------------------------------------
// FileMapCompatibleWrite

struct FileMapCompatibleWrite::Impl {
  Impl(const tolvkit::Path& path, bool readOnly) : db(mapdb::open(path, readOnly)) {}

  // Steps a write statement once; anything but SQLITE_DONE is the mapped failure.
  void stepWrite(ScopedStmt& stmt, const char* action, const tolvkit::Path& path) {
    const int rc = sqlite3_step(stmt.get());
    // A DELETE that matches no row also ends in SQLITE_DONE, so removing an absent path is not an
    // error.
    if (rc != SQLITE_DONE) {
      TOLV_THROW_DB(rc, "failed to %s path[%s], db[%s][%s]", action, path.posix_str().c_str(),
                    mapdb::dbPath(*db).c_str(), mapdb::errmsg(*db));
    }
  }

  std::unique_ptr<tolvkit::ScopedDb> db;  // first, so that it closes after the statements
  // Covers the kept statements as well as the connection: the fresh, bind, step and reset of one
  // call must not mix with those of another thread. FileMapWrite takes this same mutex for its own
  // statements.
  std::mutex mutex;
  mapdb::KeptStmt removeStmt{REMOVE_SQL};
  mapdb::KeptStmt removeAddressStmt{REMOVE_ADDRESS_SQL};
  mapdb::KeptStmt markStmt{MARK_SQL};
  mapdb::KeptStmt markAddressStmt{MARK_ADDRESS_SQL};
};

FileMapCompatibleWrite::FileMapCompatibleWrite(const tolvkit::Path& path, bool readOnly)
    : impl_(std::make_unique<Impl>(path, readOnly)) {}

// Defaulted here because destroying the unique_ptr needs the complete Impl, which is defined in
// this source file.
FileMapCompatibleWrite::~FileMapCompatibleWrite() = default;

// Leaves the address NULL, so a merge deletes the path from its destination but
// getCompPunchHoleList does not return it.
void FileMapCompatibleWrite::markDeleted(const tolvkit::Path& path) {
  if (path.posix_str().empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid arguments[%s]", "");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt& stmt = impl_->markStmt.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindText(1, path.posix_str());
  impl_->stepWrite(stmt, "insert", path);
}

// Also records the address, for getCompPunchHoleList. Both overloads share one table keyed by
// path, so marking a path a second time fails whichever of them came first.
void FileMapCompatibleWrite::markDeleted(const tolvkit::Path& path, uint8_t streamId, uint64_t sessionId,
                                         uint64_t offset) {
  if (path.posix_str().empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid arguments[%s]", "");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt& stmt = impl_->markAddressStmt.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindText(1, path.posix_str());
  stmt.bindInt(2, streamId);
  // SQLite integers are signed 64-bit; the cast fits the unsigned value to that type.
  stmt.bindInt64(3, static_cast<long long>(sessionId));
  stmt.bindInt64(4, static_cast<long long>(offset));
  impl_->stepWrite(stmt, "insert", path);
}

// Deletes from file_map alone and puts nothing on the delete list, so a later merge does not carry
// this removal over.
void FileMapCompatibleWrite::remove(const tolvkit::Path& path) {
  if (path.posix_str().empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid arguments[%s]", "");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt& stmt = impl_->removeStmt.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindText(1, path.posix_str());
  impl_->stepWrite(stmt, "remove", path);
}

// The address is not a unique key, so one call may delete several rows, or none without an error.
void FileMapCompatibleWrite::removeByCompositionAddress(const CompAddress& address) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt& stmt = impl_->removeAddressStmt.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindInt(1, address.streamId);
  stmt.bindInt64(2, static_cast<long long>(address.sessionId));
  stmt.bindInt64(3, static_cast<long long>(address.offset));
  const int rc = sqlite3_step(stmt.get());
  // Not done through stepWrite, since its message names a path and here there is just the address
  // to report.
  if (rc != SQLITE_DONE) {
    TOLV_THROW_DB(rc, "failed to remove file map record with composition address[%hhu][%llu][%llu], db[%s][%s]",
                  address.streamId, static_cast<unsigned long long>(address.sessionId),
                  static_cast<unsigned long long>(address.offset), mapdb::dbPath(*impl_->db).c_str(),
                  mapdb::errmsg(*impl_->db));
  }
}

// Returns the delete-list entries that were marked with an address. The query has no ORDER BY, so
// callers should not rely on the order of the list.
std::vector<UnlinkInfo> FileMapCompatibleWrite::getCompPunchHoleList() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt stmt(*impl_->db,
                  "SELECT path, stream_id, session_id, offset from file_map_delete_list WHERE offset IS NOT NULL;");
  std::vector<UnlinkInfo> list;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (sqlite3_column_bytes(stmt.get(), 0) <= 0) TOLV_THROW(dex::DedupException, "invalid path column");
    UnlinkInfo info;
    info.path = tolvkit::Path(stmt.getText(0));
    info.streamId = static_cast<uint8_t>(stmt.getInt(1));
    info.sessionId = stmt.getInt64(2);
    info.offset = stmt.getInt64(3);
    list.push_back(std::move(info));
  }
  // The loop also ends on an error; without this check a failed read would pass for a shorter
  // list.
  if (rc != SQLITE_DONE) throwStepFailure(*impl_->db, rc, "getCompDelList()");
  return list;
}

// Holds the mutex for the whole check, so other calls on this object wait until it is done.
void FileMapCompatibleWrite::fullCheck() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  mapdb::check(*impl_->db, true);
}

void FileMapCompatibleWrite::quickCheck() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  mapdb::check(*impl_->db, false);
}

// ---------------------------------------------------------------------------------------
// FileMapWrite

struct FileMapWrite::WriteImpl {
  // Both statements name the block column, so insert and get need a table that has it, while the
  // statements of the base class run on either variant.
  mapdb::KeptStmt getStmt{GET_SQL};
  mapdb::KeptStmt insertStmt{INSERT_SQL};
};

// Nothing here says IF NOT EXISTS, so a second call on the same file fails.
void FileMapWrite::createTable(const tolvkit::Path& path) { mapdb::create(path, CREATE_FILE_MAP, CREATE_DELETE_LIST); }

FileMapWrite::FileMapWrite(const tolvkit::Path& path, bool readOnly)
    : FileMapCompatibleWrite(path, readOnly), writeImpl_(std::make_unique<WriteImpl>()) {}

// Its own statements go first, while the base still holds the connection.
FileMapWrite::~FileMapWrite() = default;

void FileMapWrite::insert(const tolvkit::Path& path, int64_t crtime, const struct timespec& mtime, uint64_t size,
                          uint8_t streamId, uint64_t sessionId, uint64_t offset,
                          const tolvkit::TransferInfo& statistics, const tolvkit::Path& src, uint64_t block) {
  // A crtime of 0 is accepted and a negative one refused; mtime is stored without such a check.
  if (path.posix_str().empty() || crtime < 0) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid arguments[%s][%lld]", path.posix_str().c_str(),
               static_cast<long long>(crtime));
  }
  // Built before the lock is taken, so the conversion does not hold up other threads.
  const std::string text = statisticsText(statistics);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt& stmt = writeImpl_->insertStmt.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindText(1, path.posix_str());
  stmt.bindInt64(2, crtime);
  stmt.bindInt64(3, static_cast<long long>(size));
  stmt.bindInt(4, streamId);
  stmt.bindInt64(5, static_cast<long long>(sessionId));
  stmt.bindInt64(6, static_cast<long long>(offset));
  stmt.bindText(7, text);
  // An empty src is stored here as empty text, not NULL; mergeFileMap turns it into NULL on the
  // way to the destination.
  stmt.bindText(8, src.posix_str());
  stmt.bindInt64(9, static_cast<long long>(mtime.tv_sec));
  stmt.bindInt(10, static_cast<int>(mtime.tv_nsec));
  // Stored as the caller gave it, with no check against the size.
  stmt.bindInt64(11, static_cast<long long>(block));
  impl_->stepWrite(stmt, "insert", path);
}

FileInfo FileMapWrite::get(const tolvkit::Path& path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return lookup(*impl_->db, writeImpl_->getStmt, path, true);
}

// ---------------------------------------------------------------------------------------
// FileMapRead

struct FileMapRead::Impl {
  // The members are initialised in the order of their declaration, and this depends on it:
  // `column` queries `db`, and `getStmt` picks its SQL by `column`. Moving a declaration would
  // read a member before it is set.
  Impl(const tolvkit::Path& path, bool readOnly)
      : db(mapdb::open(path, readOnly)),
        column{db->getColumn("file_map").count("block") != 0},
        getStmt(column.hasBlock ? GET_SQL : GET_OLD_SQL) {}

  // Steps a listing statement to its end, moving the cursor past the last row.
  std::vector<FileInfo> readPage(ScopedStmt& stmt, uint64_t& cursor) {
    std::vector<FileInfo> page;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      page.push_back(readListRow(stmt, column.hasBlock));
      cursor = page.back().id;
    }
    if (rc != SQLITE_DONE) throwStepFailure(*db, rc, "select");
    // Makes the inclusive lower bound skip the row just returned: after ids 1 to 1024 the cursor
    // is 1025. An empty page also adds one, so the end shows in the empty page and not in the
    // cursor.
    ++cursor;
    return page;
  }

  std::unique_ptr<tolvkit::ScopedDb> db;  // first, so that it closes after the statements
  Column column;
  std::mutex mutex;
  mapdb::KeptStmt getStmt;
  mapdb::KeptStmt listAllStmt{LIST_ALL_SQL};
  mapdb::KeptStmt listDirStmt{LIST_DIR_SQL};
  mapdb::KeptStmt countSessionStmt{COUNT_SESSION_SQL};
};

FileMapRead::FileMapRead(const tolvkit::Path& path, bool readOnly) : impl_(std::make_unique<Impl>(path, readOnly)) {}

FileMapRead::~FileMapRead() = default;

const FileMapRead::Column& FileMapRead::getColumn() const { return impl_->column; }

FileInfo FileMapRead::get(const tolvkit::Path& path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return lookup(*impl_->db, impl_->getStmt, path, impl_->column.hasBlock);
}

// `cursor` goes in as the lowest rowid wanted and comes out as the start of the next page; begin
// with 0 and repeat until the page is empty.
std::vector<FileInfo> FileMapRead::listAll(uint64_t limit, uint64_t& cursor) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt& stmt = impl_->listAllStmt.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindInt64(1, static_cast<long long>(cursor));
  stmt.bindInt64(2, static_cast<long long>(limit));
  return impl_->readPage(stmt, cursor);
}

// Pages like listAll but keeps paths below `dir` at any depth. The prefix test cannot use the path
// index, so rows are scanned from the cursor on until `limit` matches are found.
std::vector<FileInfo> FileMapRead::listDirAll(const tolvkit::Path& dir, uint64_t limit, uint64_t& cursor) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt& stmt = impl_->listDirStmt.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindInt64(1, static_cast<long long>(cursor));
  stmt.bindInt64(2, static_cast<long long>(limit));
  stmt.bindText(3, dirPrefix(dir));
  return impl_->readPage(stmt, cursor);
}

// The empty path stands for no directory filter.
FileMapRead::const_iterator FileMapRead::listAllBegin() { return const_iterator(*this, tolvkit::Path()); }

int64_t FileMapRead::getCount() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return countOf(*impl_->db, "getCount");
}

bool FileMapRead::hasRecordMatchStreamSession(uint8_t streamId, uint64_t sessionId) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ScopedStmt& stmt = impl_->countSessionStmt.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindInt(1, streamId);
  stmt.bindInt64(2, static_cast<long long>(sessionId));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) throwStepFailure(*impl_->db, rc, "step");
  return stmt.getInt64(0) > 0;
}

void FileMapRead::fullCheck() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  mapdb::check(*impl_->db, true);
}

// Loads the first page at once, so that isEnd() is meaningful straight after construction. The
// iterator keeps a pointer to the reader, which therefore has to outlive it.
FileMapRead::const_iterator::const_iterator(FileMapRead& reader, const tolvkit::Path& dir)
    : reader_(&reader), dir_(dir) {
  readPage();
}

// Stepping past the end does nothing. The end is known when a fetched page comes back empty, so
// 2049 rows take four reads: 1024, 1024, 1 and 0.
FileMapRead::const_iterator& FileMapRead::const_iterator::operator++() {
  if (isEnd()) return *this;
  if (++pos_ >= page_.size()) readPage();
  return *this;
}

// Replaces page_, which ends any reference into the rows of the previous page. The reader's lock
// is held per page and not for the whole walk, so changes made between pages can show up.
void FileMapRead::const_iterator::readPage() {
  page_ =
      dir_.posix_str().empty() ? reader_->listAll(PAGE_SIZE, cursor_) : reader_->listDirAll(dir_, PAGE_SIZE, cursor_);
  pos_ = 0;
}

// ---------------------------------------------------------------------------------------
// Merge

void mergeFileMap(const tolvkit::Path& src, const tolvkit::Path& dst) {
  const std::unique_ptr<tolvkit::ScopedDb> from = mapdb::open(src, true);
  const std::unique_ptr<tolvkit::ScopedDb> to = mapdb::open(dst, false);
  // IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
  // through. If anything below throws, the transaction is left without a commit and the
  // destination keeps its old content.
  tolvkit::ScopedTransaction transaction(*to, tolvkit::IMMEDIATE);
  {
    // Deletions first, so that a path the write area deleted and wrote again survives.
    ScopedStmt select(*from, MERGE_DELETE_SELECT);
    ScopedStmt remove(*to, MERGE_DELETE);
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(remove.get());
      remove.bindText(1, select.getText(0));
      const int step = sqlite3_step(remove.get());
      if (step != SQLITE_DONE) {
        TOLV_THROW_DB(step, "failed to exec[%s], db[%s][%s]", MERGE_DELETE, mapdb::dbPath(*to).c_str(),
                      mapdb::errmsg(*to));
      }
    }
    if (rc != SQLITE_DONE) {
      TOLV_THROW_DB(rc, "failed to read[%s][%s]", mapdb::dbPath(*from).c_str(), mapdb::errmsg(*from));
    }
  }
  {
    // The destination decides the variant. If it lacks the block column, the counts are dropped;
    // if it has one and the source does not, preparing the select fails and the merge is undone.
    const bool withBlock = to->getColumn("file_map").count("block") != 0;
    ScopedStmt select(*from, withBlock ? MERGE_SELECT : MERGE_SELECT_OLD);
    ScopedStmt insert(*to, withBlock ? MERGE_INSERT : MERGE_INSERT_OLD);
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      sqlite3_reset(insert.get());
      insert.bindText(1, select.getText(0));
      insert.bindInt64(2, select.getInt64(1));
      insert.bindInt64(3, select.getInt64(2));
      insert.bindInt(4, select.getInt(3));
      insert.bindInt64(5, select.getInt64(4));
      insert.bindInt64(6, select.getInt64(5));
      insert.bindText(7, select.getText(6));
      insert.bindInt64(8, select.getInt64(7));
      insert.bindInt(9, select.getInt(8));
      const std::string source = select.getText(9);
      // Rows written with an empty src reach the destination with NULL there.
      if (source.empty()) {
        sqlite3_bind_null(insert.get(), 10);
      } else {
        insert.bindText(10, source);
      }
      // The statement for the old variant has no parameter 11.
      if (withBlock) insert.bindInt64(11, select.getInt64(10));
      const int step = sqlite3_step(insert.get());
      if (step != SQLITE_DONE) {
        TOLV_THROW_DB(step, "failed to insert, db[%s][%s]", mapdb::dbPath(*to).c_str(), mapdb::errmsg(*to));
      }
    }
    if (rc != SQLITE_DONE) {
      TOLV_THROW_DB(rc, "failed to read[%s][%s]", mapdb::dbPath(*from).c_str(), mapdb::errmsg(*from));
    }
  }
  // Reached only after both passes have succeeded. The source was opened read-only, so its delete
  // list stays as it was, and the destination's own list is not touched.
  transaction.commit();
}

}  // namespace DedupEngine
