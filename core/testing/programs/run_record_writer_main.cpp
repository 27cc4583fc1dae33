// korvi-run-record RECORD [UID]: a run record (tolvkit/process/run_record.h) written by its one writer, for tests
// that plant a killed run's leftovers by hand. The record's run is this program: it begins the record (with the
// account UID handed a session, where given), prints "PID START_TICKS" of itself on one line, then adds one entry per
// line of its standard input and ends at its end, its run gone as a killed one is:
//   mount POINT          a mount at POINT, over the file system POINT is on now (before the mount)
//   loop DEVICE FILE     the loop device /dev/loopN as it is bound now, and its attachment; FILE names its file in
//                        the reports
//   folder OWNER PATH    a folder of the account OWNER
// Exit status: 0 done, 1 an entry that cannot be read or recorded (said on standard error), 2 a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <tolvkit/platform/loop_device.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/process/run_record.h>

namespace {

void addEntry(tolvkit::process::RunRecord& record, const std::string& line) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (kind == "mount") {
    struct stat info {};
    if (::stat(rest.c_str(), &info) != 0) throw std::runtime_error("no mount point " + rest);
    record.addMount({rest, static_cast<unsigned long long>(info.st_dev)});
  } else if (kind == "loop" && rest.rfind("/dev/loop", 0) == 0 && rest.find(' ') != std::string::npos) {
    const std::string device = rest.substr(0, rest.find(' '));
    const std::optional<tolvkit::platform::LoopBinding> bound =
        tolvkit::platform::loopBindingOf(static_cast<unsigned>(std::stoul(device.substr(9))));
    if (!bound) throw std::runtime_error(device + " is bound to no file");
    const tolvkit::process::RecordedLoop loop{
        bound->major,  bound->minor, bound->backingDevice, bound->backingInode, rest.substr(rest.find(' ') + 1),
        bound->diskSeq};
    record.addLoop(loop);
    record.addLoopAttached(loop);
  } else if (kind == "folder") {
    std::istringstream fields(rest);
    unsigned owner = 0;
    std::string path;
    if (!(fields >> owner) || !std::getline(fields >> std::ws, path) || path.empty()) {
      throw std::runtime_error("a folder needs OWNER PATH: " + line);
    }
    record.addFolder(owner, path);
  } else {
    throw std::runtime_error("no entry of this kind: " + line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s RECORD [UID] < ENTRIES\n", argv[0]);
    return 2;
  }
  try {
    const std::unique_ptr<tolvkit::process::RunRecord> record = tolvkit::process::RunRecord::begin(argv[1]);
    if (argc == 3) record->addAccount(static_cast<unsigned>(std::stoul(argv[2])));
    std::printf("%d %llu\n", ::getpid(), tolvkit::platform::processStartTicks(::getpid()).value_or(0));
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty()) addEntry(*record, line);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
