// The engine beside two established backup programs on the same synthetic disk image: version 1, then version 2
// (2 % of the blocks rewritten) backed up and both restored and compared byte for byte. The engine runs twice,
// uploading to the cloud stand-in and with uploads off, so that the stand-in's own speed shows; restic and borg run
// when installed (/usr/bin), on local repositories, before the engine, their children measured by wait4. Prints one
// Markdown table per size.
//
//   engine_round_trip_bench [SIZE[K|M|G]]...  (default 1G; KORVI_BENCH_TINY=1: 2 MiB and the engine alone)
//
// With several sizes each runs in a child process of its own, the peers beside the first only, and a last table gives
// the engine's peak memory per step at every size with what it adds per GiB. A peak is VmHWM (resident bytes, file
// pages included): the worker's read from /proc before it exits; the client's backup's this process's, restarted as
// the step starts (/proc/self/clear_refs), so it counts from what the process held then, up to the end of the step's
// clock; each restore's that of a process of its own (korvi-image-restore-client), so it is the restore's alone. The
// figures are reported, never checked; the exit status is 1 only when a restore differs or a step fails.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/bench_size.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/testing/round_trip.h>
#include <tolvdedup-engine/testing/synthetic_image.h>

namespace {

using DedupEngine::testing::diskBytes;
using DedupEngine::testing::RoundTrip;
using DedupEngine::testing::SyntheticImage;

constexpr uint64_t kSeed = 1;
constexpr char kPassphrase[] = "bench passphrase";

// One table row: a version backed up by one tool, and its restore.
struct Row {
  std::string tool;
  int version = 0;
  bool ok = true;
  double backupSeconds = 0;
  double cpuSeconds = 0;
  uint64_t clientPeakRss = 0;
  uint64_t workerPeakRss = 0;  // 0: no worker process
  uint64_t repositoryBytes = 0;
  int64_t uploadedBytes = -1;  // -1: a local repository
  uint64_t growthBytes = 0;
  double restoreSeconds = 0;
  uint64_t restorePeakRss = 0;  // the engine's: the peak of the restore's own process
};

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

std::vector<Row> engineRows(uint64_t size, bool uploads) {
  tolvkit::testing::TempDir folder;
  RoundTrip trip({size, kSeed, uploads, folder.path(), DedupEngine::testing::objectsFolderInMemory(size), true});
  const std::string tool = uploads ? "engine, uploading to the stand-in" : "engine, uploads off";
  std::vector<Row> rows;
  for (int version = 1; version <= 2; ++version) {
    const RoundTrip::Step step = trip.backUp(version);
    if (!step.ok) std::fprintf(stderr, "%s\n", RoundTrip::describe(step).c_str());
    Row row;
    row.tool = tool;
    row.version = version;
    row.ok = step.ok;
    row.backupSeconds = step.wallSeconds;
    row.cpuSeconds = step.cpuSeconds + step.workerCpuSeconds;
    row.clientPeakRss = step.peakRss;
    row.workerPeakRss = step.workerPeakRss;
    row.repositoryBytes = step.repositoryBytes;
    row.uploadedBytes = static_cast<int64_t>(step.uploadedBytes);
    rows.push_back(row);
    if (!step.ok) return rows;
  }
  for (Row& row : rows) {
    const RoundTrip::Step step = trip.restore(row.version);
    if (!step.ok) std::fprintf(stderr, "%s\n", RoundTrip::describe(step).c_str());
    row.ok = row.ok && step.ok;
    row.restoreSeconds = step.wallSeconds;
    row.restorePeakRss = step.peakRss;
  }
  rows[1].growthBytes = rows[1].repositoryBytes - std::min(rows[1].repositoryBytes, rows[0].repositoryBytes);
  return rows;
}

// What one child command used, from wait4.
struct Usage {
  bool ok = false;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  uint64_t peakRss = 0;
};

Usage runChild(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& log) {
  tolvkit::process::SubProcess child(argv);
  for (const auto& [name, value] : env) child.setEnv(name, value);
  child.setStdOutput(tolvkit::Path(log), 0600);
  child.setStdError(tolvkit::Path(log), 0600);
  const auto start = std::chrono::steady_clock::now();
  const int pid = child.forkBackground();
  child.preserve();
  int status = 0;
  struct rusage ru {};
  Usage usage;
  if (::wait4(pid, &status, 0, &ru) != pid) return usage;
  usage.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  usage.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  usage.peakRss = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
  usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!usage.ok) std::fprintf(stderr, "%s failed; see %s\n", argv[0].c_str(), log.c_str());
  return usage;
}

