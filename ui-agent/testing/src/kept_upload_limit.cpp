#include <korvi-ui/testing/kept_upload_limit.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <tolvkit/testing/file_content.h>

#include <korvi-daemon/utility/json_text.h>
#include <korvi-ui/testing/backup_service.h>
#include <korvi-ui/testing/kept_json.h>

namespace korvi::ui::testing {

namespace {

void removeRecord(const std::string& record) {
  std::error_code ignored;
  std::filesystem::remove(record, ignored);
}

// Whether the daemon's `held` setting is `walk`: each of the walk's members as the walk stored it.
bool holds(const Json::Value& held, const Json::Value& walk) {
  if (!held.isObject() || !walk.isObject()) return false;
  for (const std::string& name : walk.getMemberNames()) {
    if (held[name] != walk[name]) return false;
  }
  return true;
}

// The record at `record`, a null value when there is none or it cannot be read.
Json::Value readRecord(const std::string& record) {
  Json::Value kept;
  if (!std::filesystem::exists(record) || !Helper::parseJsonText(tolvkit::testing::readFile(record), kept) ||
      !kept.isObject() || !kept["earlier"].isObject() || !kept["walk"].isObject()) {
    return Json::Value();
  }
  return kept;
}

}  // namespace

KeptUploadLimit::KeptUploadLimit(const BackupService& service, std::string record, const Json::Value& walk)
    : service_(service), record_(std::move(record)), earlier_(service.uploadLimit()) {
  if (earlier_.isNull()) throw std::runtime_error("the daemon did not say its upload limit");
  // A record an earlier run could not put back yet: the daemon still holding that walk's limit, the limit before it
  // is the one to keep, not the walk's.
  const Json::Value left = readRecord(record_);
  if (!left.isNull() && holds(earlier_, left["walk"])) earlier_ = left["earlier"];
  Json::Value kept(Json::objectValue);
  kept["earlier"] = earlier_;
  kept["walk"] = walk;
  keepJson(record_, kept);
  if (!service_.setUploadLimit(walk)) {
    removeRecord(record_);
    throw std::runtime_error("the daemon took no upload limit");
  }
}

KeptUploadLimit::~KeptUploadLimit() {
  if (service_.setUploadLimit(earlier_)) {
    removeRecord(record_);
    return;
  }
  std::printf("The upload limit could not be put back; set it in the app's settings again (it was %s).\n",
              Helper::toJsonString(earlier_).c_str());
  std::fflush(stdout);
}

std::string KeptUploadLimit::putBackLeft(const BackupService& service, const std::string& record) {
  if (!std::filesystem::exists(record)) return "";
  const Json::Value kept = readRecord(record);
  if (kept.isNull()) {
    removeRecord(record);
    return "The record of an earlier run's upload limit (" + record +
           ") cannot be read; the daemon's limit is left as it is: check it in the app's settings.";
  }
  const Json::Value held = service.uploadLimit();
  if (held.isNull()) {
    return "The daemon did not say its upload limit; the earlier run's limit stays to be put back by the next run.";
  }
  const std::string earlier = Helper::toJsonString(kept["earlier"]);
  if (!holds(held, kept["walk"])) {
    removeRecord(record);
    return "The daemon holds an upload limit set after the earlier run's walk (" + Helper::toJsonString(held) +
           "); left as it is.";
  }
  if (!service.setUploadLimit(kept["earlier"])) {
    return "The daemon did not take the upload limit it held before the earlier run's walk (" + earlier +
           "); the next run tries again.";
  }
  removeRecord(record);
  return "The earlier run was stopped with the walk's upload limit in the daemon; the limit it held before is back: " +
         earlier;
}

}  // namespace korvi::ui::testing
