// Test support: a Mac's image backup as the daemon runs it from a backup event, over real bytes. The chain of the
// factory runs against the cloud stand-in `cloud` and the engine's real worker (KorviBackupEngine beside the running
// program); the stand-in Mac's root container has real bytes (BackedWorld: its volume group and the caller's
// stand-alone volumes); the extension's device host is loaded by the world's kextload, and every write its disks
// take is mirrored into a sparse file of `<folder>/mirror`. The caller writes the volumes' files through world(),
// backs versions up with backUp(), finds what a run stored with storedImages() and checks it with checkRestored().
//
// Construction installs the daemon's process-wide services (system database, settings, credentials, the API client,
// paths, the extension's controller) and the environment the tools read; the destructor puts them back, lets the
// run's stream go and waits for its worker. The caller owns the engine's world (its stand-in, the dedup key
// material, the logger) and keeps it alive longer than this object. Set-up failures raise std::runtime_error;
// unavailable() tells beforehand why this machine cannot run it (root, FUSE, loop devices, btrfs). One per process
// at a time; one thread.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/standin_extension.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/worker/worker_lock.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/backup_jobs/backup_job_factory.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/cache_volume.h>
#include <korvi-daemon/helper/dedup_key_store.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/kext/io_connect.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/paths.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/image_stream_run.h>
#include <korvi-daemon/testing/restored_image.h>
#include <korvi-daemon/testing/world_device_info.h>
#include <korvi-daemon/testing/world_volume.h>

namespace korvi::testing {

class ImageBackupRoad {
 public:
  struct Options {
    std::string folder;                               // a folder of the caller's, empty; the road's files go below it
    tolvkit::testing::CloudStandin* cloud = nullptr;  // the engine world's stand-in
    tolvkit::AuthInfo task;                           // the run's task: its dedup token is the run stream's
    std::vector<WorldVolume> volumes;                 // stand-alone volumes beside the basic world's group
    unsigned containerMiB = 160;                      // real bytes of the root container
    std::string gptHeader;                            // the partition-table template the daemon ships
    std::string hostProgram;                          // the built korvi-kexthost
    // The worker's floor of free space on the cache volume, which the repository shares with the small container.
    uint64_t spaceFloor = 8ull << 20;
  };
  // One stored image of a version: the member's image key, its object name in the service and the disk that took it.
  struct StoredImage {
    std::string key;
    std::string objectName;
    std::string mirror;
  };

  static constexpr const char* kStartPath = "/agent-backup/v1/backup/start";
  static constexpr const char* kBasePath = "/agent-backup/v1/backup/base-object";

  // Why this machine cannot run the road, or "".
  static std::string unavailable() {
    std::string why = korvi::kext::testing::hostCannotRunReason();
    if (why.empty()) why = tolvkit::testing::MacosStandin::realBytesUnavailable();
    if (why.empty()) why = mountingUnavailable();
    return why;
  }

  explicit ImageBackupRoad(Options options)
      : options_(std::move(options)),
        spaceFloor_("TOLVKIT_NO_SPACE_THRESHOLD", std::to_string(options_.spaceFloor)),
        kextSocket_("KORVI_KEXT_SOCKET", file("kext.sock")),
        mirrorFolder_("KORVI_KEXT_MIRROR_FOLDER", file("mirror")),
        daemonFolder_(PathsImpl::kDaemonFolderEnv, file("resources")) {
    if (options_.cloud == nullptr) throw std::runtime_error("the road needs the cloud stand-in");
    try {
      setUp();
    } catch (...) {
      release();  // a member-wise unwinding would leave the process-wide services pointing into it
      throw;
    }
  }
  ~ImageBackupRoad() { release(); }
  ImageBackupRoad(const ImageBackupRoad&) = delete;
  ImageBackupRoad& operator=(const ImageBackupRoad&) = delete;

  // Closes the image driver and the extension's controller and lets go of the run's stream; true once its worker
  // has ended (SIGTERM when it outlives its streams), and when there was none. The destructor does it when the
  // caller did not.
  bool stopRun() {
    if (stopped_) return true;
    stopped_ = true;
    BackupCmdRunner::getInstance().close();
    IOController::getInstance().close();
    IOController::getInstance().setLoadedKext("");
    services_.reset();  // lets go of the run's stream: its worker ends
    return waitForWorker();
  }

