#include <korvi-daemon/backup/image_helper.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/stream_run.h>

namespace {

using ImageHelper::ChargeType;
using ImageHelper::OpenMode;
using korvi::backup_testing::smallMac;
using korvi::backup_testing::StreamRunTest;
using korvi::testing::LogCapture;

constexpr const char* kTargetPath = "/agent-backup/v1/agent/target-object";
constexpr const char* kDeviceSpecPath = "/agent-backup/v1/agent/device-spec";
constexpr const char* kPrefix = "17/345/6";

class ImageHelperTest : public StreamRunTest {
 protected:
  // The small Mac whose group image is based on version 5's second file and whose volume image
  // has a base without a file, its resume record made, the group at open number `open` and
  // checkpoint number `checkpoint`.
  void startImages(BackupContext& ctx, int open = -1, int checkpoint = -1) {
    SnapshotInfo record = smallMac();
    record.base_images["c1_g1.img"].image_path = "17/345/5/c1_g1_{1}.img";
    record.base_images["c1_v3.img"] = BaseImage();
    record.device_spec.images.emplace_back(10, 5, true, 0, 10, std::string(kPrefix) + "/c1_g1.img");
    record.device_spec.images.emplace_back(20, 5, true, 0, 20, std::string(kPrefix) + "/c1_v3.img");
    startRun(ctx, record);
    ASSERT_TRUE(ctx.initResumeInfo());
    for (int i = -1; i < open; ++i) ASSERT_TRUE(ctx.increaseOpenNumber("c1_g1"));
    if (checkpoint >= 0) {
      ASSERT_TRUE(
          ctx.updateCheckpointInfo(std::string(kPrefix) + "/c1_g1_{" + std::to_string(checkpoint) + "}.img", 0));
    }
  }
  static ImageResumeInfo group(BackupContext& ctx) { return ctx.getResumeInfo().image_info_map.at("c1_g1"); }
  static Json::Value body(const Json::Value& request) { return korvi::testing::jsonOf(request["body"].asString()); }
};

TEST_F(ImageHelperTest, TheChargeFollowsTheBaseImage) {
  BackupContext ctx;
  startImages(ctx);
  LogCapture log(Logger::DEFAULT_NAME, {"default_component"});
  EXPECT_EQ(ImageHelper::getChargeType(&ctx, "c1_g1", false), ChargeType::ByDedupSize);
  EXPECT_EQ(ImageHelper::getChargeType(&ctx, "c1_g1", true), ChargeType::ByTransferSize);
  EXPECT_EQ(ImageHelper::getChargeType(&ctx, "c1_v3", false), ChargeType::ByTransferSize);
  EXPECT_EQ(ImageHelper::getChargeType(&ctx, "c1_v9", false), ChargeType::None);
  EXPECT_TRUE(
      log.contains("fail to find image_uuid 'c1_v9' in base_images, uuids in base images { c1_g1.img, c1_v3.img }"));
}

TEST_F(ImageHelperTest, AnOpenNotCheckpointedIsNotResumedAndChangesNothing) {
  BackupContext ctx;
  startImages(ctx, 3, 2);
  auto stream = readyStream();
  LogCapture log(Logger::DEFAULT_NAME, {"default_component"});
  EXPECT_EQ(ImageHelper::open(stream, &ctx, "c1_g1.img", OpenMode::ResumeFromCheckpoint, ChargeType::ByTransferSize),
            "");
  EXPECT_TRUE(log.contains("previous file should be checkpoint success !!!"));
  EXPECT_TRUE(log.contains("image_uuid c1_g1, previous_open_number 3, checkpoint_number 2"));
  EXPECT_EQ(group(ctx).open_number, 3);
  EXPECT_TRUE(worker_->opens().empty());
  EXPECT_TRUE(cloud().requests(kTargetPath).empty());
  EXPECT_FALSE(stream->isOpen());
}

TEST_F(ImageHelperTest, AForcedResumeOpensTheNextFileOnTheCheckpointedOneAndRenamesTheImage) {
  BackupContext ctx;
  startImages(ctx, 3, 2);
  auto stream = readyStream();
  const std::string opened =
      ImageHelper::open(stream, &ctx, "c1_g1.img", OpenMode::ForceResumeFromCheckpoint, ChargeType::ByDedupSize);
  EXPECT_EQ(opened, std::string(kPrefix) + "/c1_g1_{4}.img");
  EXPECT_EQ(group(ctx).open_number, 4);
  ASSERT_EQ(worker_->opens().size(), 1u);
  EXPECT_EQ(worker_->opens()[0].lastVersionPath, std::string(kPrefix) + "/c1_g1_{2}.img");
  EXPECT_EQ(worker_->opens()[0].extraFlag & 8, 0u);  // no force reference outside the base-image mode
  const std::vector<Json::Value> renames = cloud().requests(kTargetPath);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0]["method"].asString(), "PATCH");
  EXPECT_EQ(body(renames[0]), korvi::testing::jsonOf(R"({"version_id":6,"uuid":"17/345/6/c1_g1.img",)"
                                                     R"("renamed_uuid":"17/345/6/c1_g1_{4}.img"})"));
  const std::vector<Json::Value> specs = cloud().requests(kDeviceSpecPath);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_GT(specs[0]["seq"].asInt(), renames[0]["seq"].asInt());
  EXPECT_EQ(body(specs[0])["running_task_id"].asUInt64(), korvi::backup_testing::kRunningTask);
  EXPECT_EQ(tolvkit::fmt::to_string(body(specs[0])["snapshot_info"]),
            tolvkit::fmt::to_string(ctx.getSnapshotInfo().toDeviceSpecJson()));
  EXPECT_EQ(ctx.getSnapshotInfo().device_spec.images[0].image_name, opened);
}

