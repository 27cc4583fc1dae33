// Test helper: the road of a Mac's image backup as the daemon runs it, for tests, benchmarks and checks of the run
// command. It sets up what the daemon's start leaves for a backup run: a stand-in Mac (an Intel one: the routine
// asks for no password) whose root container has real bytes (BackedWorld: its volume group and the caller's
// volumes), the daemon's cache volume made by its own set-up, a fresh dedup key store, and the extension's device host
// (the built korvi-kexthost) loaded through the world's kextload with every disk's writes mirrored into
// `folder`/mirror. backUp then runs one version from a backup event through the factory's chain: the registration
// attempt, the service's word that the task runs, and the attempt that backs the Mac up. While the road lives the
// process keeps new files private, as the daemon does from its start.
//
// The caller installs the daemon's services (the system database, settings, credentials, the API client and
// connection of account "17", device 345, and a stream factory: ImageStreamRun does) and the engine worker's
// environment before making the road, and keeps them, and the cloud stand-in, until the road ends. The road's
// repository lives on the cache volume of the small container, so the worker's floor of free space is lowered while
// the road lives. unavailable() tells why the road cannot be built here (root, FUSE, loop devices, btrfs); set-up
// failures raise std::runtime_error, and a test fails on them. Process-wide state (environment, IOController, Paths):
// one road at a time, one thread. Programs that include it link korvi-kext-testing and the engine (restored_image.h
// restores through it).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include <korvi-kext/testing/host_process.h>
#include <korvi-kext/testing/standin_extension.h>
#include <tolvdedup-engine/worker/worker_lock.h>
#include <tolvkit/path/path.h>
#include <tolvkit/process/private_files.h>
#include <tolvkit/testing/cloud_standin.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/macos_standin.h>
#include <tolvkit/testing/scoped_env.h>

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
#include <korvi-daemon/service/paths_impl.h>
#include <korvi-daemon/utility/paths.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/restored_image.h>
#include <korvi-daemon/testing/world_device_info.h>

namespace korvi::testing {

// One image a version stored: the member's image key, its object name in the service and the mirror of the disk
// that took it ("" when no disk of the road was left to pair with it).
struct StoredImage {
  std::string key;
  std::string objectName;
  std::string mirror;
};

class ImageBackupRoad {
 public:
  struct Options {
    std::string folder;                // an existing folder of the caller's; the road's files go below it
    std::string hostProgram;           // the built korvi-kexthost
    std::string gptHeader;             // the disk template the daemon ships (client/resources/gpt_header)
    std::vector<WorldVolume> volumes;  // stand-alone volumes of the root container, besides the group
    unsigned containerMiB = 160;       // small btrfs volumes want about 110 MiB
    // Every published disk's writes mirrored into `folder`/mirror (StoredImage::mirror), a test's witness of what
    // the disk took; a benchmark leaves it off, since it writes every byte of the copy a second time.
    bool mirrorDisks = true;
  };

  static constexpr const char* kBundle = "/Library/Extensions/KorviBackupKext.kext";

  // "" when the road can be built here, else the skip text of the first need the machine lacks.
  static std::string unavailable() {
    using tolvkit::testing::Need;
    return tolvkit::testing::unmetNeeds({Need::kRoot, Need::kFuse, Need::kLoopDevices, Need::kBtrfs});
  }

