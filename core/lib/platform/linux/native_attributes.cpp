// The native extended attributes on Linux: the "user." namespace of the xattr calls.
#include <tolvkit/platform/native_attributes.h>

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

namespace tolvkit::platform {

namespace {

constexpr const char* kNativePrefix = "user.";
// Length of kNativePrefix without its terminator; list strips exactly this many characters, so the
// two must change together.
constexpr size_t kNativePrefixSize = 5;

std::string nativeName(const std::string& name) { return kNativePrefix + name; }

class LinuxNativeAttributes final : public NativeAttributes {
 public:
  // Flags of 0 create the attribute or replace its value. Failure returns -1 with errno set by the
  // call.
  int set(const std::string& path, const std::string& name, const void* value, size_t size) override {
    const std::string native = nativeName(name);
    int rc;
    do {
      rc = ::setxattr(path.c_str(), native.c_str(), value, size, 0);
    } while (rc != 0 && errno == EINTR);
    return rc;
  }

  // With size 0 the call stores nothing and returns the length of the value, which lets a caller
  // size its buffer.
  ssize_t get(const std::string& path, const std::string& name, void* buffer, size_t size) override {
    const std::string native = nativeName(name);
    ssize_t rc;
    do {
      rc = ::getxattr(path.c_str(), native.c_str(), buffer, size);
    } while (rc < 0 && errno == EINTR);
    return rc;
  }

  int list(const std::string& path, std::vector<std::string>* names) override {
    // The first call only asks for the size; 0 means no attributes, and names stays as it was.
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return size < 0 ? -1 : 0;
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    // A list that grew in between fails with ERANGE like any other failure.
    const ssize_t got = ::listxattr(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) return -1;
    // Names lie one after another, each ended by a NUL. With "user.tag" first and "security.x"
    // second, the first has length 8 and gives "tag", at moves to 9, and the second is skipped for
    // its prefix.
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const size_t length = strnlen(buffer.data() + at, static_cast<size_t>(got) - at);
      if (length >= kNativePrefixSize && std::memcmp(buffer.data() + at, kNativePrefix, kNativePrefixSize) == 0) {
        names->emplace_back(buffer.data() + at + kNativePrefixSize, length - kNativePrefixSize);
      }
      at += length + 1;
    }
    return 0;
  }

  int remove(const std::string& path, const std::string& name) override {
    return ::removexattr(path.c_str(), nativeName(name).c_str());
  }
};

}  // namespace

NativeAttributes& systemNativeAttributes() {
  static LinuxNativeAttributes attributes;
  return attributes;
}

}  // namespace tolvkit::platform
