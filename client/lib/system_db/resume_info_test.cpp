#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <json/value.h>

#include <korvi-daemon/system_db/resume_info.h>
#include <korvi-daemon/utility/json_text.h>

namespace {

TEST(ProgressInfoTest, CountersAndCheckpoints) {
  ProgressInfo progress;
  progress.resume = 100;
  progress.display = 50;
  progress.updateCurrent(10);
  EXPECT_EQ(progress.current, 10u);
  EXPECT_EQ(progress.display, 110u);
  progress.updateCurrent(5);
  EXPECT_EQ(progress.display, 110u);

  progress.updateCurrent(40);
  progress.syncCheckpoint();
  progress.saveCheckpoint();
  EXPECT_EQ(progress.resume, 140u);
  EXPECT_EQ(progress.checkpoint, 0u);
  EXPECT_EQ(progress.current, 0u);
  EXPECT_EQ(progress.display, 140u);

  ProgressInfo back;
  back.current = 3;
  back.fromJson(progress.toJson());
  EXPECT_EQ(Helper::toJsonString(back.toJson()), R"({"checkpoint":0,"current":0,"display":140,"resume":140})");
  back.fromJson(Json::Value(Json::objectValue));
  EXPECT_EQ(back.display, 0u);
}

TEST(ImageResumeInfoTest, JsonFormAndVolumes) {
  ImageResumeInfo image;
  EXPECT_EQ(Helper::toJsonString(image.toJson()),
            R"({"checkpoint_number":-1,"offset":0,"open_number":-1,"retry_count":0,"volume_progress_infos":null})");
  EXPECT_THROW(image.setVolumeProgress("v", 1.0), std::out_of_range);
  EXPECT_THROW(image.getVolumeProgress("v"), std::out_of_range);
  EXPECT_TRUE(image.volume_progress_infos.empty());

  image.volume_progress_infos["v"] = 0;
  image.setVolumeProgress("v", 12.5);
  image.offset = ImageResumeInfo::kCompleteOffset;
  ImageResumeInfo back;
  back.volume_progress_infos["kept"] = -1;
  back.fromJson(image.toJson());
  EXPECT_EQ(back.offset, ImageResumeInfo::kCompleteOffset);
  EXPECT_DOUBLE_EQ(back.getVolumeProgress("v"), 12.5);
  EXPECT_DOUBLE_EQ(back.getVolumeProgress("kept"), -1);

  back.fromJson(Json::Value(Json::objectValue));
  EXPECT_EQ(back.checkpoint_number, 0);
  EXPECT_EQ(back.open_number, 0);
}

TEST(ImageResumeInfoTest, StoredFormsReadBack) {
  const struct {
    const char* read;
    const char* written;
  } cases[] = {
      {R"({"checkpoint_number":-1,"open_number":-1,"retry_count":0,"volume_progress_infos":null,"offset":0})",
       R"({"checkpoint_number":-1,"offset":0,"open_number":-1,"retry_count":0,"volume_progress_infos":null})"},
      {R"({})", R"({"checkpoint_number":0,"offset":0,"open_number":0,"retry_count":0,"volume_progress_infos":null})"},
      {R"({"offset":18446744073709551615,"retry_count":3})",
       R"({"checkpoint_number":0,"offset":18446744073709551615,"open_number":0,"retry_count":3,)"
       R"("volume_progress_infos":null})"},
      {R"({"checkpoint_number":4,"open_number":5,"volume_progress_infos":{"Data":-1,"Macintosh HD":50.5}})",
       R"({"checkpoint_number":4,"offset":0,"open_number":5,"retry_count":0,)"
       R"("volume_progress_infos":{"Data":-1.0,"Macintosh HD":50.5}})"},
  };
  for (const auto& c : cases) {
    ImageResumeInfo image;
    image.fromJson(Helper::fromJsonString(c.read));
    EXPECT_EQ(Helper::toJsonString(image.toJson()), c.written) << c.read;
  }
  ImageResumeInfo complete;
  complete.fromJson(Helper::fromJsonString(cases[2].read));
  EXPECT_EQ(complete.offset, ImageResumeInfo::kCompleteOffset);
}

TEST(ResumeInfoTest, ImageMapJson) {
  ResumeInfo info;
  EXPECT_TRUE(info.toImageInfoMapJson().isNull());
  info.fromImageInfoMapJson(Json::Value());
  EXPECT_TRUE(info.image_info_map.empty());

  info.image_info_map["a.img"].retry_count = 2;
  ResumeInfo back;
  back.image_info_map["b.img"].retry_count = 7;
  back.fromJson(info.toJson());
  EXPECT_EQ(back.image_info_map.size(), 2u);
  EXPECT_EQ(back.image_info_map["a.img"].retry_count, 2);
  EXPECT_EQ(back.image_info_map["b.img"].retry_count, 7);
  EXPECT_TRUE(back.keep_resume);
}

}  // namespace
