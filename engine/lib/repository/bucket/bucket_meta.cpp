/*
 * Encodes the metadata of a bucket group: a file header with checksums of the two slot tables, and
 * one info record per bucket. A record is a header followed directly by the sampled chunk indexes
 * and the block checksums, with integers stored big-endian. BucketMeta pairs the info slots with
 * the fingerprint slots, and its flush returns the table checksums that the caller must then write
 * into the file header. That header also has room for a second checksum pair, kept for the
 * committed state while newer buckets are added.
 */
#include <tolvdedup-engine/repository/bucket_meta.h>

#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <tuple>

#include <tolvkit/checksum/crc32.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

namespace {

constexpr char META_MAGIC[4] = {'G', 'M', 'e', 't'};
constexpr char INFO_MAGIC[4] = {'b', 'i', 'N', 'F'};

// Offsets count from the start of the header; the first 8 bytes are left to IndexHeader. The four
// 32-bit checksums follow each other without gaps.
constexpr size_t META_INFO_CRC = 8;
constexpr size_t META_FINGERPRINT_CRC = 12;
constexpr size_t META_COMMITTED_INFO_CRC = 16;
constexpr size_t META_COMMITTED_FINGERPRINT_CRC = 20;

// The fields are packed, so the 32-bit checksum at 22 is not aligned and has to go through the
// byte-wise be:: helpers. The 64-bit sequence id occupies bytes 28 to 35.
constexpr size_t INFO_MODE = 8;
constexpr size_t INFO_SESSION = 12;
constexpr size_t INFO_SAMPLED_NUM = 20;
constexpr size_t INFO_SAMPLED_CRC = 22;
constexpr size_t INFO_BLOCK_CRC_NUM = 26;
constexpr size_t INFO_SEQUENCE = 28;
// A bit mask, not a mode number: modes 2 and 3 are refused, while 1 passes.
constexpr uint32_t UNSUPPORTED_MODE = 2;

uint32_t load32At(const IndexHeader& header, size_t offset) { return be::load32(header.get(offset)); }

void store32At(IndexHeader& header, size_t offset, uint32_t value) {
  uint8_t bytes[4];
  be::store32(bytes, value);
  header.set(offset, bytes, sizeof(bytes));
}

}  // namespace

// ---- MetaHeader ----

MetaHeader::MetaHeader() : IndexHeader(META_MAGIC, 0, 0) {}

MetaHeader::MetaHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : IndexHeader(fd, META_MAGIC, DefaultVersion(), action) {}

uint32_t MetaHeader::getInfoCrc() const { return load32At(*this, META_INFO_CRC); }
uint32_t MetaHeader::getFingerprintCrc() const { return load32At(*this, META_FINGERPRINT_CRC); }
uint32_t MetaHeader::getCommittedInfoCrc() const { return load32At(*this, META_COMMITTED_INFO_CRC); }
uint32_t MetaHeader::getCommittedFingerprintCrc() const { return load32At(*this, META_COMMITTED_FINGERPRINT_CRC); }

void MetaHeader::setCrc(uint32_t infoCrc, uint32_t fingerprintCrc) {
  store32At(*this, META_INFO_CRC, infoCrc);
  store32At(*this, META_FINGERPRINT_CRC, fingerprintCrc);
}

void MetaHeader::setCommittedCrc(uint32_t infoCrc, uint32_t fingerprintCrc) {
  store32At(*this, META_COMMITTED_INFO_CRC, infoCrc);
  store32At(*this, META_COMMITTED_FINGERPRINT_CRC, fingerprintCrc);
}

// The current pair must be copied to the committed fields before setCrc() overwrites it. With
// keepCommitted false, the committed pair already in the header is left alone.
void MetaHeader::update(uint32_t infoCrc, uint32_t fingerprintCrc, bool keepCommitted) {
  if (keepCommitted) setCommittedCrc(getInfoCrc(), getFingerprintCrc());
  setCrc(infoCrc, fingerprintCrc);
}

// ---- InfoHeader ----

InfoHeader::InfoHeader(uint32_t mode, uint64_t sessionId, uint64_t sequenceId, uint16_t sampledCount,
                       uint32_t sampledCrc, uint16_t blockCrcCount, uint16_t major, uint16_t minor)
    : IndexHeader(INFO_MAGIC, major, minor) {
  // The array starts at header byte 8, hence the "- 8" on each offset: the sampled checksum at 22
  // goes to fields + 14. Zeroing it gives unused bytes a fixed value.
  uint8_t fields[36] = {};
  be::store32(fields + INFO_MODE - 8, mode);
  be::store64(fields + INFO_SESSION - 8, sessionId);
  be::store16(fields + INFO_SAMPLED_NUM - 8, sampledCount);
  be::store32(fields + INFO_SAMPLED_CRC - 8, sampledCrc);
  be::store16(fields + INFO_BLOCK_CRC_NUM - 8, blockCrcCount);
  // Major version 0 has no sequence id. Its bytes stay zero, and getSequenceID() throws for such a
  // record instead of returning that zero.
  if (major >= 1) be::store64(fields + INFO_SEQUENCE - 8, sequenceId);
  set(8, fields, sizeof(fields));
}

