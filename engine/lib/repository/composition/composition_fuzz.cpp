// Compositions: the input is sub-file 0 (header and records). Every record is prepared,
// its maps read sequentially with the map CRC checked and at random, and its end
// attributes read; the next record starts where getRecordEndOffset says. Header, head,
// map and attribute CRCs are made right where the stored lengths fit the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/redundancy.h>

namespace {

using namespace DedupEngine;

constexpr int kMaxRecords = 16;

// Walks the records as the format lays them out and makes their CRCs right.
void fixCrcs(std::string& image) {
  if (image.size() < 64) return;
  tolvkit::testing::storeHeaderCrc(image);
  uint64_t head = 64;
  for (int i = 0; i < kMaxRecords && head + RecordHead::SIZE <= image.size(); ++i) {
    const uint64_t count = be::load64(image.data() + head + 6);
    const uint64_t attrLen = be::load32(image.data() + head + 20);
    const uint64_t maps = head + RecordHead::SIZE;
    if (count > (image.size() - maps) / CHUNK_MAP_RECORD_SIZE) {
      tolvkit::testing::storeCrc(image, head + 28, head, head + 28);
      return;
    }
    const uint64_t attrs = maps + count * CHUNK_MAP_RECORD_SIZE;
    tolvkit::testing::storeCrc(image, head + 14, maps, attrs);
    if (attrLen > 0 && attrLen <= image.size() - attrs)
      tolvkit::testing::storeCrc(image, head + 24, attrs, attrs + attrLen);
    tolvkit::testing::storeCrc(image, head + 28, head, head + 28);
    const bool trailer = (be::load16(image.data() + head + 18) & 1) != 0;
    head = attrs + attrLen +
           (trailer ? Redundancy::getSize(count * CHUNK_MAP_RECORD_SIZE, COMPOSITION_REDUNDANCY_BLOCK) : 0);
  }
}

void readRecords(const tolvkit::Path& root) {
  CompositionRead sequential(root, 3, 5, false, true);
  CompositionRead random(root, 3, 5, true, false);
  uint64_t head = 64;
  for (int i = 0; i < kMaxRecords; ++i) {
    const auto [status, hotId, count] = sequential.prepare(head);
    uint64_t last = 0;
    for (ChunkMapRead map = sequential.readMap(); map.getLength() > 0; map = sequential.readMap()) {
      last = map.getEnd();
    }
    if (count > 0) {
      random.prepare(head);
      (void)random.seekMap(last / 2);
      (void)random.readMap();
      random.rewind();
      (void)random.readMap();
    }
    if (status == 0) (void)sequential.getExtentAttr(head);
    const auto [end, ended] = CompositionRead::getRecordEndOffset(root, 3, 5, head);
    if (ended || end <= head) return;
    head = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  fixCrcs(image);
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path root(scratch.dir());
  const tolvkit::Path sub0 = getCompositionPath(root, 3, 5, 0);
  scratch.write(sub0.posix_str().substr(scratch.dir().size() + 1), image.data(), image.size());
  try {
    readRecords(root);
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
