// Test fixture of this folder: SystemDB open on a fresh file of a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/system_db/system_db.h>
#include <tolvkit/testing/temp_dir.h>

namespace korvi::testing {

class OpenSystemDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemDB::destroy();
    ASSERT_EQ(SystemDB::initialize(path_), 0);
  }
  void TearDown() override { SystemDB::destroy(); }

  // Opens the file again with a busy time-out short enough for tests of a held write lock.
  void reopenWithShortBusyTimeout() {
    SystemDB::destroy();
    const int previous = SystemDB::setBusyTimeoutForTesting(50);
    ASSERT_EQ(SystemDB::initialize(path_), 0);
    SystemDB::setBusyTimeoutForTesting(previous);
  }

  tolvkit::testing::TempDir dir_;
  std::string path_ = dir_.file("system-db.sqlite");
};

}  // namespace korvi::testing
