// Test helper: reads a gzip-compressed tar back with libarchive, apart from the code that wrote it.
// Tests that use it link libarchive.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvi::testing {

struct ArchivedFile {
  std::string name;
  mode_t perm;
  int64_t size;
  std::string content;
};

// Every entry of a gzip-compressed tar; fails the test when the archive does not read to its end.
inline std::vector<ArchivedFile> readArchive(const std::string& path) {
  std::vector<ArchivedFile> files;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    ArchivedFile f{archive_entry_pathname(entry), archive_entry_perm(entry), archive_entry_size(entry), ""};
    char block[4096];
    la_ssize_t got = 0;
    while ((got = archive_read_data(a, block, sizeof(block))) > 0) f.content.append(block, static_cast<size_t>(got));
    EXPECT_EQ(archive_entry_filetype(entry), static_cast<mode_t>(AE_IFREG));
    EXPECT_EQ(archive_entry_mtime(entry), 0);
    files.push_back(f);
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return files;
}

}  // namespace korvi::testing
