/*
 * Stores the repository's commit ids and an optional encryption key record in one file, a
 * fixed-size header followed by a body. saveRepoInfo builds both in memory and writes them to a
 * new file. loadRepoInfo reads the body in pieces, extending a CRC as it goes, and decodes ids and
 * key only once that CRC matches the header. The key id and public key CRC sit in the header and
 * the two keys in the body, so a key record is assembled from both.
 */
#include <tolvdedup-engine/repository/repo_info.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/file_util.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

// 256 slots of 8 bytes, 2048 bytes in all.
constexpr size_t kIdsSize = 256 * 8;

// A key block: the key itself, or zeros when there is none.
std::string keyBlock(const std::string& key, size_t size) {
  // Zeros keep the layout fixed: the file is equally long with and without a key, and loading
  // recognises a missing key by them.
  if (key.empty()) return std::string(size, '\0');
  if (key.size() != size) {
    TOLV_THROW(ex::InvalidArgument, "bad parameter, size[%zd], key size[%zd]", static_cast<ssize_t>(size),
               static_cast<ssize_t>(key.size()));
  }
  return key;
}

}  // namespace

// Called for its exception, not its result: a half-filled record cannot be constructed. The fields
// stay writable, so keyBlock checks the sizes again on saving.
EncryptKeyInfo::EncryptKeyInfo(uint64_t id, std::string local, std::string wrapped, uint32_t crc)
    : keyId(id), localKey(std::move(local)), wrappedKey(std::move(wrapped)), publicKeyCrc(crc) {
  emptyCheck();
}

// Sets one bit for each part present; UINT64_MAX means no id and 0 no CRC. Only 0 (empty) and 15
// (complete) are valid. An id with both keys but no CRC gives 1 + 2 + 4 = 7 and throws.
bool EncryptKeyInfo::emptyCheck() const {
  unsigned flags = 0;
  if (keyId != UINT64_MAX) flags |= 1;
  if (!localKey.empty()) flags |= 2;
  if (!wrappedKey.empty()) flags |= 4;
  if (publicKeyCrc != 0) flags |= 8;
  if (flags == 0) return true;
  if (flags == 15) return false;
  TOLV_THROW(ex::Exception, "bad encryption key, result[%u]", flags);
}

uint32_t EncryptKeyInfo::getCRC(const std::string& publicKey) { return crc32(0, publicKey.data(), publicKey.size()); }

RepoInfoHeader::RepoInfoHeader() : RepoFileHeader(REPO_INFO_MAGIC, 0, RepoInfoVersion::MINOR) {}

RepoInfoHeader::RepoInfoHeader(tolvkit::ScopedFd& fd, OpenAction action)
    : RepoFileHeader(fd, REPO_INFO_MAGIC, RepoInfoVersion(), action) {}

// The key id takes bytes 12 to 19, between the data CRC and the public key CRC at 20.
uint64_t RepoInfoHeader::getKeyId() const { return be::load64(get(12)); }

void RepoInfoHeader::setKeyId(uint64_t keyId) {
  char bytes[8];
  be::store64(bytes, keyId);
  set(12, bytes, sizeof bytes);
}

uint32_t RepoInfoHeader::getPublicKeyCrc() const { return be::load32(get(20)); }

void RepoInfoHeader::setPublicKeyCrc(uint32_t crc) {
  char bytes[4];
  be::store32(bytes, crc);
  set(20, bytes, sizeof bytes);
}

tolvkit::Path getRepoInfoPath(const tolvkit::Path& dir) {
  tolvkit::Path path = dir;
  return path.join(REPO_INFO_FILENAME);
}