InfoHeader::InfoHeader(const char* record, uint8_t stream, uint64_t bucketId, OpenAction action)
    : IndexHeader(record, tolvkit::Path(info_log_str(stream, bucketId)), INFO_MAGIC, InfoVersion(), action) {}

uint32_t InfoHeader::getMode() const { return be::load32(get(INFO_MODE)); }
uint64_t InfoHeader::getSessionID() const { return be::load64(get(INFO_SESSION)); }
uint16_t InfoHeader::getSampledNum() const { return be::load16(get(INFO_SAMPLED_NUM)); }
uint32_t InfoHeader::getSampledCrc() const { return be::load32(get(INFO_SAMPLED_CRC)); }
uint16_t InfoHeader::getBlockCrcNum() const { return be::load16(get(INFO_BLOCK_CRC_NUM)); }

uint64_t InfoHeader::getSequenceID() const {
  if (getVer().first == 0) TOLV_THROW(ex::DedupEngine::DedupException, "No seq id in bucket info.");
  return be::load64(get(INFO_SEQUENCE));
}

// MAP_SHARED carries changes to the table through to the file. Without writable the pages are
// PROT_READ, so storing through the mapping would fault.
tolvkit::ScopedMmap mapSlotTable(const tolvkit::ScopedFd& fd, uint32_t offset, bool writable) {
  return tolvkit::ScopedMmap(fd, offset, AlignedFile::TABLE_SIZE, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                             MAP_SHARED, writable, std::nullopt);
}

// ---- bucket_info_append ----

void bucket_info_append(uint64_t bucketId, uint32_t mode, uint64_t sessionId, uint64_t sequenceId,
                        std::vector<uint16_t>&& sampled, std::vector<uint32_t>&& blockCrcs,
                        char (&record)[BUCKET_INFO_SIZE], uint16_t major, uint16_t minor) {
  if ((mode & UNSUPPORTED_MODE) != 0) TOLV_THROW(ex::DedupEngine::DedupException, "Not support mode[%u]", mode);
  if (sampled.size() > MAX_SAMPLED_INDEXES) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid sampled number[%zu]", sampled.size());
  }
  // The list comes from callers; it must not run past the record.
  if (IndexHeader::SIZE + sampled.size() * 2 + blockCrcs.size() * 4 > BUCKET_INFO_SIZE) {
    TOLV_THROW(ex::DedupEngine::DedupException, "Invalid block crc number[%zu]", blockCrcs.size());
  }
  char* at = record + IndexHeader::SIZE;
  for (size_t i = 0; i < sampled.size(); ++i) {
    // The order must be strict, so duplicates fail too: {0, 40, 40} throws at the third entry.
    if (i > 0 && sampled[i] <= sampled[i - 1]) {
      TOLV_THROW(ex::DedupEngine::DedupException, "sampled chunk index out of order, bucket[%llu]",
                 static_cast<unsigned long long>(bucketId));
    }
    be::store16(at + 2 * i, sampled[i]);
  }
  // The checksum covers the encoded big-endian bytes, not the host's integers, so it does not
  // depend on the machine's byte order.
  const uint32_t sampledCrc = crc32(0, at, sampled.size() * 2);
  at += sampled.size() * 2;
  // Block checksums begin right after the last sampled index, without padding. A reader therefore
  // needs the sampled count to find them: 3 indexes put them 6 bytes after the header.
  for (size_t i = 0; i < blockCrcs.size(); ++i) be::store32(at + 4 * i, blockCrcs[i]);
  // The header is built last because it carries both counts and the checksum of the list just
  // encoded. Bytes after the block checksums are not written here, so the caller decides what they
  // hold.
  InfoHeader header(mode, sessionId, sequenceId, static_cast<uint16_t>(sampled.size()), sampledCrc,
                    static_cast<uint16_t>(blockCrcs.size()), major, minor);
  std::memcpy(record, header.output(), IndexHeader::SIZE);
}

// ---- BucketMeta ----

BucketMeta::BucketMeta(tolvkit::ScopedMmap&& infoSlots, tolvkit::ScopedMmap&& fingerprintSlots,
                       std::unique_ptr<InfoIO>&& infoIO, std::unique_ptr<FingerPrintIO>&& fingerprintIO)
    : info_(BUCKET_INFO_SIZE, false, std::move(infoSlots), std::move(infoIO), INFO_DATA_OFFSET),
      fingerprint_(FINGERPRINT_SIZE, true, std::move(fingerprintSlots), std::move(fingerprintIO), 0) {}

// Flushes both slot files first, then the fingerprint IO they give back, which reports the
// subfiles it updated or created. The cast is needed because that IO comes back through a more
// general type. Nothing here touches the file header, so the returned checksums are still to be
// stored.
BucketMetaFlush BucketMeta::flush() {
  BucketMetaFlush result;
  auto [infoCrc, infoIO] = info_.flush();
  auto [fingerprintCrc, fingerprintIO] = fingerprint_.flush();
  result.infoCrc = infoCrc;
  result.fingerprintCrc = fingerprintCrc;
  auto* fingerprints = dynamic_cast<FingerPrintIO*>(fingerprintIO.get());
  if (fingerprints == nullptr) TOLV_THROW(ex::DedupEngine::DedupException, "Invalid fingerprint IO");
  std::tie(result.updatedSubfiles, result.newSubfiles) = fingerprints->flush();
  return result;
}

}  // namespace DedupEngine
