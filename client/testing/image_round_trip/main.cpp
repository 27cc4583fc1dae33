// Backs the volumes of a small built-in Mac up as the daemon does from a backup event, and checks what a user would
// get back, against the local cloud stand-in and the engine's real worker (KorviBackupEngine beside this program):
//   korvi-image-round-trip
// The stand-in Mac's container is btrfs on a loop device: its volume group (System and Data) and a volume
// "Projects", a few MiB of files each. Version 1 is a full copy of every image onto a disk the extension's host
// publishes; then files are added, changed and deleted, and version 2 copies only the change onto disks rebuilt from
// version 1. Each image of each version is restored from the stand-in into a sparse file, compared with what its disk
// took (extent by extent), mounted read-only and compared with its snapshot's files (diff -r). One line per step;
// exit status 1 when a step fails, 2 when this machine cannot run it (root, FUSE, loop devices, btrfs). The working
// folder is below TMPDIR and removed at the end.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/job.h>

#include <korvi-daemon/testing/backed_world.h>
#include <korvi-daemon/testing/image_backup_road.h>
#include <korvi-daemon/testing/restored_image.h>
#include <korvi-daemon/testing/standalone_image_road.h>
#include <tolvkit/testing/macos_standin.h>

namespace {

using korvi::testing::BackedWorld;
using korvi::testing::compareExtents;
using korvi::testing::ImageBackupRoad;
using korvi::testing::overlayExtents;
using korvi::testing::restoreToSparseFile;
using korvi::testing::StandaloneImageRoad;
using korvi::testing::StoredImage;
using korvi::testing::unrepeatedBytes;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char* kVolume = "disk3s8";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
double mib(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

class Trip {
 public:
  explicit Trip(StandaloneImageRoad& run) : run_(run), road_(run.road()) {}

  // Backs version `version` up; prints its line; false when it did not end done.
  bool backUp(int64_t version, const char* what) {
    const uint64_t uploaded = ImageBackupRoad::uploadedBytes(run_.cloud());
    const auto start = std::chrono::steady_clock::now();
    BackupContext ctx;
    const int result = road_.backUp(ctx, run_.cloud(), version, base_, run_.streamToken());
    const double seconds = secondsSince(start);
    if (result != JobResponse::Done) {
      std::printf("  %s backup of version %lld FAILED: the run ended with %d\n", what, static_cast<long long>(version),
                  result);
      return false;
    }
    ImageBackupRoad::markComplete(ctx);  // the service's answer to the run's finish: the next version's base
    record_ = ctx.getSnapshotInfo();
    previous_ = images_;
    images_ = road_.storedImages(ctx);
    base_ = ImageBackupRoad::baseObjectsOf(images_, version);
    std::printf(
        "  %s backup of version %lld: %zu images copied by asr onto published disks and streamed into the "
        "engine, %.1f MiB uploaded, %.1f s\n",
        what, static_cast<long long>(version), images_.size(),
        mib(ImageBackupRoad::uploadedBytes(run_.cloud()) - uploaded), seconds);
    std::fflush(stdout);
    return true;
  }

  // Restores every image of the last version and checks it; one line per image.
  bool checkRestores(const std::string& tag) {
    auto stream = run_.restoreStream();
    bool ok = true;
    for (size_t i = 0; i < images_.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::string expected = images_[i].mirror;
      std::string failure = expected.empty() ? "no disk took the image" : "";
      if (failure.empty() && !previous_.empty()) {
        // A next version's disk was rebuilt from the previous one and took only the writes since.
        expected = run_.file(tag + "-expected-" + std::to_string(i) + ".img");
        failure = i < previous_.size() ? overlayExtents(previous_[i].mirror, expected)
                                       : "the previous version has no such image";
        if (failure.empty()) failure = overlayExtents(images_[i].mirror, expected);
      }
      const std::string restored = run_.file(tag + "-restored-" + std::to_string(i) + ".img");
      if (failure.empty()) failure = restoreToSparseFile(stream, images_[i].objectName, restored);
      if (failure.empty()) failure = compareExtents(restored, expected);
      if (failure.empty()) failure = road_.compareWithSnapshots(restored, record_, images_[i].key);
      if (failure.empty()) {
        std::printf(
            "    restored %s: equals its disk extent by extent, mounts read-only and shows the snapshot's "
            "files, %.1f s\n",
            images_[i].objectName.c_str(), secondsSince(start));
      } else {
        std::printf("    restore of %s FAILED: %s\n", images_[i].objectName.c_str(), failure.c_str());
        ok = false;
      }
      std::filesystem::remove(restored);
      std::fflush(stdout);
    }
    return ok;
  }

 private:
  StandaloneImageRoad& run_;
  ImageBackupRoad& road_;
  Json::Value base_{Json::objectValue};
  SnapshotInfo record_;
  std::vector<StoredImage> images_;
  std::vector<StoredImage> previous_;
};

bool run() {
  ImageBackupRoad::Options options;
  options.volumes = {{kVolume, "Projects", "3C3C3C3C-0000-4000-8000-00000000003C", "/Volumes/Projects", false, {}}};
  options.containerMiB = 256;
  options.gptHeader = KORVI_GPT_HEADER;
  options.hostProgram = KORVI_KEXTHOST_PROGRAM;
  StandaloneImageRoad road(options);
  BackedWorld& mac = road.road().world();
  mac.writeFile(BackedWorld::kSystem, "System/Library/version.txt", "14.2.1\n");
  mac.writeFile(BackedWorld::kData, "Users/anna/notes.txt", "first notes\n");
  mac.writeFile(BackedWorld::kData, "Users/anna/photo.bin", unrepeatedBytes(3 * kMiB, 1));
  mac.writeFile(kVolume, "src/main.c", "int main() { return 0; }\n");
  mac.writeFile(kVolume, "assets/blob.bin", unrepeatedBytes(4 * kMiB, 2));
  mac.writeFile(kVolume, "old.txt", "soon gone\n");
  std::printf("  a Mac with a volume group (System, Data: 3 MiB of files) and the volume Projects (4 MiB)\n");

  Trip trip(road);
  bool ok = trip.backUp(31, "full") && trip.checkRestores("v1");
  if (ok) {
    mac.writeFile(BackedWorld::kData, "Users/anna/new.bin", unrepeatedBytes(kMiB, 3));
    mac.writeFile(BackedWorld::kData, "Users/anna/notes.txt", "second notes, longer than the first\n");
    mac.writeFile(kVolume, "src/main.c", "int main() { return 1; }\n");
    mac.removeFile(kVolume, "old.txt");
    std::printf("  files added (1 MiB), changed and deleted\n");
    ok = trip.backUp(32, "incremental") && trip.checkRestores("v2");
  }
  if (!road.stopRun()) {
    std::printf("  the engine worker did not end with its stream\n");
    ok = false;
  }
  return ok;
}

}  // namespace

int main() {
  std::printf("Image backup of a built-in Mac through the daemon's backup chain, restored from the stand-in\n");
  std::fflush(stdout);
  const std::string why = ImageBackupRoad::unavailable();
  if (!why.empty()) {
    std::printf("  cannot run here: %s\n", why.c_str());
    return 2;
  }
  bool ok = false;
  try {
    ok = run();
  } catch (const std::exception& e) {
    std::printf("  set-up FAILED: %s\n", e.what());
  }
  // The stand-in Mac's disks are released as the run ends; one left attached fails the run (its holder said above).
  if (tolvkit::testing::MacosStandin::failedReleases() > 0) {
    std::printf("  the stand-in Mac's release FAILED: its disks may still be attached\n");
    ok = false;
  }
  std::printf("%s\n", ok ? "Both versions of every image restored equal to their disks, showing their snapshots' files."
                         : "IMAGE BACKUP FAILED");
  return ok ? 0 : 1;
}