void writeImage(const SyntheticImage& image, int version, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  image.generate(version, [&](uint64_t, const char* data, size_t length) {
    out.write(data, static_cast<std::streamsize>(length));
  });
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A peer program: how it makes a repository, backs the image file up as a named version and restores a version
// into a folder (where it lands below that folder).
struct Peer {
  std::string tool;
  std::string program;
  std::vector<std::string> (*init)(const std::string& repo);
  std::vector<std::string> (*backup)(const std::string& repo, const std::string& image, int version);
  std::vector<std::string> (*restore)(const std::string& repo, const std::string& into, int version);
};

const std::vector<Peer>& peers() {
  static const std::vector<Peer> list = {
      {"restic 0.14 (--compression auto)", "/usr/bin/restic",
       [](const std::string& repo) {
         return std::vector<std::string>{"/usr/bin/restic", "init", "--repository-version", "2", "-r", repo};
       },
       [](const std::string& repo, const std::string& image, int version) {
         return std::vector<std::string>{"/usr/bin/restic",
                                         "-r",
                                         repo,
                                         "backup",
                                         "--compression",
                                         "auto",
                                         "--tag",
                                         "v" + std::to_string(version),
                                         image};
       },
       [](const std::string& repo, const std::string& into, int version) {
         return std::vector<std::string>{
             "/usr/bin/restic", "-r", repo, "restore", "latest", "--tag", "v" + std::to_string(version),
             "--target",        into};
       }},
      {"borg 1.2 (zstd,3)", "/usr/bin/borg",
       [](const std::string& repo) {
         return std::vector<std::string>{"/usr/bin/borg", "init", "-e", "repokey", repo};
       },
       [](const std::string& repo, const std::string& image, int version) {
         return std::vector<std::string>{
             "/usr/bin/borg", "create", "--compression", "zstd,3", repo + "::v" + std::to_string(version), image};
       },
       [](const std::string& repo, const std::string& into, int version) {
         // borg extracts into the working folder.
         return std::vector<std::string>{"/usr/bin/env",  "-C",      into,
                                         "/usr/bin/borg", "extract", repo + "::v" + std::to_string(version)};
       }},
  };
  return list;
}

std::vector<Row> peerRows(const Peer& peer, const SyntheticImage& image) {
  tolvkit::testing::TempDir folder;
  const std::string repo = folder.file("repo");
  const std::string imageFile = folder.file("disk.img");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", folder.path()},          {"XDG_CACHE_HOME", folder.file("cache")}, {"RESTIC_PASSWORD", kPassphrase},
      {"BORG_PASSPHRASE", kPassphrase}, {"BORG_BASE_DIR", folder.path()},
  };
  const std::string log = folder.file("log.txt");
  std::vector<Row> rows;
  if (!runChild(peer.init(repo), env, log).ok) return rows;
  for (int version = 1; version <= 2; ++version) {
    // The image changes in place, as a disk does between backups.
    writeImage(image, version, imageFile);
    const Usage backup = runChild(peer.backup(repo, imageFile, version), env, log);
    Row row;
    row.tool = peer.tool;
    row.version = version;
    row.ok = backup.ok;
    row.backupSeconds = backup.wallSeconds;
    row.cpuSeconds = backup.cpuSeconds;
    row.clientPeakRss = backup.peakRss;
    row.repositoryBytes = diskBytes(repo);
    rows.push_back(row);
  }
  std::filesystem::remove(imageFile);
  for (Row& row : rows) {
    const std::string into = folder.file("restored");
    std::filesystem::create_directories(into);
    const Usage restore = runChild(peer.restore(repo, into, row.version), env, log);
    // Both keep the image's absolute path below the folder (borg without its leading "/").
    const std::string restored = into + imageFile;
    const std::string differs = restore.ok ? DedupEngine::testing::compareWithFile(image, row.version, restored) : "";
    if (!differs.empty()) std::fprintf(stderr, "%s v%d: %s\n", peer.tool.c_str(), row.version, differs.c_str());
    row.ok = row.ok && restore.ok && differs.empty();
    row.restoreSeconds = restore.wallSeconds;
    std::filesystem::remove_all(into);
  }
  rows[1].growthBytes = rows[1].repositoryBytes - std::min(rows[1].repositoryBytes, rows[0].repositoryBytes);
  return rows;
}