// Creates the file and never replaces one. The body is built before the file is opened, so a key
// of the wrong size throws with nothing left on disk.
void saveRepoInfo(RepoCommitIds ids, const std::optional<EncryptKeyInfo>& info, const tolvkit::Path& dir) {
  std::string body(kIdsSize, '\0');
  for (size_t i = 0; i < ids.size(); ++i) be::store64(body.data() + i * 8, ids[i]);
  body += keyBlock(info ? info->localKey : std::string(), EncryptKeyInfo::LOCAL_KEY_SIZE);
  body += keyBlock(info ? info->wrappedKey : std::string(), EncryptKeyInfo::WRAPPED_KEY_SIZE);

  RepoInfoHeader header;
  // Covers the whole body, including the zeros of a missing key, so loading has to feed the same
  // bytes in the same order.
  header.setDataCrc(crc32(0, body.data(), body.size()));
  header.setKeyId(info ? info->keyId : UINT64_MAX);
  header.setPublicKeyCrc(info ? info->publicKeyCrc : 0);
  const std::string bytes = std::string(header.output(), IndexHeader::SIZE) + body;

  const tolvkit::Path path = getRepoInfoPath(dir);
  // O_EXCL turns an existing file into an error, and mode 0600 keeps the key material to the
  // owner. The pointer lets the handler below close the file before unlinking it.
  auto fd = std::make_unique<tolvkit::ScopedFd>(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The open stays outside the try: if it fails because the file exists, that file is not ours and
  // must not be unlinked.
  try {
    fd->write(bytes.data(), bytes.size());
    fd->fsync();
  } catch (...) {
    fd.reset();
    forceUnlink(path);  // the file was ours: never leave one without a valid header
    throw;
  }
}

std::pair<RepoCommitIds, std::optional<EncryptKeyInfo>> loadRepoInfo(const tolvkit::Path& dir) {
  const tolvkit::Path path = getRepoInfoPath(dir);
  tolvkit::ScopedFd fd(path, O_RDONLY | O_CLOEXEC);
  RepoInfoHeader header(fd, OpenAction::Read);
  std::string ids(kIdsSize, '\0');
  fd.secureRead(ids.data(), ids.size());
  uint32_t crc = crc32(0, ids.data(), ids.size());

  std::string localKey;
  std::string wrappedKey;
  const auto [major, minor] = header.getVer();
  // Version 0.1 has the two key blocks behind the ids; 0.0 ends after the ids and leaves both keys
  // empty.
  if (major == 0 && minor == 1) {
    localKey.resize(EncryptKeyInfo::LOCAL_KEY_SIZE);
    fd.secureRead(localKey.data(), localKey.size());
    crc = crc32(crc, localKey.data(), localKey.size());
    wrappedKey.resize(EncryptKeyInfo::WRAPPED_KEY_SIZE);
    fd.secureRead(wrappedKey.data(), wrappedKey.size());
    crc = crc32(crc, wrappedKey.data(), wrappedKey.size());
  } else if (!(major == 0 && minor == 0)) {
    TOLV_THROW(ex::DataCorrupt, "unknown version[%s]", path.posix_str().c_str());
  }
  if (crc != header.getDataCrc()) TOLV_THROW(ex::DataCorrupt, "Invalid info[%s]", path.posix_str().c_str());

  RepoCommitIds out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = be::load64(ids.data() + i * 8);
  std::optional<EncryptKeyInfo> key;
  // The local key alone decides: if it is all zeros there is no key, even when the header carries
  // an id. Otherwise the constructor throws unless the other parts are present too.
  if (std::any_of(localKey.begin(), localKey.end(), [](char c) { return c != 0; })) {
    key.emplace(header.getKeyId(), std::move(localKey), std::move(wrappedKey), header.getPublicKeyCrc());
  }
  return {out, std::move(key)};
}

// The server may be ahead of the client, never behind. A slot the server does not list counts as
// 0: local 5 passes against 7 or 5, but throws against 4 or a missing entry. The lowest offending
// slot is reported.
void checkCommitID(const RepoCommitIds& local, const std::map<uint8_t, uint64_t>& server) {
  // Wider than the map's key type on purpose: a uint8_t counter could never reach a size of 256.
  for (unsigned slot = 0; slot < local.size(); ++slot) {
    const auto it = server.find(static_cast<uint8_t>(slot));
    if (it == server.end()) {
      if (local[slot] != 0) {
        TOLV_THROW(DedupException, "client larger than server, stream[%u], commit client[%llu]", slot,
                   static_cast<unsigned long long>(local[slot]));
      }
    } else if (local[slot] > it->second) {
      TOLV_THROW(DedupException, "client larger than server, stream[%u], commit client[%llu], server[%llu]", slot,
                 static_cast<unsigned long long>(local[slot]), static_cast<unsigned long long>(it->second));
    }
  }
}

}  // namespace DedupEngine
