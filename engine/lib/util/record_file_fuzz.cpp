// Fixed-size record files (32- and 64-bit counts, records behind the header or behind a
// metadata area) read through RecordIterator. The first input byte picks the header kind
// and the record length; the rest is the file, with header and record CRCs made right.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/scoped_resource/scoped_fd.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/index_header.h>
#include <tolvdedup-engine/util/record_iterator.h>
#include <tolvdedup-engine/util/record_write.h>

namespace {

using namespace DedupEngine;

// Handed to the header constructors and also stamped over the image's first bytes, so both sides
// agree.
constexpr char kMagic[4] = {'f', 'Z', 'r', 'C'};
constexpr uint32_t kLengths[4] = {8, 20, 25, 4096};

// A global because the factories pass nothing but the descriptor to a header. It has to be set
// before a header is built, as getRecordLength() reads it on every call.
uint32_t recordLength = 8;

class Header32 : public RecordHeader {
 public:
  explicit Header32(tolvkit::ScopedFd& fd) : RecordHeader(fd, kMagic, DefaultVersion(), OpenAction::Read) {}
  uint32_t getRecordLength() const override { return recordLength; }
};

class Header64 : public RecordN64Header {
 public:
  explicit Header64(tolvkit::ScopedFd& fd) : RecordN64Header(fd, kMagic, DefaultVersion(), OpenAction::Read) {}
  uint32_t getRecordLength() const override { return recordLength; }
};

// Starts its records at 128 instead of 64, which leaves 64 bytes for metadata between header and
// records.
class MetaHeader : public RecordN64Header {
 public:
  explicit MetaHeader(tolvkit::ScopedFd& fd) : RecordN64Header(fd, kMagic, DefaultVersion(), OpenAction::Read) {}
  uint32_t getRecordLength() const override { return recordLength; }
  uint64_t getRecordStartOffset() const override { return 128; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to choose the kind and length from.
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 3;
  // A first byte of 11 gives kind 11 % 3 = 2, the metadata layout, and length index (11 >> 2) % 4
  // = 2, which is 25 bytes.
  recordLength = kLengths[(data[0] >> 2) % 4];
  std::string image(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A shorter image has no room for a whole header and goes to the reader unpatched.
  if (image.size() >= 64) {
    image.replace(0, 4, kMagic, 4);
    // The count starts at byte 8 in each layout but is 4 or 8 bytes wide, which is why the record
    // CRC is stored at 12 or at 16.
    const uint64_t count = kind == 0 ? be::load32(image.data() + 8) : be::load64(image.data() + 8);
    const uint64_t start = kind == 2 ? 128 : 64;
    // Dividing the size keeps a huge count from wrapping the product below. A count that fails
    // here keeps its old CRC.
    if (count <= image.size() / recordLength) {
      tolvkit::testing::storeCrc(image, kind == 0 ? 12 : 16, start, start + count * recordLength);
    }
    // Comes last, because the magic and the record CRC set above are part of the header.
    tolvkit::testing::storeHeaderCrc(image);
  }
  const tolvkit::Path path(tolvkit::testing::FuzzScratch::get().write("records", image.data(), image.size()));
  const RecordHeaderFactory factories[3] = {
      [](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> { return std::make_unique<Header32>(fd); },
      [](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> { return std::make_unique<Header64>(fd); },
      [](tolvkit::ScopedFd& fd) -> std::unique_ptr<RecordHeader> { return std::make_unique<MetaHeader>(fd); },
  };
  // Library exceptions are the expected answer to a bad file; any other exception leaves the
  // function and counts as a finding.
  try {
    RecordIterator it(path, false, factories[kind]);
    uint64_t sum = 0;
    // Touches the last byte of each record, so a record reaching past the buffer would be noticed
    // under a memory checker.
    for (; !it.isEnd(); it.advance()) sum += static_cast<uint8_t>(it.data()[recordLength - 1]);
    // Goes back after a full pass, which covers the second seek and the restarted CRC.
    it.resetToBegin();
    if (!it.isEnd()) sum += static_cast<uint8_t>(it.data()[0]);
    (void)sum;
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
