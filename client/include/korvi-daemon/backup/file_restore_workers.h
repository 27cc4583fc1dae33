// The two stages of a restore attempt's pipeline. This daemon downloads no object and writes no
// file: each stage logs its start and its end and returns, touching neither its input nor the
// context it borrows (which must outlive it). The write-file stage keeps the entry points a
// restore of files would fill; none of them has an effect.
#pragma once

#include <list>
#include <memory>
#include <string>

#include <korvi-daemon/pipeline/pipeline.h>
#include <korvi-daemon/utility/pobject.h>

namespace Json {
class Value;
}  // namespace Json

class FileRestoreContext;

class FileRestoreDownloadWorker : public PipelineWorker {
 public:
  explicit FileRestoreDownloadWorker(FileRestoreContext* ctx) : ctx_(ctx) {}
  ~FileRestoreDownloadWorker() override;
  void run() override;

 private:
  // Held for the download a restore of files would do; this daemon's stage only logs.
  [[maybe_unused]] FileRestoreContext* ctx_;
};

class FileRestoreWriteFileWorker : public PipelineWorker {
 public:
  explicit FileRestoreWriteFileWorker(FileRestoreContext* ctx) : ctx_(ctx) {}
  ~FileRestoreWriteFileWorker() override;
  void run() override;

  void handleObject(const Json::Value& object);
  void handleFolder(const Json::Value& folder);
  void handleFile(const Json::Value& file);
  // Whether the parent folder of the current object is in place: false.
  bool checkParent();
  // Whether the destination may be written: true, leaving `exists` alone.
  bool checkDestination(bool overwrite, bool& exists);
  void insertRestoreMetadataFailLog(const std::string& path);
  // Queues the metadata of `path` for when its folder is complete: 0.
  int stackAndRestoreMetadata(const std::string& path, const PObject& metadata);

 private:
  // Held for the writes a restore of files would do; this daemon's stage only logs.
  [[maybe_unused]] FileRestoreContext* ctx_;
  std::shared_ptr<PObject> object_;
  std::list<PObject> metadata_;
};
