#include <tolvkit/process/run_record.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/platform/boot_id.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/platform/process_table.h>

namespace tolvkit::process {

namespace {

constexpr const char* kFormatLine = "korvi-run-record 1";

// A field that may hold blanks as one word: blank, tab, newline and backslash as three-digit octal escapes.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char code[5];
      std::snprintf(code, sizeof code, "\\%03o", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool octal = text[i] == '\\' && i + 3 < text.size() && text.find_first_not_of("01234567", i + 1) >= i + 4;
    if (octal) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

void writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) TOLV_THROW_ERRNO(errno, "cannot write the run record %s", path.c_str());
    done += static_cast<size_t>(wrote);
  }
}

std::string lineOf(const RecordedProcess& process) {
  return "process " + std::to_string(process.pid) + " " + std::to_string(process.startTicks) + " " +
         escaped(process.command.empty() ? "?" : process.command);
}
std::string lineOf(const RecordedLoop& loop) {
  return "loop " + std::to_string(loop.major) + " " + std::to_string(loop.minor) + " " +
         std::to_string(loop.backingDevice) + " " + std::to_string(loop.backingInode) + " " + escaped(loop.backing);
}
std::string attachedLineOf(const RecordedLoop& loop) {
  return "attached " + std::to_string(loop.major) + " " + std::to_string(loop.minor) + " " +
         std::to_string(loop.diskSeq) + " " + std::to_string(loop.backingDevice) + " " +
         std::to_string(loop.backingInode);
}
std::string lineOf(const RecordedMount& mount) {
  return "mount " + std::to_string(mount.beneath) + " " + escaped(mount.point);
}
std::string lineOf(const RecordedFolder& folder) {
  return "folder " + std::to_string(folder.owner) + " " + escaped(folder.path);
}

// One line of a record into `run`; false for a line of no known form.
bool readLine(const std::string& line, RecordedRun& run) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  std::string path;
  if (kind == "account") {
    unsigned uid = 0;
    if (!(in >> uid)) return false;
    run.accounts.push_back(uid);
  } else if (kind == "process") {
    RecordedProcess process;
    if (!(in >> process.pid >> process.startTicks >> path) || process.pid <= 0) return false;
    process.command = unescaped(path);
    run.processes.push_back(process);
  } else if (kind == "folder") {
    RecordedFolder folder;
    if (!(in >> folder.owner >> path) || path.empty() || path[0] != '/') return false;
    folder.path = unescaped(path);
    run.folders.push_back(folder);
  } else if (kind == "loop") {
    RecordedLoop loop;
    if (!(in >> loop.major >> loop.minor >> loop.backingDevice >> loop.backingInode >> path)) return false;
    loop.backing = unescaped(path);
    run.loops.push_back(loop);
  } else if (kind == "attached") {
    RecordedLoop attached;
    if (!(in >> attached.major >> attached.minor >> attached.diskSeq >> attached.backingDevice >>
          attached.backingInode)) {
      return false;
    }
    for (auto loop = run.loops.rbegin(); loop != run.loops.rend(); ++loop) {
      if (loop->major == attached.major && loop->minor == attached.minor &&
          loop->backingDevice == attached.backingDevice && loop->backingInode == attached.backingInode) {
        loop->diskSeq = attached.diskSeq;
        break;
      }
    }
  } else if (kind == "mount") {
    RecordedMount mount;
    if (!(in >> mount.beneath >> path) || path.empty() || path[0] != '/') return false;
    mount.point = unescaped(path);
    run.mounts.push_back(mount);
  } else {
    return false;
  }
  return true;
}

