// The metadata of one bucket group: its bucket information file ".inf" and the two
// aligned files over it (bucket_meta_path.h, aligned_file.h).
//
// ".inf" layout (big-endian):
//   0      64        MetaHeader "GMet" 0.0
//   4096   8192      slot table of the information records (record 4096 bytes, no slot CRC)
//   12288  8192      slot table of the fingerprints (record 32 bytes, slot CRC kept; the
//                    data lives in the group's ".fgp" sub-files)
//   20480  1024x4096 information records
// A new file is preallocated to 4214784 bytes.
//
// MetaHeader fields: u32 CRC-32 of the information slot table at 8, of the fingerprint
// slot table at 12; the same two of the last committed state at 16 and 20.
//
// Information record (4096 bytes): InfoHeader "biNF" (1.0; 0.x records lack the
// sequence id) with u32 mode at 8, u64 session id at 12, u16 sampled count n at 20,
// u32 CRC-32 of the stored sampled indexes at 22, u16 block-CRC count m at 26, u64
// sequence id at 28; then n u16 sampled chunk indexes (strictly ascending) from 64,
// m u32 fingerprint block CRCs after them, zeros to the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <tolvkit/scoped_resource/scoped_mmap.h>

#include <tolvdedup-engine/repository/aligned_file.h>
#include <tolvdedup-engine/repository/bucket_meta_path.h>
#include <tolvdedup-engine/util/fingerprint.h>
#include <tolvdedup-engine/util/index_header.h>

namespace DedupEngine {

inline constexpr uint32_t BUCKET_INFO_SIZE = 4096;
inline constexpr uint32_t INFO_TABLE_OFFSET = 4096;
inline constexpr uint32_t FINGERPRINT_TABLE_OFFSET = 12288;
inline constexpr uint32_t INFO_DATA_OFFSET = 20480;
inline constexpr uint64_t BUCKET_INFO_FILE_SIZE = 0x405000;
inline constexpr size_t MAX_SAMPLED_INDEXES = 1024;

class MetaHeader : public IndexHeader {
 public:
  MetaHeader();  // "GMet" 0.0, CRCs 0
  // Reads and validates the header at the descriptor's position (DefaultVersion).
  MetaHeader(tolvkit::ScopedFd& fd, OpenAction action);

  uint32_t getInfoCrc() const;
  uint32_t getFingerprintCrc() const;
  uint32_t getCommittedInfoCrc() const;
  uint32_t getCommittedFingerprintCrc() const;
  void setCrc(uint32_t infoCrc, uint32_t fingerprintCrc);
  void setCommittedCrc(uint32_t infoCrc, uint32_t fingerprintCrc);
  // With keepCommitted the current CRCs first become the committed ones.
  void update(uint32_t infoCrc, uint32_t fingerprintCrc, bool keepCommitted);
};

// Information records: code version 1.0.
class InfoVersion : public IndexVersion {
 public:
  uint16_t _codeMajor() const override { return 1; }
  uint16_t _codeMinor(uint16_t) const override { return 0; }
};

class InfoHeader : public IndexHeader {
 public:
  InfoHeader(uint32_t mode, uint64_t sessionId, uint64_t sequenceId, uint16_t sampledCount, uint32_t sampledCrc,
             uint16_t blockCrcCount, uint16_t major, uint16_t minor);
  // Validates the first 64 bytes of `record` under `action`; errors name the record
  // by info_log_str(stream, bucketId).
  InfoHeader(const char* record, uint8_t stream, uint64_t bucketId, OpenAction action);

  uint32_t getMode() const;
  uint64_t getSessionID() const;
  uint16_t getSampledNum() const;
  uint32_t getSampledCrc() const;
  uint16_t getBlockCrcNum() const;
  // DedupException "No seq id in bucket info." for a 0.x record.
  uint64_t getSequenceID() const;
};

// Maps the 8192-byte slot table at `offset` of an open ".inf", shared; a writable map is
// written back to the file when released.
tolvkit::ScopedMmap mapSlotTable(const tolvkit::ScopedFd& fd, uint32_t offset, bool writable);

// Fills the zeroed `record`. DedupException "Not support mode[%u]" (bit 1 set),
// "Invalid sampled number[%zu]" (above 1024), "sampled chunk index out of order,
// bucket[%llu]", "Invalid block crc number[%zu]" (more than the record holds).
void bucket_info_append(uint64_t bucketId, uint32_t mode, uint64_t sessionId, uint64_t sequenceId,
                        std::vector<uint16_t>&& sampled, std::vector<uint32_t>&& blockCrcs,
                        char (&record)[BUCKET_INFO_SIZE], uint16_t major, uint16_t minor);

// What finishing a group yields.
struct BucketMetaFlush {
  uint32_t infoCrc = 0;
  uint32_t fingerprintCrc = 0;
  std::set<GroupSegID> updatedSubfiles;
  std::set<GroupSegID> newSubfiles;
};

// The open metadata of one group: both slot tables mapped and their back ends.
class BucketMeta {
 public:
  BucketMeta(tolvkit::ScopedMmap&& infoSlots, tolvkit::ScopedMmap&& fingerprintSlots, std::unique_ptr<InfoIO>&& infoIO,
             std::unique_ptr<FingerPrintIO>&& fingerprintIO);

  AlignedFile& info() { return info_; }
  AlignedFile& fingerprint() { return fingerprint_; }
  const AlignedFile& info() const { return info_; }
  const AlignedFile& fingerprint() const { return fingerprint_; }

  // Syncs and releases both back ends; the slot-table CRCs and the fingerprint
  // sub-file sets. DedupException "Invalid fingerprint IO".
  BucketMetaFlush flush();

 private:
  AlignedFile info_;
  AlignedFile fingerprint_;
};

}  // namespace DedupEngine
