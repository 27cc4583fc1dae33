#include <korvi-daemon/backup/global_stream.h>

#include <tolvkit/exception/exception.h>

GlobalStream& GlobalStream::getInstance() {
  static GlobalStream holder;
  return holder;
}

GlobalStream::GlobalStream(Helper::StreamFactory factory) : factory_(std::move(factory)) {}

void GlobalStream::setFactory(Helper::StreamFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factory_ = std::move(factory);
}

std::shared_ptr<Helper::Stream> GlobalStream::setup(const std::string& mainAccountId, const std::string& dedupToken,
                                                    const std::string& privateKey, const std::string& agentId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!factory_) TOLV_THROW(tolvkit::exception::Exception, "no dedup stream factory installed");
  std::shared_ptr<Helper::Stream> stream(factory_(mainAccountId, dedupToken, privateKey, agentId));
  if (!stream) TOLV_THROW(tolvkit::exception::Exception, "the dedup stream factory made no stream");
  stream_ = stream;
  dedupToken_ = dedupToken;
  return stream;
}

std::pair<std::shared_ptr<Helper::Stream>, std::string> GlobalStream::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {stream_, dedupToken_};
}

void GlobalStream::teardown() {
  std::lock_guard<std::mutex> lock(mutex_);
  stream_.reset();
  dedupToken_.clear();
}
