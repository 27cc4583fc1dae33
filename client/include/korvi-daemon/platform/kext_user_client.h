// The user-client calls of the kernel extension, as the IOKit user-space functions make them: find the
// extension's service by its class, open a connection to it, make external-method calls on that connection and
// close it. Handles are 32-bit numbers, 0 meaning none; results are IOKit return codes, 0 on success.
//
// Thread-safety: every method may be called from any thread; calls on one open connection may run at the same
// time (the log pollers call beside the device controller) and each gets its own answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

class KextUserClient {
 public:
  virtual ~KextUserClient();

  // The services registered under `ioClass` (IOServiceGetMatchingServices of IOServiceMatching): 0 and an
  // iterator, which may yield none; non-zero when the search itself failed.
  virtual int getMatchingServices(const std::string& ioClass, uint32_t* iterator) = 0;
  // The iterator's next service, or 0 when it has none left.
  virtual uint32_t iteratorNext(uint32_t iterator) = 0;
  // Gives back an iterator or a service.
  virtual void objectRelease(uint32_t object) = 0;
  // Opens a user-client connection of type 0 to `service`: 0 and the connection, else the refusal (a service
  // run by anyone but the administrator is refused).
  virtual int serviceOpen(uint32_t service, uint32_t* connect) = 0;
  // Ends the connection; its handle is then invalid.
  virtual int serviceClose(uint32_t connect) = 0;
  // One external-method call (IOConnectCallMethod). Up to *outputCount scalars come back (*outputCount is set
  // to their number) and up to *outputStructSize bytes of structure output (*outputStructSize is set to the
  // bytes written). Null counts ask for nothing.
  virtual int connectCallMethod(uint32_t connect, uint32_t selector, const uint64_t* input, uint32_t inputCount,
                                const void* inputStruct, size_t inputStructSize, uint64_t* output,
                                uint32_t* outputCount, void* outputStruct, size_t* outputStructSize) = 0;
};

// The system's calls. Elsewhere than on macOS the extension's service is a host process on a Unix socket
// (KORVI_KEXT_SOCKET, else "/var/run/korvibackupkext.sock" below the platform root; only the
// second-generation class has one): the class has a service while that socket exists, and a connection is
// admitted only when the process at its other end runs as root.
KextUserClient& systemKextUserClient();

// The calls in use: the system's unless a test installed others.
KextUserClient& currentKextUserClient();

// Installs `client` for the whole process (nullptr restores the system's) and returns the previously
// installed test object. The caller keeps it alive while installed. Tests only.
KextUserClient* setKextUserClientForTesting(KextUserClient* client);

}  // namespace Platform
