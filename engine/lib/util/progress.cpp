/*
 * Keeps a small progress record in a named shared-memory file, so that one process can publish its
 * stage and percentage and others can read them. A writing Progress creates the file, zeroes it
 * and stamps the magic; update() then overwrites the two values in place. get() copies the record
 * and trusts it only if the magic is there. The writer's destructor zeroes the record, which tells
 * readers that still have it mapped that it is withdrawn.
 */
#include <tolvdedup-engine/util/progress.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>

namespace DedupEngine {

namespace {

// Three fields of four bytes: magic at 0, stage at 4, percent at 8.
constexpr size_t kRecordSize = 12;
// O_EXCL makes an existing name fail with FileExist, which CreateOrTruncate relies on to notice a
// leftover.
constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::unique_ptr<tolvkit::ScopedSharedMem> createRecord(const std::string& name, const tolvkit::Path& dir) {
  return std::make_unique<tolvkit::ScopedSharedMem>(name, kCreate, 0600, kRecordSize, PROT_READ | PROT_WRITE,
                                                    MAP_SHARED, 0, dir);
}

// A name the shared-memory layer would accept: one plain component.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::unique_ptr<tolvkit::ScopedSharedMem> open(const std::string& name, ProgAct act, const tolvkit::Path& dir) {
  switch (act) {
    case ProgAct::Read:
      // Without O_CREAT a missing record is an error. The mapping is read-only, so update()
      // belongs to the writing side alone.
      return std::make_unique<tolvkit::ScopedSharedMem>(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, kRecordSize,
                                                        PROT_READ, MAP_SHARED, 0, dir);
    case ProgAct::CreateNew: return createRecord(name, dir);
    case ProgAct::CreateOrTruncate: try { return createRecord(name, dir);
      } catch (const tolvkit::exception::FileExist&) {
        // Truncating in place would write through whatever sits at the name; replace it.
        if (!plainName(name)) throw;
        tolvkit::Path stale = dir;
        stale.join(name);
        // ENOENT means the name vanished after the failed create, which is just as good as
        // removing it here.
        if (::unlink(stale.posix_str().c_str()) != 0 && errno != ENOENT) {
          TOLV_THROW_ERRNO(errno, "failed to unlink stale progress[%s]", stale.posix_str().c_str());
        }
        // Still an exclusive create: if another process takes the name after the unlink, its
        // FileExist reaches the caller.
        return createRecord(name, dir);
      }
  }
  // Reached only with a value that is none of the three actions above.
  TOLV_THROW(tolvkit::exception::InvalidArgument, "invalid progress action[%d]", static_cast<int>(act));
}

}  // namespace

Progress::Progress(const std::string& name, ProgAct act, const tolvkit::Path& dir)
    : name_(name), writable_(act != ProgAct::Read), shm_(open(name, act, dir)) {
  if (writable_) {
    shm_->bzero();
    // Has to follow the zeroing, which would wipe it.
    std::memcpy(shm_->map->get(), PROG_MAGIC, sizeof PROG_MAGIC);
  }
}

Progress::~Progress() {
  if (!writable_) return;
  // An exception leaving a destructor would end the process, so a failure is only logged.
  try {
    std::memset(shm_->map->get(), 0, kRecordSize);
  } catch (...) {
    TOLV_LOG_ERROR("failed to destruct progress");
  }
}

void Progress::update(unsigned stage, float percent) {
  auto* bytes = static_cast<char*>(shm_->map->get());
  const uint32_t value = stage;
  std::memcpy(bytes + 4, &value, sizeof value);
  std::memcpy(bytes + 8, &percent, sizeof percent);
}

ProgressSnapshot Progress::get() const {
  char record[kRecordSize];
  // The magic check and both fields use this one copy, so a writer that withdraws the record
  // afterwards cannot change the result halfway.
  std::memcpy(record, shm_->map->cget(), kRecordSize);
  if (std::memcmp(record, PROG_MAGIC, sizeof PROG_MAGIC) != 0) return {};
  ProgressSnapshot snapshot;
  snapshot.valid = true;
  std::memcpy(&snapshot.stage, record + 4, sizeof snapshot.stage);
  std::memcpy(&snapshot.percent, record + 8, sizeof snapshot.percent);
  return snapshot;
}

}  // namespace DedupEngine
