#include <korvi-daemon/utility/paths.h>

Paths::Impl::~Impl() = default;

Paths& Paths::getInstance() {
  static Paths paths;
  return paths;
}

void Paths::initialize(Impl* impl) { impl_.store(std::shared_ptr<Impl>(impl)); }

namespace {

template <class Call>
std::string ask(const std::shared_ptr<Paths::Impl>& impl, Call call) {
  return impl ? call(*impl) : std::string();
}

}  // namespace

std::string Paths::getWorkingSpacePath() const {
  return ask(impl_.load(), [](Impl& impl) { return impl.getWorkingSpacePath(); });
}

std::string Paths::getAppFolderPath() const {
  return ask(impl_.load(), [](Impl& impl) { return impl.getAppFolderPath(); });
}

std::string Paths::getTmpPath() const {
  return ask(impl_.load(), [](Impl& impl) { return impl.getTmpPath(); });
}

std::string Paths::getDedupRepo() const {
  return ask(impl_.load(), [](Impl& impl) { return impl.getDedupRepo(); });
}

std::string Paths::getCertPath() const {
  return ask(impl_.load(), [](Impl& impl) { return impl.getCertPath(); });
}

std::string Paths::getRunningFilePath() const {
  return ask(impl_.load(), [](Impl& impl) { return impl.getRunningFilePath(); });
}

std::string Paths::getExtendedPath(const std::string& key) const {
  return ask(impl_.load(), [&key](Impl& impl) { return impl.getExtendedPath(key); });
}
