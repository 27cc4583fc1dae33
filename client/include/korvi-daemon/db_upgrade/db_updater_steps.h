// The chain's steps: DBUpdaterVn moves the system database from release n to n + 1 and leaves the
// log database at release 1. Each acts only on "system_db" and turns a failure into -3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <korvi-daemon/db_upgrade/db_updater_base.h>

class BackupRestoreEvent;
namespace Json {
class Value;
}  // namespace Json

// The desktop app's notification socket, removed on the way to releases 10 and 12.
inline constexpr const char* kUiSocketPath = "/tmp/tolvern-backup-ui.sock";

template <int N>
class DBUpdaterStep : public DBUpdaterBase {
 public:
  using DBUpdaterBase::DBUpdaterBase;
  int GetExpetedSystemVersion() override { return N; }
  int GetExpetedLogVersion() override { return 1; }
  int GetTargetSystemVersion() override { return N + 1; }
  int GetTargetLogVersion() override { return 1; }
};

#define KORVI_DB_UPDATER_STEP(N)                        \
  class DBUpdaterV##N : public DBUpdaterStep<N> {       \
   public:                                              \
    using DBUpdaterStep<N>::DBUpdaterStep;              \
    int UpdateDB(const std::string& database) override; \
    int UpdateSystemDBSchema();                         \
  }

KORVI_DB_UPDATER_STEP(1);
KORVI_DB_UPDATER_STEP(5);
KORVI_DB_UPDATER_STEP(6);
KORVI_DB_UPDATER_STEP(7);
KORVI_DB_UPDATER_STEP(8);
KORVI_DB_UPDATER_STEP(10);
KORVI_DB_UPDATER_STEP(12);
KORVI_DB_UPDATER_STEP(13);
KORVI_DB_UPDATER_STEP(14);
#undef KORVI_DB_UPDATER_STEP

class DBUpdaterV2 : public DBUpdaterStep<2> {
 public:
  using DBUpdaterStep<2>::DBUpdaterStep;
  int UpdateDB(const std::string& database) override;
  int UpdateSystemDBSchema();
  // The release-2 events, one per row in query order: 0 or -1.
  int SelectEvents(std::vector<BackupRestoreEvent>& events);
};

class DBUpdaterV3 : public DBUpdaterStep<3> {
 public:
  using DBUpdaterStep<3>::DBUpdaterStep;
  int UpdateDB(const std::string& database) override;
  int UpdateSystemDBSchema();
  int UpdateConnectionDeviceID();  // 0 or -1
  bool getDeviceIDFromConnection(uint64_t& id);
  bool selectConnectionString(std::string& text);
  bool getConnectionInfo(Json::Value& info);
};

class DBUpdaterV4 : public DBUpdaterStep<4> {
 public:
  using DBUpdaterStep<4>::DBUpdaterStep;
  int UpdateDB(const std::string& database) override;
  int DropHistoryTable();  // 0 or -1
};

// V9 and V11 remove the notification socket before their schema change.
template <int N>
class DBUpdaterSocketStep : public DBUpdaterStep<N> {
 public:
  DBUpdaterSocketStep(const std::string& workingSpace, const std::string& systemDbPath, const std::string& logDbPath,
                      std::string uiSocketPath = kUiSocketPath)
      : DBUpdaterStep<N>(workingSpace, systemDbPath, logDbPath), m_uiSocketPath(std::move(uiSocketPath)) {}
  int UpdateDB(const std::string& database) override;
  int UpdateSystemDBSchema();
  // 0 when the socket file is gone afterwards; -3 when removing it failed.
  int cleanUISocketFile();

 private:
  std::string m_uiSocketPath;
};
template <>
int DBUpdaterSocketStep<9>::UpdateSystemDBSchema();
template <>
int DBUpdaterSocketStep<11>::UpdateSystemDBSchema();
using DBUpdaterV9 = DBUpdaterSocketStep<9>;
using DBUpdaterV11 = DBUpdaterSocketStep<11>;
extern template class DBUpdaterSocketStep<9>;
extern template class DBUpdaterSocketStep<11>;

// Total progress in percent of one stored image map: 90 % from the average volume progress
// (100 without volumes), 10 % from the share of images whose "offset" is the completion marker.
// Entries that are not objects, and volume values that are not numbers, count as absent.
double calculateResumeProgress(const std::string& imageInfoMap);
