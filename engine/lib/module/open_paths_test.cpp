/*
 * Checks that counts follow the life of holds, including copies, holds on several threads and one
 * that outlasts its registry.
 */
#include <tolvdedup-engine/module/open_paths.h>

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace DedupEngine {
namespace {

TEST(OpenPathsTest, APathCountsEachLiveHoldAndNoOtherPath) {
  OpenPaths paths;
  const tolvkit::Path image("v/1/disk.img");
  const tolvkit::Path temporary("v/1/disk.img_temp");
  EXPECT_EQ(paths.count(image), 0u);
  std::shared_ptr<void> first = paths.hold(image);
  // Shares the first hold's ownership, so it adds nothing to the count: three pointers, two holds.
  std::shared_ptr<void> copy = first;
  std::shared_ptr<void> second = paths.hold(image);
  EXPECT_EQ(paths.count(image), 2u);
  EXPECT_EQ(paths.count(temporary), 0u);
  first.reset();
  EXPECT_EQ(paths.count(image), 2u) << "a copy of a hold still holds";
  copy.reset();
  EXPECT_EQ(paths.count(image), 1u);
  second.reset();
  EXPECT_EQ(paths.count(image), 0u);
}

TEST(OpenPathsTest, AHoldMayOutliveTheRegistryAndHoldsFromManyThreadsBalance) {
  std::shared_ptr<void> late;
  {
    OpenPaths paths;
    late = paths.hold(tolvkit::Path("a"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&paths] {
        // Each temporary hold is released at once, so 4000 increments and decrements from four
        // threads must cancel out and leave only late.
        for (int i = 0; i < 1000; ++i) paths.hold(tolvkit::Path("a"));
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(paths.count(tolvkit::Path("a")), 1u);
  }
  late.reset();  // must not touch the destroyed registry's members
}

}  // namespace
}  // namespace DedupEngine
