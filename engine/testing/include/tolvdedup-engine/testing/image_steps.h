// Test helper: one backup or one restore of a version of a synthetic image against the cloud stand-in, as the round
// trip and the kill matrix run them. The backup goes through a backup stream of the real worker program (one
// RADedupFile written in 1 MiB pieces, then its checkpoint); the restores compare what comes back with the image.
//
// The process's KORVI_WORKING_SPACE, KORVISERVICE_URL and KORVI_KEY_SERVICE_URL must name the working space and the
// stand-in; the worker program KorviBackupEngine must sit beside the running executable. Free functions, no state
// of their own. Failures of the engine's calls throw from backUpImage; the restores report a failure or the first
// difference as text ("" when the version came back byte for byte) and throw only on failures of the set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

namespace DedupEngine::testing {

class SyntheticImage;

struct ImageBackup {
  tolvkit::Path root;  // the repository
  tolvkit::AuthInfo account;
  std::string target;
  std::string path;          // the image's name in the backup
  std::string previousPath;  // the version it follows, empty for a first version
};

// Backs version `version` (1 or 2) of `image` up as `backup.path`; returns the worker's pid. `beforeClose` (may be
// empty) is called with that pid after the checkpoint, while the stream still holds the worker. The worker ends with
// its last stream; this function does not wait for it.
int backUpImage(const ImageBackup& backup, const SyntheticImage& image, int version,
                const std::function<void(int)>& beforeClose = {});

// "" when what `read(offset, buffer, length)` gives back (the bytes it read) is version `version` of `image`, else
// where it first differs.
std::string compareImage(const SyntheticImage& image, int version,
                         const std::function<size_t(uint64_t, char*, size_t)>& read);

// Restores `path` (its newest committed version) from the stand-in through the Restorer into `scratchFile`, sized
// `size` with the image's zero runs left as holes; "" when the restore ended at `size`.
std::string restoreFromStandinInto(const tolvkit::AuthInfo& account, const std::string& password, uint64_t size,
                                   const std::string& path, const std::string& scratchFile);

// restoreFromStandinInto, then compares the scratch file with version `version` of `image`; the scratch file stays.
std::string restoreImageFromStandin(const tolvkit::AuthInfo& account, const std::string& password,
                                    const SyntheticImage& image, int version, const std::string& path,
                                    const std::string& scratchFile);

// The service keeps a repository's wrapped data keys in its key files, which reach the folder only through the
// object store; with uploads off the stand-in's part is played here: the stream's wrapped key, as the repository
// information caches it, goes into its slot (earlier slots of the file get the same key). `stage` is a scratch
// folder. "" when stored.
std::string storeCachedDataKeys(const tolvkit::Path& root, const std::string& stage);

// Reads `path` back from the repository folder through FileRead and compares it with version `version` of `image`.
// The data keys must be in the folder (storeCachedDataKeys).
std::string restoreImageFromFolder(const tolvkit::Path& root, const tolvkit::AuthInfo& account,
                                   const std::string& password, const SyntheticImage& image, int version,
                                   const std::string& path);

// Reads `path` back from the repository folder through FileRead into `scratchFile`, sized `size`; zero runs stay
// holes. "" when `size` bytes came back. The data keys must be in the folder.
std::string restoreFromFolderInto(const tolvkit::Path& root, const tolvkit::AuthInfo& account,
                                  const std::string& password, uint64_t size, const std::string& path,
                                  const std::string& scratchFile);
}  // namespace DedupEngine::testing