  explicit ImageBackupRoad(const Options& options)
      : folder_(options.folder),
        spaceFloor_("TOLVKIT_NO_SPACE_THRESHOLD", std::to_string(8u << 20)),
        kextSocket_("KORVI_KEXT_SOCKET", options.folder + "/kext.sock"),
        mirrorFolder_("KORVI_KEXT_MIRROR_FOLDER",
                      options.mirrorDisks ? std::optional<std::string>(options.folder + "/mirror") : std::nullopt),
        daemonFolder_(PathsImpl::kDaemonFolderEnv, options.folder + "/resources") {
    NotificationHelper::getInstance().init(nullptr);
    Helper::DedupKeyStore::getInstance().renewStore();  // as the daemon's start does
    Json::Value facts = mac_.world();
    facts["system"]["architecture"] = "X86_64";
    mac_.setWorld(facts);
    if (device_.initialize() != 0) throw std::runtime_error("the device facts were not read");
    world_ = std::make_unique<BackedWorld>(mac_, options.volumes, options.containerMiB);

    std::filesystem::create_directories(folder_ + "/resources");
    std::filesystem::copy_file(options.gptHeader, folder_ + "/resources/gpt_header",
                               std::filesystem::copy_options::overwrite_existing);
    Paths::getInstance().initialize(new PathsImpl);
    pathsInstalled_ = true;
    if (createDefaultSkipVolume() != 0) throw std::runtime_error("the cache volume was not made");
    std::string cacheMount;
    Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, cacheMount);
    cacheVolume_ = mac_.root() + cacheMount;
    repository_ = Paths::getInstance().getDedupRepo();
    // The tools' output goes to the road's folder: a missing one would fail the unload at the end.
    extension_ = std::make_unique<kext::testing::StandinExtension>(mac_.root() + kBundle, options.hostProgram, folder_);
    if (IOController::getInstance().prepareKext(IOConnect::kBundleV2, kBundle) != 0) {
      throw std::runtime_error("the extension was not loaded");
    }
    std::filesystem::create_directories(folder_ + "/ws/log");
    if (IOController::getInstance().init(folder_ + "/ws", false) != 0) {
      throw std::runtime_error("the extension's connection did not open");
    }
    // As the daemon's start: what the run makes is root's alone.
    previousMask_ = tolvkit::process::keepNewFilesPrivate();
  }
  // The extension unloads, the world's mounts and loop devices go. The caller lets go of the run's stream first
  // (its worker holds the repository on the cache volume open until it ends).
  ~ImageBackupRoad() {
    ::umask(previousMask_);
    BackupCmdRunner::getInstance().close();
    IOController::getInstance().close();
    IOController::getInstance().setLoadedKext("");
    extension_.reset();
    world_.reset();
    if (pathsInstalled_) Paths::getInstance().initialize(nullptr);
    NotificationHelper::getInstance().init(nullptr);
  }
  ImageBackupRoad(const ImageBackupRoad&) = delete;
  ImageBackupRoad& operator=(const ImageBackupRoad&) = delete;

  BackedWorld& world() { return *world_; }
  tolvkit::testing::MacosStandin& mac() { return mac_; }
  // The cache volume's folder on this system, and the dedup repository on it.
  const std::string& cacheVolume() const { return cacheVolume_; }
  const std::string& repository() const { return repository_; }

  // Backs version `version` up from a backup event of the whole device, the service answering the start with the
  // running task 900 + version and the base objects with `baseObjects` (an empty object: a full backup), the stream
  // token of the running task being `streamToken`. The last attempt's result (JobResponse); the registration
  // attempt's result when it did not ask for another attempt.
  int backUp(BackupContext& ctx, tolvkit::testing::CloudStandin& cloud, int64_t version, const Json::Value& baseObjects,
             const std::string& streamToken) {
    BackupRestoreEvent event;
    event.id = version;
    event.event_type = EVENT_TYPE_BACKUP;
    event.main_account_id = "17";
    event.trigger_type = 2;
    event.policy.source_type = 1;  // the whole device
    if (ctx.setEventInfo(event, true) != 0) throw std::runtime_error("the event was not stored");
    Json::Value start;
    start["running_task_id"] = Json::UInt64(900 + version);
    start["version_id"] = Json::Int64(version);
    start["result_id"] = Json::UInt64(40 + version);
    reply(cloud, "/agent-backup/v1/backup/start", start);
    Json::Value base;
    base["snapshot_reference"] = !baseObjects.empty();
    base["base_objects"] = baseObjects;
    reply(cloud, "/agent-backup/v1/backup/base-object", base);

    const int registered = attempt(ctx);
    if (registered != JobResponse::Retry) return registered;
    event = ctx.getEventInfo();
    event.running_task_status = RUNNING_TASK_RUNNING;  // the service's update of the running task
    event.dedup_stream_token = streamToken;
    if (ctx.setEventInfo(event, true) != 0) throw std::runtime_error("the event was not stored");
    return attempt(ctx);
  }
  // What the backup handler stores from the service's answer to a finished run: the version is complete, a base
  // for the next.
  static void markComplete(BackupContext& ctx) {
    SnapshotInfo record = ctx.getSnapshotInfo();
    record.status = "complete";
    if (ctx.setSnapshotInfo(record, true) != 0) throw std::runtime_error("the record was not stored");
  }

