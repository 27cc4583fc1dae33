// The test backup-file wrapper: writes one file through a backup stream with the dedup file API while keeping an
// answer file beside the repository (a plain local file holding exactly the bytes the backed-up file must hold), then
// checks the backup by reading ranges back through the stream while the file is incomplete, and by restoring the
// whole committed file from the cloud service and comparing it with the answer byte for byte.
//
// Test support for engine test programs; no program of the system uses it. One thread at a time. Checks fail with
// DedupException; errors of the stream, the worker, the service agents and the file system pass on. Every log line
// is written at error level.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/test_support/test_helpers.h>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine {
enum class BackupFileMode : int;
namespace API {
class Stream;
namespace Restore {
struct DecryptParams;
}
}  // namespace API
}  // namespace DedupEngine

namespace DedupEngineTest {

// The content of DATA writes: random bytes, or counting text (createSequenceData from the write's file offset); any
// other value writes DATA without content (a null pointer).
enum class DataContentType : int { Random = 1, Sequence = 2 };

enum class VerifyMode : int { Sequential = 0, Random = 1 };

// The previous version of a file: its path in the repository (empty for a first version) and its expected layout.
struct ReferenceFile {
  tolvkit::Path path;
  std::list<Composition> layout;
};

class BackupFile {
 public:
  // Opens the answer file (root + path + ".ans", mode 0600, created empty; for a reference version the reference's
  // answer file, which it continues) and the dedup file on `stream`, or on a new stream made by prepareStream when it
  // is null. `name` is not used.
  BackupFile(const tolvkit::AuthInfo& auth, const tolvkit::Path& root, const tolvkit::Path& file,
             const ReferenceFile& ref, const std::string& name, DedupEngine::BackupFileMode mode,
             DataContentType contentType, std::shared_ptr<DedupEngine::API::Stream> stream);
  ~BackupFile();
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;

  // Appends a run of test data type -1 (sparse: only the offset moves), 0 DATA (pieces of at most 2 MiB), 1 ZERO or
  // 2 HOLE, and the same bytes to the answer. Returns the new end offset (for sparse: the bytes skipped so far).
  // InvalidArgument for another type.
  uint64_t write(int type, uint64_t size);
  // Ends the file at `end` and checkpoints the stream; the answer is cut at `end`.
  void checkpoint(uint64_t end, const std::string& text);
  // Ends the file at `end` without a checkpoint.
  void close(uint64_t end, const std::string& text);
  uint64_t getEndOff() const;
  tolvkit::Path getAnsPath() const;
  // The reference's layout with this version's writes merged in, cut at the last checkpoint or close.
  const std::list<Composition>& getExpectedLayout() const;

  // Reads [begin, end) back through the stream (Sequential), or five random 4096-aligned ranges of at least three
  // blocks within it (Random; begin and end 4096-aligned; nothing for a range under 4096 bytes), and compares every
  // piece with the answer: its place in the answer's layout and its bytes.
  void verifyIncompleteFile(VerifyMode mode, uint64_t begin, uint64_t end);
  // After the checkpoint: the service's block and delta sizes against the expected layouts (when the layout is
  // tracked), then a whole restore of the file into root + path + ".restore" (which must not exist) compared with
  // the answer byte for byte. `clean` then calls clean().
  void verifyCompleteFile(const DedupEngine::API::Restore::DecryptParams& decryptParams, bool clean);
  // Reads [offset, offset + length) through the stream and drops the result.
  void read(uint64_t offset, uint64_t length);
  // Deletes the answer file and lets go of the dedup file.
  void clean();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Backs up a first version of `file` with `writes` (test data type, size) as a new "backup" task on `target`, with
// counting content, and checkpoints it at its end; with `decryptParams` also verifyCompleteFile. Returns the end
// offset and the expected layout, the reference of the file's next version.
std::pair<uint64_t, std::list<Composition>> prepareReferenceFile(
    const tolvkit::Path& root, const tolvkit::AuthInfo& auth, const std::string& target, const tolvkit::Path& file,
    const std::vector<std::pair<int, uint64_t>>& writes,
    const std::optional<DedupEngine::API::Restore::DecryptParams>& decryptParams);

}  // namespace DedupEngineTest
