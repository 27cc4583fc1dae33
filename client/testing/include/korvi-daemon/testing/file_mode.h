// Test helper: the permission bits of a path itself (links are not followed).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace korvi::testing {

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace korvi::testing