  // The images the run of `ctx` stored, groups first, each paired in order with a mirror of the disks published
  // since the last call (the run publishes one disk per image, in the same order).
  std::vector<StoredImage> storedImages(BackupContext& ctx) {
    std::vector<std::string> mirrors;
    if (std::filesystem::is_directory(folder_ + "/mirror")) {
      for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/mirror")) {
        const std::string path = entry.path().string();
        if (std::find(seenMirrors_.begin(), seenMirrors_.end(), path) == seenMirrors_.end()) mirrors.push_back(path);
      }
    }
    const auto number = [](const std::string& path) {
      const std::string name = std::filesystem::path(path).stem().string();
      const size_t digits = name.find_first_of("0123456789");
      return digits == std::string::npos ? 0L : std::stol(name.substr(digits));
    };
    std::sort(mirrors.begin(), mirrors.end(),
              [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
    seenMirrors_.insert(seenMirrors_.end(), mirrors.begin(), mirrors.end());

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

  // Waits until the worker of `repository` (the road's, on the cache volume) has ended, as it does once the run's
  // stream is let go; ends it with SIGTERM when it outlives the wait. False when it did not end.
  static bool waitForWorkerEnd(const std::string& repository) {
    if (repository.empty()) return true;
    DedupEngine::Worker::WorkerLock::Info worker;
    try {
      worker = DedupEngine::Worker::WorkerLock::getStatus(tolvkit::Path(repository)).first;
    } catch (const std::exception&) {
      return true;  // no worker ever ran there
    }
    if (worker.pid <= 0) return true;  // kill(-1) would signal every process there is
    if (tolvkit::testing::eventually([&] { return !worker.isAlive(); })) return true;
    ::kill(worker.pid, SIGTERM);
    return tolvkit::testing::eventually([&] { return !worker.isAlive(); });
  }

  // The service's base objects of a next version built on `images` of version `version`.
  static Json::Value baseObjectsOf(const std::vector<StoredImage>& images, int64_t version) {
    Json::Value bases(Json::objectValue);
    for (const StoredImage& image : images) {
      bases[image.key]["object_uuid"] = image.objectName;
      bases[image.key]["target_version_id"] = Json::Int64(version);
      bases[image.key]["object_id"] = 1;
    }
    return bases;
  }

  // The bytes the stand-in took in PUT requests so far (its object store's uploads and the dedup queries), as its
  // log counts them: the log itself keeps the newest requests only.
  static uint64_t uploadedBytes(const tolvkit::testing::CloudStandin& cloud) { return cloud.logTotals().putBytes; }

  // Mounts `imageFile` (a restored or mirrored disk of an image) read-only below the road's folder and compares each
  // target volume, found by name in the container's description, with the snapshot its member of `record` holds in
  // the world: "" when every member's files are there as the snapshot has them, else what differs.
  std::string compareWithSnapshots(const std::string& imageFile, const SnapshotInfo& record, const std::string& key) {
    MountedImage mounted(imageFile, folder_ + "/inspect");
    if (!mounted.ok()) return mounted.error();
    Json::Value description;
    {
      std::ifstream in(mounted.path() + "/.standin-container.json");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!Json::Reader().parse(text, description)) return "the image holds no container description";
    }
    std::string failures;
    size_t compared = 0;
    const auto compare = [&](const APFSVolume& member, const std::string& snapshot) {
      std::string target;
      for (const Json::Value& volume : description["volumes"]) {
        if (volume["name"].asString() == member.alias_name) target = volume["identifier"].asString();
      }
      if (target.empty()) {
        failures += "no volume named '" + member.alias_name + "' on the image\n";
        return;
      }
      failures += treeDifference(world_->snapshotFiles(member.identifier, snapshot), mounted.path() + "/" + target);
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
    if (compared == 0 && failures.empty()) failures = "no member of the record has image " + key;
    return failures;
  }

 private:
  static int attempt(BackupContext& ctx) {
    const std::unique_ptr<Job> chain(Helper::createBackupJob(EVENT_TYPE_BACKUP));
    return chain->handle(&ctx);
  }
  static void reply(tolvkit::testing::CloudStandin& cloud, const std::string& path, const Json::Value& data) {
    Json::Value body;
    body["data"] = data;
    cloud.script(tolvkit::testing::CloudStandin::replyRule(path, 200, body.toStyledString()));
  }

  std::string folder_;
  tolvkit::testing::ScopedEnv spaceFloor_;
  tolvkit::testing::ScopedEnv kextSocket_;
  tolvkit::testing::ScopedEnv mirrorFolder_;
  tolvkit::testing::ScopedEnv daemonFolder_;
  tolvkit::testing::MacosStandin mac_;
  WorldDeviceInfo device_;
  std::unique_ptr<BackedWorld> world_;
  bool pathsInstalled_ = false;
  std::string cacheVolume_;
  std::string repository_;
  std::unique_ptr<kext::testing::StandinExtension> extension_;
  std::vector<std::string> seenMirrors_;
  mode_t previousMask_ = 0;
};

}  // namespace korvi::testing
