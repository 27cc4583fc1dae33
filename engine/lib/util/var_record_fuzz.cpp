// Variable-size record files, with length prefixes (VarRecordIterator) or with a size
// block (IndexVarRecordIterator). The first input byte picks the reader and its maximum
// record size; the rest is the file, with header, record and size-block CRCs made right.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/index_var_record.h>
#include <tolvdedup-engine/util/var_record.h>

namespace {

using namespace DedupEngine;

constexpr char kVarMagic[4] = {'f', 'Z', 'v', 'R'};
constexpr char kIdxMagic[4] = {'f', 'Z', 'i', 'X'};
constexpr size_t kMaxSizes[4] = {16, 4096, 65536, MAX_REC_SIZE};

class VarHeader : public VarRecordHeader {
 public:
  explicit VarHeader(tolvkit::ScopedFd& fd) : VarRecordHeader(fd, kVarMagic, DefaultVersion(), OpenAction::Read) {}
};

class IdxHeader : public IndexVarRecordHeader {
 public:
  explicit IdxHeader(tolvkit::ScopedFd& fd) : IndexVarRecordHeader(fd, kIdxMagic, DefaultVersion(), OpenAction::Read) {}
};

void readVar(const tolvkit::Path& path, size_t maxSize) {
  VarRecordIterator it(path, maxSize, [](tolvkit::ScopedFd& fd) -> std::unique_ptr<VarRecordHeader> {
    return std::make_unique<VarHeader>(fd);
  });
  size_t bytes = 0;
  for (; !it.isEnd(); it.advance()) bytes += it.data().size();
  (void)bytes;
}

void readIdx(const tolvkit::Path& path, size_t maxSize, bool verify, uint32_t jump) {
  IndexVarRecordIterator it(
      path, maxSize,
      [](tolvkit::ScopedFd& fd) -> std::unique_ptr<IndexVarRecordHeader> { return std::make_unique<IdxHeader>(fd); },
      verify);
  size_t bytes = 0;
  for (; !it.isEnd(); it.advance()) bytes += it.data().size();
  if (it.size() > 0) {
    it.moveIdxTo(jump % it.size());
    if (!it.isEnd()) bytes += it.data().size();
  }
  (void)bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool indexed = (data[0] & 1) != 0;
  const bool verify = (data[0] & 2) != 0;
  const size_t maxSize = kMaxSizes[(data[0] >> 2) % 4];
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (image.size() >= 64) {
    image.replace(0, 4, indexed ? kIdxMagic : kVarMagic, 4);
    if (indexed) {
      const uint64_t block = be::load64(image.data() + 20);
      if (block >= 64 && block <= image.size()) {
        tolvkit::testing::storeCrc(image, 16, 64, block);
        tolvkit::testing::storeCrc(image, 28, block, image.size());
      }
    } else {
      tolvkit::testing::storeCrc(image, 16, 64, image.size());
    }
    tolvkit::testing::storeHeaderCrc(image);
  }
  const tolvkit::Path path(tolvkit::testing::FuzzScratch::get().write("records", image.data(), image.size()));
  try {
    if (indexed) {
      readIdx(path, maxSize, verify, size > 1 ? data[1] : 0);
    } else {
      readVar(path, maxSize);
    }
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
