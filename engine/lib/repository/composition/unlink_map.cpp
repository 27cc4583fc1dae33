#include <tolvdedup-engine/repository/unlink_map.h>

#include <mutex>

#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/db_error.h>

#include "map_db.h"

namespace DedupEngine {

namespace {

constexpr const char* SCHEMA =
    "CREATE TABLE unlink_map (path TEXT PRIMARY KEY, size INTEGER, stream_id INTEGER, session_id INTEGER, "
    "offset INTEGER); CREATE UNIQUE INDEX comp_key ON unlink_map (stream_id, session_id, offset);";
constexpr const char* UNLINK_INSERT_SQL =
    "INSERT OR IGNORE INTO unlink_map (path, size, stream_id, session_id, offset) VALUES (?1, ?2, ?3, ?4, ?5);";
constexpr const char* HAS_SQL = "SELECT COUNT(*) from unlink_map where path = ?1;";
constexpr const char* SELECT_ORDERED_SQL =
    "SELECT path, stream_id, session_id, offset FROM unlink_map ORDER BY stream_id, session_id, offset;";
constexpr const char* SELECT_SQL = "SELECT path, stream_id, session_id, offset FROM unlink_map;";

}  // namespace

struct UnlinkMap::Impl {
  explicit Impl(const tolvkit::Path& path) : db(mapdb::open(path, false)) {}

  // A single-row aggregate as a 64-bit number; NULL (SUM over no rows) counts as 0.
  int64_t aggregate(const char* sql, const char* what) {
    std::lock_guard<std::mutex> lock(mutex);
    tolvkit::ScopedStmt stmt(*db, sql);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
      TOLV_THROW_DB(rc, "failed to %s, db[%s][%s]", what, mapdb::dbPath(*db).c_str(), mapdb::errmsg(*db));
    }
    return stmt.isNULL(0) ? 0 : stmt.getInt64(0);
  }

  // Declared first so that it closes after every statement below.
  std::unique_ptr<tolvkit::ScopedDb> db;
  std::mutex mutex;
  mapdb::KeptStmt insert{UNLINK_INSERT_SQL};
  mapdb::KeptStmt count{HAS_SQL};
  std::unique_ptr<tolvkit::ScopedStmt> select;
  // SQLite would start the query over when stepped past its end; a finished walk stays finished.
  bool selectDone = false;
};

tolvkit::Path getUnlinkMapPath(const tolvkit::Path& dir) { return tolvkit::Path(dir).join("unlink_map.db"); }

void UnlinkMap::createTable(const tolvkit::Path& path) { mapdb::create(path, SCHEMA); }

UnlinkMap::UnlinkMap(const tolvkit::Path& path) : impl_(std::make_unique<Impl>(path)) {}

UnlinkMap::~UnlinkMap() = default;

void UnlinkMap::add(const tolvkit::Path& path, uint64_t size, uint8_t streamId, uint64_t sessionId, uint64_t offset) {
  if (path.posix_str().empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid empty path");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  tolvkit::ScopedStmt& stmt = impl_->insert.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindText(1, path.posix_str());
  stmt.bindInt64(2, static_cast<long long>(size));
  stmt.bindInt(3, streamId);
  stmt.bindInt64(4, static_cast<long long>(sessionId));
  stmt.bindInt64(5, static_cast<long long>(offset));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) {
    TOLV_THROW_DB(sqlite3_errcode(impl_->db->get()), "failed to insert path[%s], db[%s][%s]", path.posix_str().c_str(),
                  mapdb::dbPath(*impl_->db).c_str(), mapdb::errmsg(*impl_->db));
  }
}

bool UnlinkMap::has(const tolvkit::Path& path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  tolvkit::ScopedStmt& stmt = impl_->count.fresh(*impl_->db);
  mapdb::ResetOnExit reset(stmt);
  stmt.bindText(1, path.posix_str());
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    TOLV_THROW_DB(rc, "failed to step, db[%s][%s]", mapdb::dbPath(*impl_->db).c_str(), mapdb::errmsg(*impl_->db));
  }
  return stmt.getInt64(0) == 1;
}

void UnlinkMap::prepareSelect(bool ordered) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->select) {
    const int rc = sqlite3_reset(impl_->select->get());
    impl_->select.reset();
    // A walk that stopped on an error reports it again here; the new walk starts clean.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
      TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "failed to finalize[%s][%s]",
                 mapdb::dbPath(*impl_->db).c_str(), sqlite3_errstr(rc));
    }
  }
  impl_->select = std::make_unique<tolvkit::ScopedStmt>(*impl_->db, ordered ? SELECT_ORDERED_SQL : SELECT_SQL);
  impl_->selectDone = false;
}

UnlinkInfo UnlinkMap::select() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->select) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "select before prepareSelect()");
  }
  if (impl_->selectDone) return UnlinkInfo{};
  tolvkit::ScopedStmt& stmt = *impl_->select;
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) {
    impl_->selectDone = true;
    return UnlinkInfo{};
  }
  if (rc != SQLITE_ROW) {
    TOLV_THROW_DB(rc, "failed to select, db[%s][%s]", mapdb::dbPath(*impl_->db).c_str(), mapdb::errmsg(*impl_->db));
  }
  if (sqlite3_column_bytes(stmt.get(), 0) <= 0) {
    TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "invalid path column");
  }
  UnlinkInfo info;
  info.path = tolvkit::Path(stmt.getText(0));
  info.streamId = static_cast<uint8_t>(stmt.getInt(1));
  info.sessionId = stmt.getInt64(2);
  info.offset = stmt.getInt64(3);
  return info;
}

int64_t UnlinkMap::getTotalSize() { return impl_->aggregate("SELECT SUM(size) from unlink_map;", "getTotalSize"); }

int64_t UnlinkMap::getCount() { return impl_->aggregate("SELECT COUNT(*) from unlink_map;", "getCount"); }

void UnlinkMap::fullCheck() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  mapdb::check(*impl_->db, true);
}

void UnlinkMap::quickCheck() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  mapdb::check(*impl_->db, false);
}

}  // namespace DedupEngine