std::string bodyOf(const RecordedRun& run) {
  std::string text;
  for (const unsigned uid : run.accounts) text += "account " + std::to_string(uid) + "\n";
  for (const RecordedProcess& process : run.processes) text += lineOf(process) + "\n";
  for (const RecordedFolder& folder : run.folders) text += lineOf(folder) + "\n";
  for (const RecordedLoop& loop : run.loops) {
    text += lineOf(loop) + "\n";
    if (loop.diskSeq != 0) text += attachedLineOf(loop) + "\n";
  }
  for (const RecordedMount& mount : run.mounts) text += lineOf(mount) + "\n";
  return text;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ofThisBoot(const RecordedRun& run) { return !run.boot.empty() && run.boot == platform::bootId(); }

std::optional<RecordedRun> readRunRecord(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    TOLV_THROW_ERRNO(errno, "cannot open the run record %s", path.c_str());
  }
  // What the record names gets ended: only a record this account alone could have written is read.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    TOLV_THROW_ERRNO(EPERM, "the run record %s is no file of this account's alone", path.c_str());
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      TOLV_THROW_ERRNO(error, "cannot read the run record %s", path.c_str());
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  // A last line without its end is one whose add was cut short: what it names was never attached.
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFormatLine) return std::nullopt;
  RecordedRun run;
  if (!std::getline(lines, line)) return std::nullopt;
  std::istringstream starter(line);
  std::string word;
  if (!(starter >> word >> run.pid >> run.startTicks) || word != "run" || run.pid <= 0) return std::nullopt;
  starter >> run.boot;  // none in an earlier build's record
  // A line of a later build's kind is left to that build.
  while (std::getline(lines, line)) readLine(line, run);
  return run;
}

std::unique_ptr<RunRecord> RunRecord::begin(const std::string& path, const RecordedRun& carried) {
  const std::string part = path + ".part";
  ::unlink(part.c_str());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) TOLV_THROW_ERRNO(errno, "cannot write the run record %s", part.c_str());
  try {
    const int pid = ::getpid();
    const std::string boot = platform::bootId();
    writeAll(fd,
             std::string(kFormatLine) + "\nrun " + std::to_string(pid) + " " +
                 std::to_string(platform::processStartTicks(pid).value_or(0)) + (boot.empty() ? "" : " " + boot) +
                 "\n" + bodyOf(carried),
             part);
    if (::fsync(fd) != 0) TOLV_THROW_ERRNO(errno, "cannot sync the run record %s", part.c_str());
    if (::rename(part.c_str(), path.c_str()) != 0) {
      TOLV_THROW_ERRNO(errno, "cannot put the run record in place at %s", path.c_str());
    }
    const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  const int append = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (append < 0) TOLV_THROW_ERRNO(errno, "cannot open the run record %s", path.c_str());
  return std::unique_ptr<RunRecord>(new RunRecord(path, append));
}

std::unique_ptr<RunRecord> RunRecord::fromEnvironment() {
  const char* named = std::getenv(kRunRecordVariable);
  if (named == nullptr || *named == '\0') return nullptr;
  const std::string path = named;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) TOLV_THROW_ERRNO(errno, "cannot open the run record %s", path.c_str());
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    TOLV_THROW_ERRNO(EPERM, "the run record %s is no file of this account's alone", path.c_str());
  }
  return std::unique_ptr<RunRecord>(new RunRecord(path, fd));
}

RunRecord::RunRecord(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

RunRecord::~RunRecord() { ::close(fd_); }

void RunRecord::addLine(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // One write per line: lines of the run's other programs, appended at the same time, never land inside it.
  const std::string text = line + "\n";
  const ssize_t wrote = ::write(fd_, text.data(), text.size());
  if (wrote != static_cast<ssize_t>(text.size())) {
    TOLV_THROW_ERRNO(wrote < 0 ? errno : EIO, "cannot add to the run record %s", path_.c_str());
  }
  if (::fdatasync(fd_) != 0) TOLV_THROW_ERRNO(errno, "cannot sync the run record %s", path_.c_str());
}

void RunRecord::addAccount(unsigned uid) { addLine("account " + std::to_string(uid)); }

void RunRecord::addProcess(int pid) {
  RecordedProcess process;
  process.pid = pid;
  const std::optional<unsigned long long> ticks = platform::processStartTicks(pid);
  if (!ticks) TOLV_THROW_ERRNO(ESRCH, "process %d to record is gone", pid);
  process.startTicks = *ticks;
  process.command = platform::systemProcessTable().commandName(pid).value_or("");
  addProcess(process);
}

void RunRecord::addProcess(const RecordedProcess& process) { addLine(lineOf(process)); }

void RunRecord::addFolder(unsigned owner, const std::string& path) { addLine(lineOf(RecordedFolder{owner, path})); }

void RunRecord::addLoop(const RecordedLoop& loop) { addLine(lineOf(loop)); }

void RunRecord::addLoopAttached(const RecordedLoop& loop) { addLine(attachedLineOf(loop)); }

void RunRecord::addMount(const RecordedMount& mount) { addLine(lineOf(mount)); }

}  // namespace tolvkit::process
