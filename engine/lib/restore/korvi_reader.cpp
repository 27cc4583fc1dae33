#include <tolvdedup-engine/restore/korvi_reader.h>

#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvkit/log/log.h>
#include <tolvkit/service_agent/restore_agent.h>

namespace DedupEngine {

KorviReader::~KorviReader() = default;

class KorviFileReader::Impl {
 public:
  Impl(const tolvkit::AuthInfo& authInfo, int fd, uint64_t fileSize, bool ownsFd)
      : authInfo(authInfo), agent(this->authInfo), fd(fd), fileSize(fileSize), ownsFd(ownsFd) {}

  tolvkit::AuthInfo authInfo;
  tolvkit::KorviRestoreAgent agent;
  int fd;
  uint64_t fileSize;
  bool ownsFd;
};

KorviFileReader::KorviFileReader(const tolvkit::AuthInfo& authInfo, const tolvkit::Path& path)
    : impl_(std::make_unique<Impl>(authInfo, -1, 0, false)) {
  const auto [fd, size] = impl_->agent.open(path);
  impl_->fd = fd;
  impl_->fileSize = size;
  impl_->ownsFd = true;
}

KorviFileReader::KorviFileReader(const tolvkit::AuthInfo& authInfo, int fd)
    : impl_(std::make_unique<Impl>(authInfo, fd, 0, false)) {}

KorviFileReader::~KorviFileReader() {
  if (!impl_->ownsFd) return;
  try {
    impl_->agent.close(impl_->fd);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("agent close error [%s]", e.what());
  }
}

std::vector<tolvkit::BlockInfo> KorviFileReader::getBlocks(uint64_t start, uint64_t end, uint32_t maxBlocks) {
  return impl_->agent.getBlockLocations(impl_->fd, start, end, maxBlocks);
}

reader::ParsedReadResult KorviFileReader::getData(uint64_t start, uint64_t end) {
  return reader::parseReadStr(impl_->agent.read(impl_->fd, start, end));
}

uint64_t KorviFileReader::getFileSize() { return impl_->fileSize; }

int KorviFileReader::getFd() { return impl_->fd; }

std::pair<uint64_t, uint64_t> KorviFileReader::getDataSize(uint64_t start, uint64_t end) {
  return impl_->agent.getDataSize(impl_->fd, start, end);
}

uint64_t KorviFileReader::getProgress() { return impl_->agent.getProgress(impl_->fd); }

}  // namespace DedupEngine
