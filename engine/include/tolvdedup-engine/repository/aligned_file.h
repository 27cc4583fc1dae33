// Per-bucket runs of fixed-size records of one bucket group, located by a table of
// 1024 slot descriptors (one per bucket of the group) that the owner maps from the
// group's bucket information file; the data goes through an AlignedIO back end.
//
// Slot descriptor, 8 bytes big-endian: u32 (data offset / 4096) << 15 | record count
// (count below 0x8000, offset 4096-aligned and at most 0x1FFFF000), then u32 CRC-32
// of the slot's data (0 when the file keeps no per-slot CRC). All-zero first word =
// empty slot. A slot's data starts where the nearest lower non-empty slot's data
// ends, rounded up to 4096 (or at the data start), and its last block is zero-padded.
//
// Block CRCs: CRC-32 of each 4096-byte block of a slot's data (the last one over the
// remainder); the owner keeps them and hands them back for partial reads.
//
// One owner, one thread at a time. A failed write leaves the descriptor unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <tolvkit/scoped_resource/scoped_mmap.h>

#include <tolvdedup-engine/repository/aligned_io.h>

namespace DedupEngine {

class AlignedFile {
 public:
  static constexpr uint32_t SLOT_NUM = 1024;
  static constexpr size_t TABLE_SIZE = SLOT_NUM * 8;
  static constexpr uint32_t BLOCK_SIZE = 4096;
  static constexpr uint32_t MAX_OFFSET = 0x1FFFF000;
  static constexpr uint32_t MAX_RECORDS = 0x7FFF;

  struct Meta {
    uint8_t raw[8];

    bool empty() const;
    uint32_t offset() const;
    uint16_t count() const;
    uint32_t crc() const;
    // InvalidArgument "offset[%u], num[%u]" for a count with bit 15 set or a bad offset.
    void set(uint32_t offset, uint32_t count, uint32_t crc);
    void clear();
  };

  // (records, their count).
  using Records = std::pair<std::unique_ptr<char[]>, uint16_t>;
  // (first record, record count).
  using Range = std::pair<uint16_t, uint16_t>;

  // `table` maps the 8192-byte slot table (read-only for readers).
  AlignedFile(uint64_t recordSize, bool crc, tolvkit::ScopedMmap&& table, std::unique_ptr<AlignedIO>&& io,
              uint32_t dataStart);
  AlignedFile(AlignedFile&&) noexcept = default;

  // The whole slot. DataNotExist "Missing[%s][%u]" for an empty one; with per-slot CRCs
  // DataCorrupt "Wrong chunk hash crc[%s][%u]" on a mismatch.
  Records read(uint32_t index, bool committed);
  // Selected records of one slot, in range order, each block read verified against
  // `blockCrcs`. InvalidArgument "Invalid read range" for an empty range or one that
  // starts before the previous one ends.
  Records readAdv(uint32_t index, const std::vector<Range>& ranges, const std::vector<uint32_t>& blockCrcs,
                  bool committed);
  // Blocks [first, end) of one slot. InvalidArgument "Invalid block position" /
  // "Invalid block range"; DataCorrupt "Too few block crc[%zu][%u][%s]" when
  // `blockCrcs` does not cover the blocks, "Record[%u], blkIdx[%u], path[%s]" on a
  // mismatch.
  std::unique_ptr<char[]> _readBlock(uint32_t index, std::pair<uint16_t, uint16_t> blocks,
                                     const std::vector<uint32_t>& blockCrcs, bool committed);

  // Fills the empty slot `index` at findLastOffset(index); DedupException "Try to
  // append at a dirty slot[%u], [%s]". Returns the count.
  uint16_t append(uint32_t index, const char* buffer, uint16_t count, bool fresh);
  // The same; returns the block CRCs of the written data.
  std::vector<uint32_t> appendAdv(uint32_t index, const char* buffer, uint16_t count, bool fresh);
  // Rewrites a non-empty slot in place; DedupException "failed to replace[%u], [%s]"
  // for an empty slot with a non-zero count (an empty slot and count 0 stay empty).
  void recoverReplace(uint32_t index, const char* buffer, uint16_t count);
  std::vector<uint32_t> recoverReplaceAdv(uint32_t index, const char* buffer, uint16_t count);
  // Empties slots first..1023.
  void rollback(uint32_t first);
  // Syncs the back end's open file and hands it over with the CRC-32 of the slot table;
  // afterwards anything needing the back end raises DedupException "Invalid workflow,
  // empty IO".
  std::pair<uint32_t, std::unique_ptr<AlignedIO>> flush();

  // Where a slot at `index` would start.
  uint32_t findLastOffset(uint32_t index) const;
  static uint32_t findLastOffset(const void* table, uint32_t index, uint64_t recordSize, uint32_t dataStart);
  // Any non-empty slot in [first, end) of a mapped table.
  static bool isOccupied(const void* table, uint32_t first, uint32_t end);
  static void rollback(void* table, uint32_t first);
  static const Meta& meta(const void* table, uint32_t index);
  static Meta& meta(void* table, uint32_t index);
  // InvalidArgument "index out of range[%u]" above 1023.
  static void check_group_idx(uint32_t index);
  static std::vector<uint32_t> cal_block_crc(const char* buffer, size_t length);

  Meta& _meta(uint32_t index);
  const Meta& _cmeta(uint32_t index) const;
  AlignedIO& _io() const;
  const void* table() const { return table_.cget(); }
  uint64_t recordSize() const { return recordSize_; }

 private:
  uint32_t _write(uint32_t offset, const char* buffer, uint32_t count, bool fresh);

  uint64_t recordSize_;
  bool crc_;
  tolvkit::ScopedMmap table_;
  std::unique_ptr<AlignedIO> io_;
  uint32_t dataStart_;
};

}  // namespace DedupEngine