void printTable(const std::vector<Row>& rows, uint64_t size) {
  std::printf(
      "| program | version | result | backup s | CPU s | backup MiB/s | peak RSS MiB (client / worker) | repository "
      "MiB | uploaded MiB | growth MiB | restore MiB/s | restore peak RSS MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    char worker[32] = "-";
    if (row.workerPeakRss != 0) std::snprintf(worker, sizeof(worker), "%.0f", mib(row.workerPeakRss));
    char uploaded[32] = "-";
    if (row.uploadedBytes >= 0)
      std::snprintf(uploaded, sizeof(uploaded), "%.1f", mib(static_cast<uint64_t>(row.uploadedBytes)));
    char growth[32] = "-";
    if (row.version == 2) std::snprintf(growth, sizeof(growth), "%.1f", mib(row.growthBytes));
    char restorePeak[32] = "-";
    if (row.restorePeakRss != 0) std::snprintf(restorePeak, sizeof(restorePeak), "%.0f", mib(row.restorePeakRss));
    std::printf("| %s | %d | %s | %.2f | %.2f | %.1f | %.0f / %s | %.1f | %s | %s | %.1f | %s |\n", row.tool.c_str(),
                row.version, row.ok ? "identical" : "FAILED", row.backupSeconds, row.cpuSeconds,
                row.backupSeconds > 0 ? mib(size) / row.backupSeconds : 0.0, mib(row.clientPeakRss), worker,
                mib(row.repositoryBytes), uploaded, growth,
                row.restoreSeconds > 0 ? mib(size) / row.restoreSeconds : 0.0, restorePeak);
  }
}

// One size's engine rows: the size and its rows, as the engine's memory table reads them.
struct SizeRun {
  uint64_t size = 0;
  std::vector<Row> rows;
};

// The engine's peaks per step at each size, and what each adds per GiB from the smallest size to the largest and
// between the two largest, so that growth with the disk shows apart from the fixed part.
void printMemoryTable(const std::vector<SizeRun>& runs) {
  struct Figure {
    const char* name;
    bool uploads;
    int version;
    uint64_t Row::*peak;
  };
  static const Figure figures[] = {
      {"worker, backup", true, 1, &Row::workerPeakRss},    {"worker, backup", true, 2, &Row::workerPeakRss},
      {"worker, backup", false, 1, &Row::workerPeakRss},   {"worker, backup", false, 2, &Row::workerPeakRss},
      {"client, backup", true, 1, &Row::clientPeakRss},    {"client, backup", true, 2, &Row::clientPeakRss},
      {"client, backup", false, 1, &Row::clientPeakRss},   {"client, backup", false, 2, &Row::clientPeakRss},
      {"client, restore", true, 1, &Row::restorePeakRss},  {"client, restore", true, 2, &Row::restorePeakRss},
      {"client, restore", false, 1, &Row::restorePeakRss}, {"client, restore", false, 2, &Row::restorePeakRss},
  };
  std::printf("\nEngine peak RSS, MiB, by image size; the last columns are the added MiB per added GiB.\n\n| step |");
  for (const SizeRun& run : runs) std::printf(" %.0f MiB |", mib(run.size));
  std::printf(" per GiB, first to last size | per GiB, last two sizes |\n|---|");
  for (size_t i = 0; i < runs.size() + 2; ++i) std::printf("---|");
  std::printf("\n");
  const auto find = [](const SizeRun& run, bool uploads, int version) -> const Row* {
    const std::string tool = uploads ? "engine, uploading to the stand-in" : "engine, uploads off";
    for (const Row& row : run.rows) {
      if (row.tool == tool && row.version == version) return &row;
    }
    return nullptr;
  };
  const auto perGiB = [&](const Figure& f, const SizeRun& a, const SizeRun& b) {
    const Row* ra = find(a, f.uploads, f.version);
    const Row* rb = find(b, f.uploads, f.version);
    if (ra == nullptr || rb == nullptr || b.size <= a.size) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f",
                  (mib(rb->*f.peak) - mib(ra->*f.peak)) / (static_cast<double>(b.size - a.size) / (1ull << 30)));
    return std::string(text);
  };
  for (const Figure& f : figures) {
    std::printf("| %s v%d, uploads %s |", f.name, f.version, f.uploads ? "on" : "off");
    for (const SizeRun& run : runs) {
      const Row* row = find(run, f.uploads, f.version);
      if (row == nullptr) {
        std::printf(" - |");
      } else {
        std::printf(" %.0f |", mib(row->*f.peak));
      }
    }
    std::printf(" %s | %s |\n", perGiB(f, runs.front(), runs.back()).c_str(),
                runs.size() > 1 ? perGiB(f, runs[runs.size() - 2], runs.back()).c_str() : "-");
  }
}

