/*
 * Takes the system database through three upgrade steps: two rebuild the resume table and one
 * rewrites the JSON stored with snapshots. UpdateDB ignores other database names, runs
 * UpdateSystemDBSchema and turns a failure into -3. V12 sends one fixed script, while V13 and V14
 * read rows, compute in C++ and write back inside a transaction opened by beginImmediateStep and
 * closed by finishTransaction. V13 reads the columns that V12 creates, so the steps must run in
 * order.
 */
#include <sqlite3.h>

#include <cmath>
#include <cstdint>

#include <json/value.h>
#include <json/writer.h>

#include <korvi-daemon/db_upgrade/db_updater_steps.h>
#include <korvi-daemon/system_db/sqlite_file.h>
#include <korvi-daemon/utility/json_utils.h>
#include "updater_log.h"

namespace {

// Folds a nonzero result into -3, so a caller of UpdateDB sees one failure code and not the -1
// used inside a step.
int resumeStepResult(int work) {
  if (work != 0) {
    UPDATER_LOG_ERROR("Failed to update system db");
    return -3;
  }
  return 0;
}

// Ends the transaction that "BEGIN IMMEDIATE;" opened: commits on success, rolls back otherwise.
int finishTransaction(sqlite3* db, int result) {
  if (result == 0) {
    const int rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      UPDATER_LOG_ERROR("Commit a transation failed (%d: %s)\n", rc, sqlite3_errmsg(db));
      // A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction open, and the
      // connection would then refuse the next BEGIN. The outcome of this rollback is not looked
      // at, since the step already reports -1.
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return -1;
    }
    return 0;
  }
  // A failed rollback is logged but does not replace the result, so the caller still learns the
  // error that led here.
  const int rc = sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) UPDATER_LOG_ERROR("Rollback a transation failed (%d: %s)\n", rc, sqlite3_errmsg(db));
  return result;
}

// BEGIN IMMEDIATE takes the write lock at once, so a database locked by another writer fails here,
// before a row is read. On failure no transaction is open, which is why callers return directly
// and skip finishTransaction.
int beginImmediateStep(sqlite3* db) {
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("Begin immediate a transation failed (%d: %s)\n", rc, sqlite3_errmsg(db));
    return -1;
  }
  return 0;
}

// The marker is one 64-bit pattern in two spellings: -1 and 18446744073709551615. JsonCpp denies
// isInt64 for the second, hence the unsigned test. A missing offset is null and matches neither.
bool isCompleteMarker(const Json::Value& offset) {
  if (offset.isInt64() && offset.asInt64() == -1) return true;
  return offset.isUInt64() && offset.asUInt64() == UINT64_MAX;
}

}  // namespace

// Weighs the mean volume percentage at 90 and the share of images carrying the complete marker at
// 10. The mean runs over the volumes of all images together. With one marked image at 100 and one
// unmarked at 20, the average is 60 and the share 0.5, so the result is 54 + 5 = 59.
double calculateResumeProgress(const std::string& imageInfoMap) {
  const Json::Value root = JsonUtils::FromString(imageInfoMap);
  double images = 0, marked = 0, volumes = 0, sum = 0;
  if (root.isObject()) {
    for (const std::string& name : root.getMemberNames()) {
      const Json::Value& image = root[name];
      if (!image.isObject()) {
        UPDATER_LOG_ERROR("resume image '%s' is not an object, not counted\n", name.c_str());
        continue;
      }
      // The image counts toward the share before its volumes are looked at. An unmarked image
      // without a volume map therefore gives 90 + 0 = 90.
      images += 1;
      if (isCompleteMarker(image["offset"])) marked += 1;
      const Json::Value& progress = image["volume_progress_infos"];
      if (!progress.isObject()) continue;
      for (const std::string& volume : progress.getMemberNames()) {
        const Json::Value& value = progress[volume];
        if (!value.isNumeric()) continue;
        const double percent = value.asDouble();
        // A skipped value stays out of both sum and count: 50 and -1 average to 50, not 24.5.
        if (std::isnan(percent) || percent < 0) continue;
        volumes += 1;
        sum += percent;
      }
    }
  }
  // The fallbacks avoid dividing zero by zero. An empty map, or text that is no JSON object, has
  // no volumes and no images and scores 90 + 10 = 100.
  const double average = volumes >= 1 ? sum / volumes : 100.0;
  const double share = images >= 1 ? std::min(marked / images, 1.0) : 1.0;
  return 90.0 * average / 100.0 + 10.0 * share;
}

