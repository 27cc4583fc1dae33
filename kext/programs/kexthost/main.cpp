// korvi-kexthost: the device host process. Runs until SIGTERM or SIGINT, then removes every disk and exits 0.
//   korvi-kexthost --socket PATH --mount-folder DIR --device-list FILE [--mirror-folder DIR]
// Where the environment names a run record (tolvkit/process/run_record.h), the host adds itself, its folder's mount and
// each disk's loop device to it before it attaches them.
#include <korvi-kext/host/kext_host.h>
#include <tolvkit/process/private_files.h>
#include <tolvkit/process/run_record.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  korvi::kext::host::HostSettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--socket") {
      settings.socketPath = value;
    } else if (name == "--mount-folder") {
      settings.mountFolder = value;
    } else if (name == "--device-list") {
      settings.publish.deviceListPath = value;
    } else if (name == "--mirror-folder") {
      settings.publish.mirrorFolder = value;
    } else {
      std::fprintf(stderr, "korvi-kexthost: unknown option %s\n", name.c_str());
      return 64;
    }
  }
  if (argc % 2 == 0 || settings.socketPath.empty() || settings.mountFolder.empty()) {
    std::fprintf(stderr,
                 "usage: korvi-kexthost --socket PATH --mount-folder DIR --device-list FILE [--mirror-folder DIR]\n");
    return 64;
  }
  try {
    settings.publish.record = tolvkit::process::RunRecord::fromEnvironment();
    if (settings.publish.record) settings.publish.record->addProcess(::getpid());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvi-kexthost: %s\n", e.what());
    return 1;
  }
  // Files the host makes (socket, device list, mirrors, the disks' caches) are root's alone.
  tolvkit::process::keepNewFilesPrivate();
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocked before any thread starts, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::string error;
  auto host = korvi::kext::host::KextHost::start(settings, &error);
  if (host == nullptr) {
    std::fprintf(stderr, "korvi-kexthost: %s\n", error.c_str());
    return 1;
  }
  int received = 0;
  sigwait(&stops, &received);
  host.reset();
  return 0;
}