  BackedWorld& world() { return *world_; }
  // The cache volume's folder on this machine and the dedup repository the worker runs on.
  const std::string& cacheVolume() const { return cacheVolume_; }
  const std::string& repository() const { return repository_; }
  std::string file(const std::string& name) const { return options_.folder + "/" + name; }

  // One backup of version `version`: the registration attempt, the service's word that the task runs, then the
  // attempt that backs the Mac up; `baseObjects` as the service answers them. The final attempt's result; -1 when
  // the registration attempt did not end as the service's word expects.
  int backUp(BackupContext& ctx, int64_t version, const Json::Value& baseObjects) {
    BackupRestoreEvent event;
    event.id = version;
    event.event_type = EVENT_TYPE_BACKUP;
    event.main_account_id = "17";
    event.trigger_type = 2;
    event.policy.source_type = 1;  // the whole device
    if (ctx.setEventInfo(event, true) != 0) return -1;
    Json::Value start;
    start["running_task_id"] = Json::UInt64(900 + version);
    start["version_id"] = Json::Int64(version);
    start["result_id"] = Json::UInt64(40 + version);
    reply(kStartPath, start);
    Json::Value base;
    base["snapshot_reference"] = !baseObjects.empty();
    base["base_objects"] = baseObjects;
    reply(kBasePath, base);

    if (attempt(ctx) != JobResponse::Retry) return -1;
    event = ctx.getEventInfo();
    event.running_task_status = RUNNING_TASK_RUNNING;
    event.dedup_stream_token = options_.task.dedupToken;
    if (ctx.setEventInfo(event, true) != 0) return -1;
    return attempt(ctx);
  }
  // The base objects the service names for the next version of the images of a complete version `version`.
  static Json::Value baseObjectsOf(const std::vector<StoredImage>& images, int64_t version) {
    Json::Value bases(Json::objectValue);
    for (const StoredImage& image : images) {
      bases[image.key]["object_uuid"] = image.objectName;
      bases[image.key]["target_version_id"] = Json::Int64(version);
      bases[image.key]["object_id"] = 1;
    }
    return bases;
  }

  // The images the run stored, the group's first; the disks that took them (those not in `seenMirrors`, which
  // takes them) in publishing order.
  std::vector<StoredImage> storedImages(BackupContext& ctx, std::vector<std::string>& seenMirrors) const {
    std::vector<std::string> mirrors;
    for (const auto& entry : std::filesystem::directory_iterator(file("mirror"))) {
      const std::string path = entry.path().string();
      if (std::find(seenMirrors.begin(), seenMirrors.end(), path) == seenMirrors.end()) mirrors.push_back(path);
    }
    const auto number = [](const std::string& path) {
      const std::string name = std::filesystem::path(path).stem().string();
      return std::stoi(name.substr(name.find_first_of("0123456789")));
    };
    std::sort(mirrors.begin(), mirrors.end(),
              [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
    seenMirrors.insert(seenMirrors.end(), mirrors.begin(), mirrors.end());
    std::vector<StoredImage> images;
    const SnapshotInfo record = ctx.getSnapshotInfo();
    for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
      std::vector<std::string> keys;
      for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        if (group.type == APFSVolumeTYPE::Backup) keys.push_back(ImageHelper::makeImageKey(container.uuid, group.uuid));
      }
      for (const APFSVolume& volume : container.apfs_volumes) {
        if (volume.type == APFSVolumeTYPE::Backup)
          keys.push_back(ImageHelper::makeImageKey(container.uuid, volume.uuid));
      }
      for (const std::string& key : keys) {
        StoredImage image{key, "", ""};
        for (const DeviceSpec::Image& stored : record.device_spec.images) {
          if (ImageHelper::getImageUUID(stored.image_name) == key) image.objectName = stored.image_name;
        }
        if (images.size() < mirrors.size()) image.mirror = mirrors[images.size()];
        images.push_back(image);
      }
    }
    return images;
  }

