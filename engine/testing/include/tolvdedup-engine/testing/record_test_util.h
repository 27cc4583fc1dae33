// Shared by the record-file tests: file kinds on the record-file families, raw file
// access, the captured log and this folder's golden fixtures.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/index_var_record.h>
#include <tolvdedup-engine/util/var_record.h>

#include <tolvdedup-engine/testing/golden_file.h>
#include <tolvdedup-engine/testing/repo_test_util.h>
#include <tolvkit/testing/scoped_resource_test_support.h>

namespace DedupEngine::testing {

// Gives record-file tests small concrete headers over the engine's record-header families, plus
// helpers that measure, damage and extend the files on disk. Each header class passes its own
// magic to its base, either with no file for a fresh header or with an open descriptor to load one
// in read mode. The read functions wrap the descriptor form and return base pointers. The magics
// are exactly four bytes with no terminating zero, so they must not be used as C strings.
inline constexpr char kListMagic[4] = {'d', 'e', 'B', 't'};
inline constexpr char kMetaMagic[4] = {'t', 'M', 'e', 'T'};
inline constexpr char kVarMagic[4] = {'t', 'V', 'a', 'R'};
inline constexpr char kIdxMagic[4] = {'t', 'I', 'd', 'X'};

// A 64-bit-count list of 8-byte records.
class ListHeader : public RecordN64Header {
 public:
  ListHeader() : RecordN64Header(kListMagic, 0, 0) {}
  explicit ListHeader(tolvkit::ScopedFd& fd) : RecordN64Header(fd, kListMagic, DefaultVersion(), OpenAction::Read) {}
  // The header at the start of an in-memory image.
  explicit ListHeader(const std::string& image)
      : RecordN64Header(image.data(), tolvkit::Path("memory"), kListMagic, DefaultVersion(), OpenAction::Read) {}
  uint32_t getRecordLength() const override { return 8; }
};

// 8-byte records behind a 64-byte metadata area.
class MetaListHeader : public RecordHeader {
 public:
  MetaListHeader() : RecordHeader(kMetaMagic, 0, 0) {}
  explicit MetaListHeader(tolvkit::ScopedFd& fd) : RecordHeader(fd, kMetaMagic, DefaultVersion(), OpenAction::Read) {}
  uint32_t getRecordLength() const override { return 8; }
  // Moves the first record to byte 128, leaving room for the metadata area ahead of it.
  uint64_t getRecordStartOffset() const override { return 128; }
};

// Sets no record length, unlike the two list headers above; that is left to the base class.
class VarHeader : public VarRecordHeader {
 public:
  VarHeader() : VarRecordHeader(kVarMagic, 0, 0) {}
  explicit VarHeader(tolvkit::ScopedFd& fd) : VarRecordHeader(fd, kVarMagic, DefaultVersion(), OpenAction::Read) {}
};

class IdxHeader : public IndexVarRecordHeader {
 public:
  IdxHeader() : IndexVarRecordHeader(kIdxMagic, 0, 0) {}
  explicit IdxHeader(tolvkit::ScopedFd& fd) : IndexVarRecordHeader(fd, kIdxMagic, DefaultVersion(), OpenAction::Read) {}
};

inline std::unique_ptr<RecordHeader> readListHeader(tolvkit::ScopedFd& fd) { return std::make_unique<ListHeader>(fd); }
inline std::unique_ptr<VarRecordHeader> readVarHeader(tolvkit::ScopedFd& fd) { return std::make_unique<VarHeader>(fd); }
inline std::unique_ptr<IndexVarRecordHeader> readIdxHeader(tolvkit::ScopedFd& fd) {
  return std::make_unique<IdxHeader>(fd);
}

inline uint64_t fileSize(const std::string& path) {
  struct stat st {};
  // A failed stat gives 0, so a missing file and an empty one look the same to the caller.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Overwrites bytes in place.
inline void patchFile(const std::string& path, uint64_t offset, const std::string& bytes) {
  // Opening for both in and out keeps the existing content, where out alone would truncate it. The
  // file must already exist.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  // Four bytes at offset 8 replace bytes 8 to 11 and leave the rest alone.
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void appendFile(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are handed to the
  // system before returning. Append mode creates a missing file, unlike patchFile.
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

inline std::string utilGolden(const std::string& name) { return readModuleGolden("util", name); }

}  // namespace DedupEngine::testing
