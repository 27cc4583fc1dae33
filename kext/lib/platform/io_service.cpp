#include <korvi-kext/platform/io_service.h>

bool IOService::init(OSDictionary*) {
  openLock_ = IOLockAlloc();
  return openLock_ != nullptr;
}

bool IOService::start(IOService*) {
  started_ = true;
  return true;
}

void IOService::stop(IOService*) { started_ = false; }

bool IOService::attach(IOService* provider) {
  if (provider == nullptr) return false;
  provider_ = provider;
  return true;
}

void IOService::detach(IOService* provider) {
  IOService* expected = provider;
  provider_.compare_exchange_strong(expected, nullptr);
}

bool IOService::terminate(uint32_t) {
  if (inactive_.exchange(true)) return true;
  IOService* provider = provider_.load();
  if (started_) stop(provider);
  if (provider != nullptr) detach(provider);
  return true;
}

bool IOService::terminateClient(IOService* client, uint32_t options) { return client->terminate(options); }

bool IOService::open(IOService* forClient, uint32_t, void*) {
  if (forClient == nullptr || inactive_) return false;
  IOLockHolder hold(openLock_);
  if (openClient_ != nullptr && openClient_ != forClient) return false;
  openClient_ = forClient;
  return true;
}

void IOService::close(IOService* forClient, uint32_t) {
  IOLockHolder hold(openLock_);
  if (openClient_ == forClient) openClient_ = nullptr;
}

bool IOService::isOpen(const IOService* forClient) const {
  IOLockHolder hold(openLock_);
  return forClient == nullptr ? openClient_ != nullptr : openClient_ == forClient;
}

void IOService::free() {
  if (openLock_ != nullptr) IOLockFree(openLock_);
  openLock_ = nullptr;
  OSObject::free();
}