TEST_F(ImageHelperTest, OnTheBaseImageAFirstOpenForcesNoReference) {
  struct Case {
    int open;
    bool forced;
  };
  for (const Case c : {Case{-1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.open);
    BackupContext ctx;
    startImages(ctx, c.open, c.open);
    auto stream = readyStream();
    const std::string opened =
        ImageHelper::open(stream, &ctx, "c1_g1.img", OpenMode::OnBaseImage, ChargeType::ByTransferSize);
    // Sequence 0 goes without a suffix.
    EXPECT_EQ(opened, std::string(kPrefix) + (c.open == -1 ? "/c1_g1.img" : "/c1_g1_{1}.img"));
    ASSERT_EQ(worker_->opens().size(), 1u);
    EXPECT_EQ(worker_->opens()[0].lastVersionPath, "17/345/5/c1_g1_{1}.img");
    EXPECT_EQ((worker_->opens()[0].extraFlag & 8) != 0, c.forced);
    stream.reset();
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
    SystemDB::removeResumeInfo(korvi::backup_testing::kRunningTask);
    worker_.reset();
    worker_ = std::make_unique<DedupEngine::testing::ScriptedWorker>(tolvkit::Path(repository()));
  }
}

// What would refuse the open is found before the open number moves and the service hears of a
// file that never comes to be.
TEST_F(ImageHelperTest, ARefusedOpenTellsTheServiceNothing) {
  struct Case {
    const char* what;
    ChargeType charge;
    bool connected;
    std::string line;
  };
  const Case cases[] = {
      {"no charge type", ChargeType::None, true, "unsupported charge type 0"},
      {"no connection to name objects with", ChargeType::ByTransferSize, false, "no connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupContext ctx;
    startImages(ctx, 0, 0);
    if (!c.connected) ConnectionManager::getInstance()->clearConnectionInfo();
    LogCapture log(Logger::DEFAULT_NAME, {"default_component"});
    EXPECT_EQ(ImageHelper::open(nullptr, &ctx, "c1_g1.img", OpenMode::OnBaseImage, c.charge), "");
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(group(ctx).open_number, 0);
    EXPECT_TRUE(cloud().requests(kTargetPath).empty());
    SystemDB::removeBackupRestoreEvent(ctx.getEventInfo());
    SystemDB::removeResumeInfo(korvi::backup_testing::kRunningTask);
  }
}

TEST_F(ImageHelperTest, ACheckpointRecordsTheSequenceAndOffset) {
  BackupContext ctx;
  startImages(ctx, 0, -1);
  auto stream = readyStream();
  const std::string opened =
      ImageHelper::open(stream, &ctx, "c1_g1.img", OpenMode::OnBaseImage, ChargeType::ByTransferSize);
  ASSERT_EQ(opened, std::string(kPrefix) + "/c1_g1_{1}.img");
  EXPECT_TRUE(ImageHelper::checkpoint(stream, &ctx, opened, 0, 4096, "unread"));
  EXPECT_FALSE(stream->isOpen());
  EXPECT_EQ(group(ctx).checkpoint_number, 1);
  EXPECT_EQ(group(ctx).offset, 4096u);
  EXPECT_EQ(storedResume().image_info_map.at("c1_g1").checkpoint_number, 1);
}

TEST_F(ImageHelperTest, EqualNamesNeedNoRename) {
  BackupContext ctx;
  startImages(ctx);
  const std::string name = std::string(kPrefix) + "/c1_g1.img";
  EXPECT_TRUE(ImageHelper::updateDeviceSpec(&ctx, name, name));
  EXPECT_TRUE(cloud().requests(kTargetPath).empty());
  EXPECT_TRUE(cloud().requests(kDeviceSpecPath).empty());
}

TEST_F(ImageHelperTest, RetriedCallsBackOffGrowingUntilTheServiceStops) {
  cloud().script(tolvkit::testing::CloudStandin::replyRule(kTargetPath, 503, "", 9));
  EXPECT_TRUE(ImageHelper::UpdateTargetObject(6, "a", "b"));
  EXPECT_EQ(cloud().requests(kTargetPath).size(), 10u);
  // Each pause is slept in seconds: 2-4, 4-6, ... and from the eighth on 256-258.
  const uint64_t total = clock_.sleptSeconds().size();
  uint64_t low = 0;
  uint64_t high = 0;
  for (int k = 1; k <= 9; ++k) {
    low += uint64_t{1} << std::min(k, 8);
    high += (uint64_t{1} << std::min(k, 8)) + 2;
  }
  EXPECT_GE(total, low);
  EXPECT_LE(total, high);

  clock_.clearSleeps();
  cloud().clearScript();
  cloud().script(tolvkit::testing::CloudStandin::replyRule(kTargetPath, 503, "", -1));
  int slept = 0;
  clock_.setSleepHook([&](uint64_t) {
    if (++slept == 5) BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_STOPPED);
  });
  EXPECT_FALSE(ImageHelper::UpdateTargetObject(6, "a", "b"));
  clock_.setSleepHook({});
  EXPECT_EQ(clock_.sleptSeconds().size(), 5u);
}

TEST_F(ImageHelperTest, ARunningTaskTheServiceNoLongerKnowsEndsTheSpecUpload) {
  cloud().script(tolvkit::testing::CloudStandin::replyRule(
      kDeviceSpecPath, 400, R"({"service":"bkp-srv","error_code":"8193","error_desc":"no task"})", 1));
  EXPECT_FALSE(ImageHelper::UpdateDeviceSpec(77, Json::Value(Json::objectValue)));
  EXPECT_EQ(cloud().requests(kDeviceSpecPath).size(), 1u);
  EXPECT_TRUE(clock_.sleptSeconds().empty());
}

}  // namespace
