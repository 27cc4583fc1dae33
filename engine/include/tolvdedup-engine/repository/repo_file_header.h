// The header family of the repository's own small files (repo_state, repo_info,
// repo_size, move_file) and their version classes.
//
// Every one begins with the common 64-byte IndexHeader and keeps the big-endian
// CRC-32 (from 0) of its body, all bytes after the header, at bytes 8..11; the
// JSON-bodied files keep the body length as a u64 at 12..19.
#pragma once

#include <cstdint>

#include <tolvdedup-engine/util/index_header.h>

namespace DedupEngine {

inline constexpr char REPO_STATE_MAGIC[4] = {'r', 'S', 't', 'a'};
inline constexpr char REPO_INFO_MAGIC[4] = {'r', 'E', 'p', 'O'};
inline constexpr char REPO_SIZE_MAGIC[4] = {'s', 'I', 'z', 'e'};
inline constexpr char REPO_MOVEFILE_MAGIC[4] = {'m', 'O', 'v', 'e'};

class RepoFileHeader : public IndexHeader {
 public:
  using IndexHeader::IndexHeader;

  uint32_t getDataCrc() const;
  void setDataCrc(uint32_t crc);
  // `crc` is the CRC the caller computed over the body it read; a difference raises
  // DataCorrupt "invalid composition record head CRC[computed]".
  void checkCrc(uint32_t crc) const;
};

class RepoJsonFileHeader : public RepoFileHeader {
 public:
  using RepoFileHeader::RepoFileHeader;

  uint64_t dataSize() const;
  void setDataSize(uint64_t size);
};

// repo_state: major 1; minor 0 for major 0 and 2 for major 1; DedupException
// "Invalid workflow" for a higher major.
inline constexpr uint16_t VER_REPO_MINOR[2] = {0, 2};
class RepoVersion : public IndexVersion {
 public:
  uint16_t _codeMajor() const override { return 1; }
  uint16_t _codeMinor(uint16_t major) const override;
};

// repo_info: 0.1; DedupException "invalid version: major[..], minor[..]" for another major.
class RepoInfoVersion : public IndexVersion {
 public:
  static constexpr uint16_t MINOR = 1;
  uint16_t _codeMajor() const override { return 0; }
  uint16_t _codeMinor(uint16_t major) const override;
};

// repo_size: 0.3 (minor 3 for every major).
class RepoSizeVersion : public IndexVersion {
 public:
  uint16_t _codeMajor() const override { return 0; }
  uint16_t _codeMinor(uint16_t) const override { return 3; }
};

}  // namespace DedupEngine
