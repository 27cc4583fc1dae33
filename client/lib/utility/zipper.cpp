#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <tolvkit/fs/own_file.h>
#include <tolvkit/log/log.h>
#include <tolvkit/path/path.h>

#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/zipper.h>

namespace Helper {

Zipper::~Zipper() = default;

Zipper* createZipper() { return new ArchiveZipper; }

}  // namespace Helper

namespace {

constexpr size_t kBlockSize = 8192;

// Throws the archive's error, releasing the handle first (closing it when asked).
[[noreturn]] void handleArchiveError(struct archive* a, bool close) {
  const int number = archive_errno(a);
  const char* text = archive_error_string(a);
  const std::string message = text ? text : "archive error";
  archive_clear_error(a);
  if (close) archive_write_close(a);
  archive_write_free(a);
  if (number == ENOMEM) throw Korvi::Agent::NoMemory("%s", message.c_str());
  throw Korvi::Agent::InternalError(number, "%s", message.c_str());
}

// An open file descriptor, closed on every way out.
class OpenFile {
 public:
  OpenFile(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One listed file: examined and opened before its header, so an unreadable file adds no entry. Only
// what was opened is judged and read: a name swapped after the check cannot bring in another file.
void addEntry(struct archive* a, const Helper::Zipper::Admission& admit, const std::string& path,
              const std::string& entryName) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    TOLV_LOG_ERROR("Failed to stat file: %s\n", path.c_str());
    return;
  }
  // Non-blocking: a pipe planted under the name must not stall the archive.
  OpenFile file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (file.fd() < 0 || ::fstat(file.fd(), &st) != 0) {
    TOLV_LOG_ERROR("failed to open file %s\n", path.c_str());
    return;
  }
  Helper::Zipper::Verdict verdict(S_ISREG(st.st_mode));
  if (verdict.admitted && admit) verdict = admit(st);
  if (!verdict.admitted) {
    if (verdict.why.empty()) {
      TOLV_LOG_WARN("left out file %s: mode[%o], owner[%u], links[%u]\n", path.c_str(),
                    static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                    static_cast<unsigned>(st.st_nlink));
    } else {
      TOLV_LOG_WARN("left out file %s: %s\n", path.c_str(), verdict.why.c_str());
    }
    return;
  }
  struct archive_entry* entry = archive_entry_new();
  if (entry == nullptr) handleArchiveError(a, true);
  const std::string name = entryName.empty() ? tolvkit::Path(path).basename().posix_str() : entryName;
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_size(entry, st.st_size);
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  if (archive_write_header(a, entry) != ARCHIVE_OK) {
    archive_entry_free(entry);
    handleArchiveError(a, true);
  }
  // The entry's size was judged: a file that another process keeps writing is read no further.
  char block[kBlockSize];
  for (off_t left = st.st_size; left > 0;) {
    const ssize_t got = ::read(file.fd(), block, static_cast<size_t>(std::min<off_t>(left, sizeof(block))));
    if (got <= 0) break;
    if (archive_write_data(a, block, static_cast<size_t>(got)) < 0) {
      TOLV_LOG_ERROR("failed to write data\n");
      break;
    }
    left -= got;
  }
  archive_entry_free(entry);
}

}  // namespace

void ArchiveZipper::addFile(const std::string& path, Admission admit, std::string entryName) {
  files_.push_back({path, std::move(admit), std::move(entryName)});
}

int ArchiveZipper::zip(const std::string& archivePath) {
  struct archive* a = archive_write_new();
  // Without a handle the library has no error number to give.
  if (a == nullptr) throw Korvi::Agent::NoMemory("%s", "cannot create an archive handle");
  // Archives land in folders others may write (the log folder): a name planted there is never
  // written. Only this process reads them back (the debug upload).
  OpenFile out(tolvkit::openOwnFile(archivePath, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (out.fd() < 0) {
    const int number = errno;
    archive_write_free(a);
    throw Korvi::Agent::InternalError(number, "cannot open archive '%s'", archivePath.c_str());
  }
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK || archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
      archive_write_open_fd(a, out.fd()) != ARCHIVE_OK) {
    handleArchiveError(a, false);
  }
  for (const Listed& file : files_) addEntry(a, file.admit, file.path, file.entryName);
  // Closing writes the end of the stream and flushes the compressor: a failure here is a lost archive.
  if (archive_write_close(a) != ARCHIVE_OK) handleArchiveError(a, false);
  return archive_write_free(a);
}
