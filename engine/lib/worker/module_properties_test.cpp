#include <tolvdedup-engine/worker/module_properties.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/repo_state.h>

namespace DedupEngine::Worker {
namespace {

using tolvkit::testing::raisedMessage;

RepoConfig stageTableConfig(bool compress, bool encrypt) {
  RepoConfig config;
  config.compress = compress ? CompressAlgorithm::V2 : CompressAlgorithm::None;
  config.encrypt = encrypt ? EncryptAlgorithm::Encrypted : EncryptAlgorithm::None;
  return config;
}

std::vector<std::string> stageNames(const std::vector<ModuleProperty>& stages) {
  std::vector<std::string> names;
  for (const ModuleProperty& stage : stages) names.emplace_back(strModuleType(stage.type));
  return names;
}

TEST(ModulesPropertiesTest, ChainOrderPerModeAndConfiguration) {
  struct Case {
    BackupFileMode mode;
    bool compress, encrypt;
    std::vector<std::string> names;
  } cases[] = {
      {BackupFileMode::Normal,
       false,
       false,
       {"chunking", "buffering", "last_version_deduping", "deduping", "addressing", "bucketing", "uploading",
        "buffering_upload", "korvi_updating", "composing"}},
      {BackupFileMode::Normal,
       true,
       true,
       {"chunking", "buffering", "last_version_deduping", "deduping", "addressing", "compressing", "buffering_compress",
        "encrypting", "buffering_encrypt", "bucketing", "uploading", "buffering_upload", "korvi_updating",
        "composing"}},
      {BackupFileMode::Normal,
       true,
       false,
       {"chunking", "buffering", "last_version_deduping", "deduping", "addressing", "compressing", "buffering_compress",
        "bucketing", "uploading", "buffering_upload", "korvi_updating", "composing"}},
      {BackupFileMode::ChunkRecords,
       true,
       true,
       {"last_version_deduping", "deduping", "addressing", "encrypting", "buffering_encrypt", "bucketing", "uploading",
        "buffering_upload", "korvi_updating", "composing"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stageNames(modulesProperties(c.mode, stageTableConfig(c.compress, c.encrypt))), c.names)
        << static_cast<int>(c.mode) << c.compress << c.encrypt;
  }
}

TEST(ModulesPropertiesTest, ParallelStagesHaveTheirThreadsAndABufferBehind) {
  const auto stages = modulesProperties(BackupFileMode::Normal, stageTableConfig(true, true));
  ASSERT_EQ(stages.size(), 14u);
  for (size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(stages[i].type), i);
    if (stages[i].mode == Parallel::ThreadPoolMode::PARALLEL) {
      ASSERT_LT(i + 1, stages.size());
      EXPECT_EQ(stages[i + 1].mode, Parallel::ThreadPoolMode::PER_QUEUE_PER_THREAD);
      EXPECT_THAT(strModuleType(stages[i + 1].type), ::testing::StartsWith("buffering"));
    } else {
      EXPECT_EQ(stages[i].threads, 1) << i;
    }
  }
  EXPECT_EQ(stages[0].threads, 4);
  EXPECT_EQ(stages[5].threads, 4);
  EXPECT_EQ(stages[7].threads, 2);
  EXPECT_EQ(stages[10].threads, 4);
}

TEST(ModulesPropertiesTest, UnknownModeAndTypeAreRefused) {
  EXPECT_THAT(raisedMessage<tolvkit::exception::InvalidArgument>(
                  [] { modulesProperties(static_cast<BackupFileMode>(2), stageTableConfig(false, false)); }),
              ::testing::HasSubstr("unknown worker mode [2]"));
  EXPECT_THAT(raisedMessage<tolvkit::exception::InvalidArgument>([] { moduleProperty(static_cast<ModuleType>(14)); }),
              ::testing::HasSubstr("unknown module type [14]"));
}

}  // namespace
}  // namespace DedupEngine::Worker
