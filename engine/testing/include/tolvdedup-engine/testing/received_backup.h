// Backups the cloud stand-in received: the real write chain of one stream per version writes a file into an
// encrypted, compressing repository, uploads its buckets to the stand-in's object store and tells the service its
// compositions, as the worker does; the stream's data key is wrapped under a given repository public key. The
// stand-in's restore service then gives such files back (see its README). Used by tests of the restore side.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/service_agent/backup_agent.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>

#include <tolvdedup-engine/testing/back_chain.h>

namespace DedupEngine::testing {

inline constexpr uint64_t kReceivedBlock = 4096;

// Data blocks that compress and that do not, single zero blocks (stored as data), a run of zero blocks from block 40
// to 47 and blocks repeated from earlier in the file.
inline std::string receivedContent(uint32_t seed, size_t blocks) {
  std::mt19937_64 random(seed);
  std::string bytes(blocks * kReceivedBlock, '\0');
  for (size_t b = 0; b < blocks; ++b) {
    char* block = bytes.data() + b * kReceivedBlock;
    if (b % 6 == 2 || (b >= 40 && b < 48)) continue;
    if (b % 5 == 4 && b >= 10) {
      std::memcpy(block, bytes.data() + (b - 10) * kReceivedBlock, kReceivedBlock);
      continue;
    }
    for (size_t i = 0; i < kReceivedBlock; i += 8) {
      const uint64_t v = (b % 2) ? random() : (random() & 0x0101010101010101ULL);
      std::memcpy(block + i, &v, 8);
    }
  }
  return bytes;
}

class ReceivedBackups {
 public:
  // A new repository below `dir`; `account` is a stand-in account whose signing key the stand-in accepts.
  ReceivedBackups(const std::string& dir, tolvkit::AuthInfo account, std::string repositoryPublicPem)
      : root_(dir + "/repo"), account_(std::move(account)), publicPem_(std::move(repositoryPublicPem)) {
    ::mkdir(root_.posix_str().c_str(), 0755);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::Encrypted);
  }
  ~ReceivedBackups() {
    if (engine_) engine_->clearWorkingFile();
  }
  ReceivedBackups(const ReceivedBackups&) = delete;
  ReceivedBackups& operator=(const ReceivedBackups&) = delete;

  // One version of `path` as a task of its own on `target`: the [from, to) ranges of `content` (gaps stay holes),
  // over the file's last version when `overReference`, ended at the content's size and committed.
  void backUp(const std::string& target, const std::string& path, const std::string& content,
              const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool overReference) {
    startEngine(target);
    ChainHarness chain(*engine_, auth_, "received-" + std::to_string(::getpid()));
    std::unique_ptr<FileInfo> source;
    if (overReference) source = std::make_unique<FileInfo>(engine_->fileMapRead->get(tolvkit::Path(path)));
    auto file = std::make_shared<const OpenedFile>(tolvkit::Path(path), std::move(source), nullptr, 0, 0, target);
    for (size_t i = 0; i < ranges.size(); ++i) {
      chain.write(file, content, ranges[i].first, ranges[i].second, i + 1 == ranges.size());
    }
    engine_->completeFlush(chain.flush(), false);
    // The worker's checkpoint call: the service commits what the stream sent.
    tolvkit::KorviBackupAgent(auth_).checkpoint({chain.stream().streamId}, 0);
  }

 private:
  void startEngine(const std::string& target) {
    if (engine_) {
      engine_->clearWorkingFile();
      engine_.reset();
    }
    auth_ = account_;
    tolvkit::KorviBackupAgent::createDedupfile(auth_, "backup", target, "ident", false, 60);
    auth_.dedupToken = tolvkit::KorviBackupAgent::getDedupToken(auth_, target, "ident");
    auth_.flags = 3;
    const std::string plain(32, '\x3c');
    auto key = std::make_unique<CryptoKey>(plain, RSAEncrypt(plain, publicPem_, false));
    engine_ = std::make_unique<EngineState>(root_, auth_,
                                            std::make_unique<CryptoKeyWrap>(NEW_KEY_ID, 0x5eed, std::move(key)));
  }

  tolvkit::Path root_;
  tolvkit::AuthInfo account_;
  std::string publicPem_;
  tolvkit::AuthInfo auth_;
  std::unique_ptr<EngineState> engine_;
};

}  // namespace DedupEngine::testing