  // Mounts a restored image read-only and compares each target volume with the snapshot its source member holds:
  // "" when every member of image `key` shows its snapshot's files, else what differs. `compared` counts them.
  std::string snapshotFilesDifference(const std::string& imageFile, const SnapshotInfo& record, const std::string& key,
                                      size_t& compared) {
    MountedImage mounted(imageFile, file("inspect"));
    if (!mounted.ok()) return mounted.error();
    Json::Value description;
    if (!Json::Reader().parse(readText(mounted.path() + "/.standin-container.json"), description)) {
      return "the restored image holds no container description";
    }
    const auto targetOf = [&](const std::string& name) {
      for (const Json::Value& volume : description["volumes"]) {
        if (volume["name"].asString() == name) return volume["identifier"].asString();
      }
      return std::string();
    };
    std::string differences;
    const auto compare = [&](const APFSVolume& member, const std::string& snapshot) {
      const std::string target = targetOf(member.alias_name);
      std::string difference = target.empty() ? "no volume in " + readText(mounted.path() + "/.standin-container.json")
                                              : treeDifference(world_->snapshotFiles(member.identifier, snapshot),
                                                               mounted.path() + "/" + target);
      if (!difference.empty()) differences += member.alias_name + ": " + difference + "\n";
      ++compared;
    };
    for (const APFSContainer& container : record.device_spec.disk_layout.apfs_containers) {
      for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        if (ImageHelper::makeImageKey(container.uuid, group.uuid) != key) continue;
        for (const APFSVolume& member : group.apfs_volumes) compare(member, group.snapshot_id);
      }
      for (const APFSVolume& volume : container.apfs_volumes) {
        if (ImageHelper::makeImageKey(container.uuid, volume.uuid) == key) compare(volume, volume.snapshot_id);
      }
    }
    return differences;
  }

  // Restores image `image` from the stand-in into `restored` and checks it against `expected` (its disk's content)
  // and the snapshot's files: "" when both hold, else what failed.
  std::string checkRestored(const std::shared_ptr<DedupEngine::API::Restore::Stream>& stream, const StoredImage& image,
                            const std::string& expected, const SnapshotInfo& record, const std::string& restored) {
    std::string failure = restoreToSparseFile(stream, image.objectName, restored);
    if (failure.empty()) failure = compareExtents(restored, expected);
    if (!failure.empty()) return image.objectName + ": " + failure;
    size_t compared = 0;
    failure = snapshotFilesDifference(restored, record, image.key, compared);
    if (failure.empty() && compared == 0) failure = "no volume of the record belongs to it";
    return failure.empty() ? "" : image.objectName + ": " + failure;
  }

  // Restores every image of a version (`expected[i]` the content of image i's disk) into files named by `tag` and
  // checks each as checkRestored does: "" when all hold, else one line per image that failed.
  std::string checkVersion(const std::shared_ptr<DedupEngine::API::Restore::Stream>& stream,
                           const std::vector<StoredImage>& images, const std::vector<std::string>& expected,
                           const SnapshotInfo& record, const std::string& tag) {
    if (images.size() != expected.size()) return "one disk's content is wanted per image";
    std::string failures;
    for (size_t i = 0; i < images.size(); ++i) {
      const std::string failure =
          checkRestored(stream, images[i], expected[i], record, file(tag + "-restored-" + std::to_string(i) + ".img"));
      if (!failure.empty()) failures += failure + "\n";
    }
    return failures;
  }
  // What the disk of the next version of an image holds: it was rebuilt from the previous version (`previous`, the
  // previous disk's mirror) and took the writes in `mirror` since; written to `into`. "" or what failed.
  static std::string rebuiltDisk(const std::string& previous, const std::string& mirror, const std::string& into) {
    std::string failure = overlayExtents(previous, into);
    return failure.empty() ? overlayExtents(mirror, into) : failure;
  }

  // The bytes the object store took so far.
  uint64_t uploadedBytes() const {
    uint64_t total = 0;
    for (const Json::Value& request : options_.cloud->log()) {
      if (request["method"].asString() == "PUT") total += request["body_length"].asUInt64();
    }
    return total;
  }

