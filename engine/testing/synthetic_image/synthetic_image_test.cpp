#include <tolvdedup-engine/testing/synthetic_image.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/path/path.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

namespace DedupEngine::testing {
namespace {

constexpr uint64_t kBlock = SyntheticImage::kBlockSize;

std::string imageBytes(const SyntheticImage& image, int version, size_t pieceSize = 1u << 20,
                       SyntheticImage::Counts* counts = nullptr) {
  std::string out;
  out.reserve(image.size());
  const auto made = image.generate(
      version,
      [&](uint64_t offset, const char* data, size_t length) {
        EXPECT_EQ(offset, out.size());
        EXPECT_LE(length, pieceSize);
        out.append(data, length);
      },
      pieceSize);
  if (counts != nullptr) *counts = made;
  return out;
}

std::string_view blockOf(const std::string& bytes, uint64_t block) {
  return std::string_view(bytes).substr(block * kBlock, kBlock);
}

TEST(SyntheticImageTest, TheSameSizeAndSeedGiveTheSameBytes) {
  const SyntheticImage image(8u << 20, 42);
  const std::string first = imageBytes(image, 1);
  ASSERT_EQ(first.size(), 8u << 20);
  EXPECT_EQ(imageBytes(image, 1, 3 * kBlock), first);  // pieces do not change the bytes
  EXPECT_EQ(imageBytes(SyntheticImage(8u << 20, 42), 1), first);
  EXPECT_NE(imageBytes(SyntheticImage(8u << 20, 43), 1), first);
  // A shorter image is the start of the longer one, its last block cut short.
  EXPECT_EQ(imageBytes(SyntheticImage(5 * kBlock + 100, 42), 1), first.substr(0, 5 * kBlock + 100));
}

TEST(SyntheticImageTest, BlocksAreZeroRepeatedOrUniqueInTheirProportions) {
  const SyntheticImage image(64u << 20, 7);
  SyntheticImage::Counts counts;
  const std::string bytes = imageBytes(image, 1, 1u << 20, &counts);
  const std::string zero(kBlock, '\0');
  std::unordered_set<std::string_view> seen;
  uint64_t zeros = 0;
  uint64_t repeats = 0;
  for (uint64_t b = 0; b < image.blocks(); ++b) {
    const std::string_view block = blockOf(bytes, b);
    if (block == zero) {
      ++zeros;
    } else if (!seen.insert(block).second) {
      ++repeats;
    }
  }
  EXPECT_EQ(counts.zero, zeros);
  EXPECT_EQ(counts.repeated, repeats);
  EXPECT_EQ(counts.unique, image.blocks() - zeros - repeats);
  EXPECT_EQ(counts.rewritten, 0u);
  const double blocks = static_cast<double>(image.blocks());
  EXPECT_NEAR(static_cast<double>(zeros) / blocks, 0.25, 0.06);
  EXPECT_NEAR(static_cast<double>(repeats) / blocks, 0.30, 0.06);
}

TEST(SyntheticImageTest, VersionTwoRewritesTwoPercentOfTheBlocks) {
  const SyntheticImage image(16u << 20, 9);
  const std::string first = imageBytes(image, 1);
  SyntheticImage::Counts counts;
  const std::string second = imageBytes(image, 2, 1u << 20, &counts);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(imageBytes(image, 2), second);
  const std::string zero(kBlock, '\0');
  std::unordered_set<std::string_view> before;
  for (uint64_t b = 0; b < image.blocks(); ++b) before.insert(blockOf(first, b));
  uint64_t changed = 0;
  for (uint64_t b = 0; b < image.blocks(); ++b) {
    if (blockOf(first, b) == blockOf(second, b)) continue;
    ++changed;
    // New data: neither zeros nor any block of the first version.
    EXPECT_NE(blockOf(second, b), zero);
    EXPECT_EQ(before.count(blockOf(second, b)), 0u) << "block " << b;
  }
  EXPECT_EQ(changed, image.blocks() * 2 / 100);
  EXPECT_EQ(counts.rewritten, changed);
  EXPECT_EQ(counts.zero + counts.repeated + counts.unique + counts.rewritten, image.blocks());
}

TEST(SyntheticImageTest, RefusesOtherVersionsAndPieceSizes) {
  const SyntheticImage image(kBlock, 1);
  const auto sink = [](uint64_t, const char*, size_t) {};
  EXPECT_THROW(image.generate(3, sink), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(image.generate(1, sink, 0), tolvkit::exception::InvalidArgument);
  EXPECT_THROW(image.generate(1, sink, kBlock + 1), tolvkit::exception::InvalidArgument);
}

TEST(SyntheticImageTest, TheToolWritesTheSameImage) {
  tolvkit::testing::TempDir dir;
  const tolvkit::Path tool = tolvkit::Path::exePath().dirname().join("korvi-synthetic-image");
  tolvkit::process::SubProcess run(tool, {"2M", "5", dir.file("v2.img"), "2"});
  run.setStdOutput(tolvkit::Path(dir.file("out.txt")), 0);
  EXPECT_EQ(run.check_call(), 0);
  EXPECT_EQ(tolvkit::testing::readFile(dir.file("v2.img")), imageBytes(SyntheticImage(2u << 20, 5), 2));
  EXPECT_NE(tolvkit::testing::readFile(dir.file("out.txt")).find("blocks 512: zero "), std::string::npos);
  tolvkit::process::SubProcess bad(tool, {"2X", "5", dir.file("bad.img")});
  bad.setStdError(tolvkit::Path(dir.file("err.txt")), 0);
  const int status = bad.call();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
}

}  // namespace
}  // namespace DedupEngine::testing
