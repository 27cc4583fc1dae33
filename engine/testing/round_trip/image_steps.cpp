#include <tolvdedup-engine/testing/image_steps.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <tolvkit/records/charge_info.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/api/ra_dedup_file.h>
#include <tolvdedup-engine/api/stream.h>
#include <tolvdedup-engine/api/stream_action.h>
#include <tolvdedup-engine/reader/file_read.h>
#include <tolvdedup-engine/repository/crypto_key_store.h>
#include <tolvdedup-engine/repository/data_key.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/restore/restore_stream.h>
#include <tolvdedup-engine/restore/restorer.h>
#include <tolvdedup-engine/test_support/backup_task.h>
#include <tolvdedup-engine/testing/round_trip.h>
#include <tolvdedup-engine/testing/synthetic_image.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/worker/module_properties.h>

namespace DedupEngine::testing {

namespace {

// The largest piece the generator is asked for, and also the size of the buffers those pieces are
// copied or read into. The two must stay equal, or a piece would overrun its buffer.
constexpr uint64_t kPiece = 1u << 20;

// Truncating to nothing first drops what an earlier run left; growing the file then makes a hole
// that reads as zeros, so callers need to write only the data that isn't zero.
tolvkit::ScopedFd sizedScratchFile(const std::string& path, uint64_t size) {
  tolvkit::ScopedFd out{tolvkit::Path(path), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600};
  if (::ftruncate(out.getFd(), static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("cannot size " + path + ": " + std::strerror(errno));
  }
  return out;
}

// Comparing the range with itself shifted by one byte proves that each byte equals its neighbour,
// so a zero first byte makes them all zero. For 0 0 5 it compares 0 0 with 0 5 and fails. The
// length test comes first because an empty range has no data[0].
bool allZero(const char* data, size_t length) {
  return length == 0 || (data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0);
}

}  // namespace

// Returns an empty string on a match, otherwise the first difference. After that the callback
// returns at once and reads no more, though the generator may run on.
std::string compareImage(const SyntheticImage& image, int version,
                         const std::function<size_t(uint64_t, char*, size_t)>& read) {
  std::string found;
  std::string buffer(kPiece, '\0');
  image.generate(
      version,
      [&](uint64_t offset, const char* data, size_t length) {
        if (!found.empty()) return;
        const size_t got = read(offset, buffer.data(), length);
        // Only the bytes really read are compared, since the rest of the buffer may hold an
        // earlier piece. If 100 bytes of a longer piece arrive and all match, same is 100 and the
        // report names offset + 100 as a short read.
        const size_t same =
            static_cast<size_t>(std::mismatch(data, data + std::min(got, length), buffer.data()).first - data);
        if (same < length) {
          found = "differs from offset " + std::to_string(offset + same) + (got < length ? " (short read)" : "");
        }
      },
      kPiece);
  return found;
}

std::string compareWithFile(const SyntheticImage& image, int version, const std::string& path) {
  tolvkit::ScopedFd file{tolvkit::Path(path), O_RDONLY | O_CLOEXEC};
  struct stat st {};
  // The length is checked first because the comparison reads only the image's own range and would
  // not notice extra bytes at the end.
  if (::fstat(file.getFd(), &st) != 0 || static_cast<uint64_t>(st.st_size) != image.size()) {
    return path + " is not " + std::to_string(image.size()) + " bytes long";
  }
  return compareImage(image, version,
                      [&](uint64_t offset, char* buffer, size_t length) { return file.pread(buffer, length, offset); });
}

// Counts allocated blocks rather than file lengths, so holes cost nothing. Links are not followed
// and folders themselves are not counted; a folder that cannot be opened gives 0.
uint64_t diskBytes(const std::string& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Returns the worker's process id. beforeClose gets the same id after the checkpoint has completed
// and the file object is gone, but while this function still holds the stream; it is not called if
// an earlier step throws.
int backUpImage(const ImageBackup& backup, const SyntheticImage& image, int version,
                const std::function<void(int)>& beforeClose) {
  const tolvkit::AuthInfo task = DedupEngineTest::prepareTask(backup.account, backup.target, 60);
  auto stream =
      API::StreamAction::create(backup.root, task, std::make_shared<CryptoKeyStore>(), BackupFileMode::Normal);
  API::StreamAction::init(stream);
  API::StreamAction::waitInit(stream, LLONG_MIN);
  const int worker = API::getProcessId(stream);
  {
    API::DedupFile::BeginParams begin;
    begin.path = tolvkit::Path(backup.path);
    begin.osName = "Mac OS";
    if (!backup.previousPath.empty()) begin.lastVersionFilePath = tolvkit::Path(backup.previousPath);
    begin.targetID = backup.target;
    // The next piece is made while the engine takes this one, as a reader ahead of the engine would
    // read the disk: the generator is not the engine's time. Declared before the file, so that a write
    // still pending when an error unwinds ends before its buffer goes.
    std::vector<char> buffers[2] = {std::vector<char>(kPiece), std::vector<char>(kPiece)};
    API::RADedupFile file(stream, begin, tolvkit::ChargeInfo::ByTransferSize);
    int next = 0;
    bool pending = false;
    image.generate(
        version,
        [&](uint64_t offset, const char* data, size_t length) {
          // The buffers alternate and at most one write is pending. Piece 0 goes into buffer 0;
          // piece 1 is copied into buffer 1 while write 0 may still run, then waits for it; piece
          // 2 can therefore reuse buffer 0.
          char* copy = buffers[next].data();
          next ^= 1;
          std::memcpy(copy, data, length);
          if (pending) file.waitWrite(LLONG_MIN);
          file.write(offset, copy, length, DataType::DATA);
          pending = true;
        },
        kPiece);
    // The loop waits only for the write before the current one, so the last is still pending here.
    // An image without pieces has none to wait for.
    if (pending) file.waitWrite(LLONG_MIN);
    file.checkpoint(API::DedupFile::EndParams{image.size(), false, "", true});
    file.waitCheckpoint(LLONG_MIN);
  }
  if (beforeClose) beforeClose(worker);
  return worker;
}

std::string restoreFromStandinInto(const tolvkit::AuthInfo& account, const std::string& password, uint64_t size,
                                   const std::string& path, const std::string& scratchFile) {
  const API::Restore::DecryptParams decrypt{password, ""};
  tolvkit::ScopedFd out = sizedScratchFile(scratchFile, size);
  std::mutex mutex;
  std::optional<uint64_t> end;
  std::string failure;
  // Writes go to the offset each result carries, so they need no shared file position; the mutex
  // guards only end and failure.
  auto deliver = [&](const API::Restore::ReadResult& r) {
    if (r.type == API::Restore::ReadResult::kEnd) {
      const std::lock_guard<std::mutex> lock(mutex);
      end = r.offset;
    } else if (r.type == API::Restore::ReadResult::kData) {
      if (::pwrite(out.getFd(), r.data, r.length, static_cast<off_t>(r.offset)) != static_cast<ssize_t>(r.length)) {
        const std::lock_guard<std::mutex> lock(mutex);
        failure = "cannot write " + scratchFile;
      }
    }
    // Zero runs stay the holes of the sized file.
  };
  {
    // The inner scope destroys the restorer before failure and end are read below, and before the
    // descriptor and mutex its callback uses go away.
    API::Restore::Restorer restorer(API::Restore::createStream(account, decrypt), tolvkit::Path(path), deliver, {},
                                    nullptr);
    if (restorer.getFileSize() != size) {
      return "restored size " + std::to_string(restorer.getFileSize()) + ", image " + std::to_string(size);
    }
    restorer.restore();
  }
  if (!failure.empty()) return failure;
  // An end that was never delivered leaves the optional empty, which also compares unequal to
  // size.
  if (end != size) return "the restore did not end at the image's end";
  return "";
}

std::string restoreImageFromStandin(const tolvkit::AuthInfo& account, const std::string& password,
                                    const SyntheticImage& image, int version, const std::string& path,
                                    const std::string& scratchFile) {
  const std::string failure = restoreFromStandinInto(account, password, image.size(), path, scratchFile);
  return failure.empty() ? compareWithFile(image, version, scratchFile) : failure;
}

// Files the wrapped key cached in the repository info under the encrypt folder, going through a
// stage folder. Returns before creating either folder when no key is cached.
std::string storeCachedDataKeys(const tolvkit::Path& root, const std::string& stageFolder) {
  const std::optional<EncryptKeyInfo> info = loadRepoInfo(Repository::getRepoPath(root)).second;
  if (!info || info->wrappedKey.empty()) return "no data key cached in the repository";
  const tolvkit::Path encrypt = Repository::getRepoEncryptPath(root);
  const tolvkit::Path stage(stageFolder);
  std::filesystem::create_directories(encrypt.posix_str());
  std::filesystem::create_directories(stage.posix_str());
  DataKeyWriter writer(encrypt, stage);
  std::list<DataKeyInfo> keys;
  // The mask rounds the id down to the start of its slot group, which needs a power of two. Were
  // DATAKEY_SLOTS 8, key id 13 would give ids 8 to 13, each with the same wrapped key.
  for (uint64_t id = info->keyId & ~uint64_t{DATAKEY_SLOTS - 1}; id <= info->keyId; ++id) {
    keys.emplace_back(id, info->wrappedKey);
  }
  writer.addEncryptedKey(keys);
  std::list<FileMoved> moves;
  writer.flush().getFileMoved(encrypt, stage, moves);
  // A rename cannot cross file systems, so the stage folder has to be on the same one as the
  // repository.
  for (const FileMoved& move : moves) std::filesystem::rename(move.src, move.dst);
  return "";
}

std::string restoreImageFromFolder(const tolvkit::Path& root, const tolvkit::AuthInfo& account,
                                   const std::string& password, const SyntheticImage& image, int version,
                                   const std::string& path) {
  const API::Restore::DecryptParams decrypt{password, ""};
  std::shared_ptr<DecryptKey> key = API::Restore::getTopLevelKey(account, decrypt);
  FileRead reader(root, tolvkit::Path(path), key);
  if (reader.getSize() != image.size()) {
    return "stored size " + std::to_string(reader.getSize()) + ", image " + std::to_string(image.size());
  }
  // The offset is ignored because the reader advances by itself, so this relies on pieces being
  // requested in order and without gaps. Short reads are gathered until the piece is full; a read
  // of 0 ends it early and shows up as a short read.
  return compareImage(image, version, [&](uint64_t, char* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
      const size_t n = reader.read(buffer + got, length - got);
      if (n == 0) break;
      got += n;
    }
    return got;
  });
}

}  // namespace DedupEngine::testing

namespace DedupEngine::testing {

std::string restoreFromFolderInto(const tolvkit::Path& root, const tolvkit::AuthInfo& account,
                                  const std::string& password, uint64_t size, const std::string& path,
                                  const std::string& scratchFile) {
  const API::Restore::DecryptParams decrypt{password, ""};
  std::shared_ptr<DecryptKey> key = API::Restore::getTopLevelKey(account, decrypt);
  FileRead reader(root, tolvkit::Path(path), key);
  if (reader.getSize() != size) {
    return "stored size " + std::to_string(reader.getSize()) + ", image " + std::to_string(size);
  }
  tolvkit::ScopedFd out = sizedScratchFile(scratchFile, size);
  std::string buffer(kPiece, '\0');
  for (uint64_t offset = 0; offset < size;) {
    // The request is capped at what remains: an image of 2.5 MiB asks for at most 1 MiB, 1 MiB and
    // 0.5 MiB. The offset then moves by what was returned, not by what was asked.
    const size_t n = reader.read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(kPiece, size - offset)));
    if (n == 0) return "the stored image ended at " + std::to_string(offset);
    // A piece of zeros is left as a hole, which reads back the same and takes no disk space.
    if (!allZero(buffer.data(), n)) out.pwrite(buffer.data(), n, offset);
    offset += n;
  }
  return "";
}

}  // namespace DedupEngine::testing