int DBUpdaterV12::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return resumeStepResult(UpdateSystemDBSchema());
}

int DBUpdaterV12::UpdateSystemDBSchema() {
  // The old table is renamed first because the new one takes its name, and dropped last, after the
  // copy. From an old row only running_task_id survives; the other columns get fixed starting
  // values.
  if (SQLExecute("BEGIN TRANSACTION;"
                 "ALTER TABLE system_db.resume_info_table RENAME TO resume_info_table_old;"
                 "CREATE TABLE system_db.resume_info_table (keep_resume INTEGER NOT NULL,"
                 " running_task_id INTEGER NOT NULL, delta_size TEXT NOT NULL, transfer_size TEXT NOT NULL,"
                 " image_info_map TEXT NOT NULL);"
                 "INSERT INTO system_db.resume_info_table (keep_resume, running_task_id, delta_size, transfer_size,"
                 " image_info_map) SELECT 0, running_task_id,"
                 " '{\"checkpoint\":0,\"current\":0,\"display\":0,\"resume\":0}',"
                 " '{\"checkpoint\":0,\"current\":0,\"display\":0,\"resume\":0}', '{ }'"
                 " FROM system_db.resume_info_table_old;"
                 "DROP TABLE system_db.resume_info_table_old;"
                 "END TRANSACTION;") != 0) {
    UPDATER_LOG_ERROR("Failed to update system dbschema\n");
    return -1;
  }
  return 0;
}

int DBUpdaterV13::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return resumeStepResult(UpdateSystemDBSchema());
}

