// korvi-build: own-unit (a batch that holds main() would be linked into every program that uses this library)
// The main() of every test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// CTest runs a big program as several shards through GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX. gtest has
// picked this shard's cases when environments are set up; the variables go then, so that a test starting
// this program again for one case (--gtest_filter) runs that case instead of that case's share of a shard.
class ForgetShard : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_SHARD_STATUS_FILE");
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ForgetShard);  // gtest owns it
  return RUN_ALL_TESTS();
}
