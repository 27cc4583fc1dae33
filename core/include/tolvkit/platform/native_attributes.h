// The file system's own extended attributes of a file, under the namespace the platform
// gives to user data. Names are the caller's names; the implementation maps them to and
// from the native ones. Each call is one system call (retried when interrupted) and
// reports as the system does: -1 with errno, where a missing attribute is ENODATA and a
// file system without support is ENOTSUP.
//
// ExtendedAttributesManager (tolvkit/os/extended_attributes.h) asks
// currentNativeAttributes(); tests install a stand-in through
// setNativeAttributesForTesting. Implementations are stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tolvkit::platform {

class NativeAttributes {
 public:
  virtual ~NativeAttributes();

  // Stores or replaces the value: 0, or -1 with errno.
  virtual int set(const std::string& path, const std::string& name, const void* value, size_t size) = 0;
  // Copies the value into `buffer`: its byte count, or -1 with errno (ERANGE when it does
  // not fit).
  virtual ssize_t get(const std::string& path, const std::string& name, void* buffer, size_t size) = 0;
  // The names in the user namespace, in the system's order: 0, or -1 with errno.
  virtual int list(const std::string& path, std::vector<std::string>* names) = 0;
  // 0, or -1 with errno.
  virtual int remove(const std::string& path, const std::string& name) = 0;
};

// The system's attributes. Always available.
NativeAttributes& systemNativeAttributes();

// The attributes in use: the system's unless a test installed others.
NativeAttributes& currentNativeAttributes();

// Installs `attributes` for the whole process (nullptr restores the system's) and returns
// the previously installed ones (nullptr when they were the system's). The swap is
// atomic; the caller keeps `attributes` alive until they are replaced. Meant for tests only.
NativeAttributes* setNativeAttributesForTesting(NativeAttributes* attributes);

}  // namespace tolvkit::platform