 private:
  static constexpr const char* kBundle = "/Library/Extensions/KorviBackupKext.kext";

  void setUp() {
    services_.emplace(file("system-db.sqlite"), options_.cloud->baseUrl(), options_.task, "");
    if (!services_->ready()) throw std::runtime_error("the system database did not open");
    ClientLogService::getInstance().setInsertLogDBFn([](const LogData&) { return 0; });
    NotificationHelper::getInstance().init(nullptr);
    Helper::DedupKeyStore::getInstance().renewStore();  // as the daemon's start does

    mac_ = std::make_unique<tolvkit::testing::MacosStandin>();
    Json::Value facts = mac_->world();
    facts["system"]["architecture"] = "X86_64";  // an Intel Mac: the routine needs no password
    mac_->setWorld(facts);
    if (device_.initialize() != 0) throw std::runtime_error("the device facts were not read from the world");
    world_ = std::make_unique<BackedWorld>(*mac_, options_.volumes, options_.containerMiB);

    std::filesystem::create_directories(file("resources"));
    std::filesystem::copy_file(options_.gptHeader, file("resources/gpt_header"));
    Paths::getInstance().initialize(new PathsImpl);
    if (createDefaultSkipVolume() != 0) throw std::runtime_error("the cache volume was not made");
    std::string cacheMount;
    if (Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, cacheMount) != 0) {
      throw std::runtime_error("the cache volume's mount path was not stored");
    }
    cacheVolume_ = mac_->root() + cacheMount;
    repository_ = Paths::getInstance().getDedupRepo();
    extension_ = std::make_unique<korvi::kext::testing::StandinExtension>(mac_->root() + kBundle, options_.hostProgram,
                                                                          file("kext"));
    if (IOController::getInstance().prepareKext(IOConnect::kBundleV2, kBundle) != 0) {
      throw std::runtime_error("the extension was not loaded");
    }
    std::filesystem::create_directories(file("ws/log"));
    if (IOController::getInstance().init(file("ws"), false) != 0) {
      throw std::runtime_error("the extension's controller did not connect");
    }
  }
  void release() {
    stopRun();
    extension_.reset();
    world_.reset();
    mac_.reset();
    Paths::getInstance().initialize(nullptr);
    NotificationHelper::getInstance().init(nullptr);
    ClientLogService::getInstance().setInsertLogDBFn({});
  }

  static std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static int attempt(BackupContext& ctx) {
    const std::unique_ptr<Job> chain(Helper::createBackupJob(EVENT_TYPE_BACKUP));
    return chain->handle(&ctx);
  }
  void reply(const std::string& path, const Json::Value& data) const {
    Json::Value body;
    body["data"] = data;
    options_.cloud->script(tolvkit::testing::CloudStandin::replyRule(path, 200, body.toStyledString()));
  }
  // The worker of the run's repository (on the cache volume) holds its files open until it ends.
  bool waitForWorker() const {
    if (repository_.empty()) return true;
    DedupEngine::Worker::WorkerLock::Info worker;
    try {
      worker = DedupEngine::Worker::WorkerLock::getStatus(tolvkit::Path(repository_)).first;
    } catch (const std::exception&) {
      return true;
    }
    if (worker.pid <= 0) return true;
    if (!tolvkit::testing::eventually([&] { return !worker.isAlive(); })) ::kill(worker.pid, SIGTERM);
    return tolvkit::testing::eventually([&] { return !worker.isAlive(); });
  }

  Options options_;
  tolvkit::testing::ScopedEnv spaceFloor_;
  tolvkit::testing::ScopedEnv kextSocket_;
  tolvkit::testing::ScopedEnv mirrorFolder_;
  tolvkit::testing::ScopedEnv daemonFolder_;
  std::optional<ImageStreamRun> services_;
  std::unique_ptr<tolvkit::testing::MacosStandin> mac_;
  WorldDeviceInfo device_;
  std::unique_ptr<BackedWorld> world_;
  std::string cacheVolume_;
  std::string repository_;
  std::unique_ptr<korvi::kext::testing::StandinExtension> extension_;
  bool stopped_ = false;
};

}  // namespace korvi::testing