// Adds total_progress, which calculateResumeProgress derives from each row's JSON. Plain SQL
// cannot do that here, so the rows pass through C++ one by one.
int DBUpdaterV13::UpdateSystemDBSchema() {
  sqlite3* db = connection();
  if (beginImmediateStep(db) != 0) return -1;
  // Stays at failure until the old table has been dropped, so each earlier exit makes
  // finishTransaction roll back.
  int result = -1;
  if (SQLExecute("ALTER TABLE system_db.resume_info_table RENAME TO resume_info_table_old;"
                 "CREATE TABLE system_db.resume_info_table (keep_resume INTEGER NOT NULL,"
                 " running_task_id INTEGER NOT NULL, delta_size TEXT NOT NULL, transfer_size TEXT NOT NULL,"
                 " total_progress REAL NOT NULL, image_info_map TEXT NOT NULL);") != 0) {
    UPDATER_LOG_ERROR("Failed to update system dbschema\n");
    return finishTransaction(db, result);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db,
                              "SELECT keep_resume, running_task_id, delta_size, transfer_size, image_info_map "
                              "FROM resume_info_table_old",
                              -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("getResumeInfoList: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
  } else {
    bool rowFailed = false;
    // rowFailed is tested first, so no further row is fetched after a failed insert. Otherwise rc
    // holds the reason the loop ended.
    while (!rowFailed && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const int keep = sqlite3_column_int(stmt, 0);
      const uint64_t taskId = sqlite3_column_uint64(stmt, 1);
      const std::string delta = sqlite3_column_string(stmt, 2);
      const std::string transfer = sqlite3_column_string(stmt, 3);
      const std::string map = sqlite3_column_string(stmt, 4);
      // %q doubles single quotes, so an apostrophe in the stored text cannot end the literal. The
      // quoted numbers become INTEGER and REAL through the column types: '59.000000' is stored as
      // 59.0.
      char* sql = sqlite3_mprintf(
          "INSERT INTO resume_info_table (keep_resume, running_task_id,delta_size, transfer_size, total_progress, "
          "image_info_map) VALUES ('%d', '%llu', '%q', '%q', '%lf', '%q');",
          keep, static_cast<unsigned long long>(taskId), delta.c_str(), transfer.c_str(), calculateResumeProgress(map),
          map.c_str());
      if (!sql) {
        UPDATER_LOG_ERROR("insertResumeInfo: sqlite3_mprintf failed (%s)\n", sqlite3_errmsg(db));
        rowFailed = true;
        break;
      }
      const int execRc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
      sqlite3_free(sql);
      if (execRc != SQLITE_OK) {
        UPDATER_LOG_ERROR("insertResumeInfo: sqlite3_exec failed (%d: %s)\n", execRc, sqlite3_errmsg(db));
        rowFailed = true;
      }
    }
    if (!rowFailed) {
      // Anything but SQLITE_DONE means rows may be uncopied, so the old table must not be dropped
      // yet. SQLite also refuses to drop a table that a statement is still reading.
      if (rc != SQLITE_DONE) {
        UPDATER_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
      } else if (SQLExecute("DROP TABLE system_db.resume_info_table_old;") != 0) {
        UPDATER_LOG_ERROR("Failed to update system dbschema\n");
      } else {
        result = 0;
      }
    }
  }
  // Accepts the null statement left by a failed prepare. It comes before finishTransaction, so no
  // half-read SELECT is open when the transaction ends.
  sqlite3_finalize(stmt);
  return finishTransaction(db, result);
}

namespace {

// The compact form snapshot contents are stored in: one line, sorted members, a final line feed.
std::string fastWriterText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

// Sets every image's reference count; false leaves the row as it is (nothing to do, or a shape
// that is not ours, which must not stop the start).
bool markImagesReferenced(int id, Json::Value& content) {
  // The type test must come first: JsonCpp accepts isMember and lookup by name only on objects or
  // null.
  if (!content.isObject() || !content.isMember("device_spec")) return false;
  Json::Value& device = content["device_spec"];
  if (!device.isObject()) {
    UPDATER_LOG_ERROR("snapshot %d: device_spec is not an object, left unchanged\n", id);
    return false;
  }
  if (!device.isMember("images") || !device["images"].isArray()) return false;
  Json::Value& images = device["images"];
  // All images are checked before the first is changed, so a list mixing objects and other values
  // is left whole.
  for (const Json::Value& image : images) {
    if (!image.isObject()) {
      UPDATER_LOG_ERROR("snapshot %d: an image is not an object, left unchanged\n", id);
      return false;
    }
  }
  // An existing count is overwritten and a missing one added. An empty list also returns true, so
  // that row is rewritten in the writer's format.
  for (Json::Value& image : images) image["current_reference_count"] = 999;
  return true;
}

}  // namespace

int DBUpdaterV14::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return resumeStepResult(UpdateSystemDBSchema() < 0 ? -1 : 0);
}

int DBUpdaterV14::UpdateSystemDBSchema() {
  sqlite3* db = connection();
  if (beginImmediateStep(db) != 0) return -1;
  int result = -1;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT id, content FROM system_db.snapshot_table", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("getSnapshotList: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
  } else {
    bool rowFailed = false;
    while (!rowFailed && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const int id = sqlite3_column_int(stmt, 0);
      Json::Value content = JsonUtils::FromString(sqlite3_column_string(stmt, 1));
      // A row of another shape is passed over without counting as a failure, so the other rows are
      // still committed.
      if (!markImagesReferenced(id, content)) continue;
      // The JSON is an argument to %q, so quotes in it are doubled and percent signs stay plain
      // text.
      char* sql = sqlite3_mprintf("UPDATE system_db.snapshot_table SET content = '%q' where id = '%d'",
                                  fastWriterText(content).c_str(), id);
      if (!sql) {
        UPDATER_LOG_ERROR("UpdateSnapshotTable: sqlite3_mprintf failed (%s)\n", sqlite3_errmsg(db));
        rowFailed = true;
        break;
      }
      const int execRc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
      sqlite3_free(sql);
      if (execRc != SQLITE_OK) {
        UPDATER_LOG_ERROR("UpdateSnapshotTable: sqlite3_exec failed (%d: %s)\n", execRc, sqlite3_errmsg(db));
        rowFailed = true;
      }
    }
    if (!rowFailed) {
      if (rc == SQLITE_DONE) {
        result = 0;
      } else {
        UPDATER_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
      }
    }
  }
  sqlite3_finalize(stmt);
  return finishTransaction(db, result);
}