// One size in this process: the peers (unless `peersToo` is false), then the engine; its table printed, the engine's
// rows handed back.
bool runSize(uint64_t size, bool peersToo, std::vector<Row>& engine) {
  std::vector<Row> rows;
  std::vector<Row> peerResults;
  try {
    // The peers run first: a child's peak RSS (from wait4) starts at this process's size when it was forked.
    const SyntheticImage image(size, kSeed);
    for (const Peer& peer : peers()) {
      if (tolvkit::testing::benchTiny() || !peersToo) break;
      if (::access(peer.program.c_str(), X_OK) != 0) {
        std::printf("%s is not installed (%s): the engine alone.\n", peer.tool.c_str(), peer.program.c_str());
        continue;
      }
      const std::vector<Row> result = peerRows(peer, image);
      if (result.empty()) std::printf("%s could not make its repository.\n", peer.tool.c_str());
      peerResults.insert(peerResults.end(), result.begin(), result.end());
    }
    for (const bool uploads : {true, false}) {
      const std::vector<Row> part = engineRows(size, uploads);
      rows.insert(rows.end(), part.begin(), part.end());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    printTable(rows, size);
    return false;
  }
  engine = rows;
  rows.insert(rows.end(), peerResults.begin(), peerResults.end());
  std::printf("Image: %.0f MiB, seed %llu; version 2 rewrites 2 %% of the blocks.\n", mib(size),
              static_cast<unsigned long long>(kSeed));
  printTable(rows, size);
  bool ok = true;
  for (const Row& row : rows) ok = ok && row.ok;
  return ok;
}

// The engine rows' peaks, one line each, for the process that ran this size as its child.
void writePeaks(const std::vector<Row>& rows, const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  for (const Row& row : rows) {
    out << (row.tool == "engine, uploads off" ? 0 : 1) << ' ' << row.version << ' ' << row.workerPeakRss << ' '
        << row.clientPeakRss << ' ' << row.restorePeakRss << '\n';
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<Row> readPeaks(const std::string& path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  int uploads = 0;
  Row row;
  while (in >> uploads >> row.version >> row.workerPeakRss >> row.clientPeakRss >> row.restorePeakRss) {
    row.tool = uploads != 0 ? "engine, uploading to the stand-in" : "engine, uploads off";
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes;
  std::string peaksFile;  // set when a parent runs one size of several here
  bool peersToo = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    uint64_t size = 0;
    if (arg == "--peaks" && i + 1 < argc) {
      peaksFile = argv[++i];
    } else if (arg == "--no-peers") {
      peersToo = false;
    } else if (DedupEngine::testing::parseImageNumber(argv[i], size, true) && size != 0) {
      sizes.push_back(size);
    } else {
      std::fprintf(stderr, "usage: %s [SIZE[K|M|G]]...\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes.push_back(tolvkit::testing::benchSize<uint64_t>(1ull << 30, 2ull << 20));
  if (sizes.size() == 1) {
    std::vector<Row> engine;
    const bool ok = runSize(sizes[0], peersToo, engine);
    if (!peaksFile.empty()) writePeaks(engine, peaksFile);
    return ok ? 0 : 1;
  }
  // Each size in a process of its own, so that no size's peaks start from what an earlier one left.
  tolvkit::testing::TempDir folder;
  std::vector<SizeRun> runs;
  bool ok = true;
  for (const uint64_t size : sizes) {
    const std::string peaks = folder.file("peaks.txt");
    const std::string log = folder.file("size.txt");
    std::vector<std::string> child = {tolvkit::Path::exePath().posix_str(), std::to_string(size >> 10) + "K", "--peaks",
                                      peaks};
    if (!runs.empty()) child.push_back("--no-peers");
    const Usage usage = runChild(child, {}, log);
    std::ifstream printed(log);
    std::printf("%s\n", std::string(std::istreambuf_iterator<char>(printed), {}).c_str());
    std::fflush(stdout);
    ok = ok && usage.ok;
    runs.push_back({size, readPeaks(peaks)});
    std::filesystem::remove(peaks);
    std::filesystem::remove(log);
  }
  printMemoryTable(runs);
  return ok ? 0 : 1;
}
