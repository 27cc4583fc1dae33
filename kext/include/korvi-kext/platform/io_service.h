// The kernel's service object, the small part of it that the extension's classes rely on: a provider link
// (attach/detach), start/stop, termination, publication (registerService) and exclusive opening by one client.
// Termination is synchronous here: the object turns inactive, is stopped when it was started and detaches from
// its provider. The provider link is read without a lock (an atomic pointer); the rest is called by one thread
// at a time per object, except open/close/isOpen, which lock.
#pragma once

#include <korvi-kext/platform/io_lock.h>
#include <korvi-kext/platform/os_object.h>

#include <atomic>
#include <cstdint>

class OSDictionary;

class IOService : public OSObject {
 public:
  virtual bool init(OSDictionary* properties = nullptr);
  virtual bool start(IOService* provider);
  virtual void stop(IOService* provider);
  virtual bool attach(IOService* provider);
  virtual void detach(IOService* provider);
  // Makes the object inactive, stops it when started and detaches it; answers whether it was terminated.
  virtual bool terminate(uint32_t options = 0);
  virtual bool terminateClient(IOService* client, uint32_t options);
  // Admits one client at a time (the same client again is admitted).
  virtual bool open(IOService* forClient, uint32_t options = 0, void* argument = nullptr);
  virtual void close(IOService* forClient, uint32_t options = 0);
  // Whether `forClient` has the object open, or for nullptr whether any client has.
  virtual bool isOpen(const IOService* forClient = nullptr) const;

  void registerService() { registered_ = true; }
  bool isRegistered() const { return registered_; }
  bool isInactive() const { return inactive_; }
  IOService* getProvider() const { return provider_.load(); }

 protected:
  IOService() = default;
  void free() override;

 private:
  std::atomic<IOService*> provider_{nullptr};
  std::atomic<bool> registered_{false};
  std::atomic<bool> inactive_{false};
  bool started_ = false;
  IOLock* openLock_ = nullptr;
  const IOService* openClient_ = nullptr;
};
