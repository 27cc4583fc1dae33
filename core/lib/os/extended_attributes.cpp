/*
 * Stores named values on a file, in the platform's native attributes where these accept them and
 * otherwise in a hidden JSON side file in the same folder. Strings and byte vectors share one raw
 * path, which checks sizes, tries the native step and turns to the side file when that step
 * returns false. False means the native store did not settle the call, while an unexpected errno
 * is thrown. The side file is changed by loading its whole JSON object, altering one name and
 * storing the object whole again.
 */
#include <tolvkit/os/extended_attributes.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json/json.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fmt/base64.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/platform/native_attributes.h>
#include <tolvkit/scoped_resource/scoped_temp_file.h>

namespace tolvkit::os {

namespace {

Json::Value loadHiddenFile(const Path& side) {
  std::ifstream in(side.posix_str(), std::ios::binary);
  if (!in.is_open()) TOLV_THROW_ERRNO(errno, "failed to open file for reading: path=%s", side.posix_str().c_str());
  Json::Value root;
  in >> root;  // a parse failure raises jsoncpp's own error
  // Reaching the end of the file is no error here; only a failure short of the end is raised as a
  // read error.
  if (in.fail() && !in.eof()) {
    TOLV_THROW_ERRNO(errno, "failed to read json from file: path=%s", side.posix_str().c_str());
  }
  return root;
}

// Replaces the side file whole: a new file beside it, flushed to disk, then renamed over
// the old one, so a crash never leaves it truncated or half written. It keeps the mode of
// the file it replaces; a first side file is as readable as the file it describes, as the
// native attributes would be.
void storeHiddenFile(const Path& side, const Path& file, const Json::Value& root) {
  std::ostringstream out;
  out << root;
  const std::string text = out.str();
  struct stat st {};
  // Stays owner-only when neither the side file nor the described file can be examined.
  mode_t mode = 0600;
  if (::stat(side.posix_str().c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (::stat(file.posix_str().c_str(), &st) == 0) {
    // Execute and set-id bits are dropped, since the side file is only data: a file of mode 0755
    // gives a side file of 0644.
    mode = st.st_mode & 0666;
  }

  std::optional<ScopedTempFile> temp;
  try {
    temp.emplace(side);
  } catch (const exception::Exception& e) {
    TOLV_THROW_ERRNO(e.getErrorCode(), "failed to open file for writing: path=%s", side.posix_str().c_str());
  }
  try {
    const int fd = temp->getFileDescripter();
    writeAdv(fd, text.data(), text.size());
    // Mode and content must be settled before the rename, or the side file's name could lead to
    // data with the wrong mode or not yet on disk. The message thrown here is replaced below by
    // one with the path, the error code being carried over.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) TOLV_THROW_ERRNO(errno, "sync failed");
    temp->rename(side);
  } catch (const exception::Exception& e) {
    // The temporary file goes with `temp`; the old side file is untouched.
    TOLV_THROW_ERRNO(e.getErrorCode(), "failed to write json to file: path=%s", side.posix_str().c_str());
  }
}

}  // namespace

ExtendedAttributesManager::ExtendedAttributesManager(const Path& path) : path_(path) {
  if (!path_.exists()) {
    TOLV_THROW(exception::FileNotExist, "trying to manipulate the extended attributes of a non-existent file: path=%s",
               path_.posix_str().c_str());
  }
}

void ExtendedAttributesManager::setString(const std::string& name, const std::string& value) const {
  _setRaw(name, value.data(), value.size());
}

void ExtendedAttributesManager::setBytes(const std::string& name, const std::vector<uint8_t>& value) const {
  _setRaw(name, value.data(), value.size());
}

// The buffer has the largest size _setRaw accepts and is then cut to the count returned. A count
// of 0 gives an empty string, which differs from the nullopt of a missing attribute.
std::optional<std::string> ExtendedAttributesManager::getString(const std::string& name) const {
  std::string buffer(kMaxValueSize, '\0');
  const int count = _getRaw(name, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (count < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(count));
  return buffer;
}

std::optional<std::vector<uint8_t>> ExtendedAttributesManager::getBytes(const std::string& name) const {
  std::vector<uint8_t> buffer(kMaxValueSize, 0);
  const int count = _getRaw(name, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (count < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(count));
  return buffer;
}

std::vector<std::string> ExtendedAttributesManager::listNames() const {
  std::vector<std::string> names = _listNamesNative();
  for (auto& name : _listNamesByHiddenFile()) names.push_back(std::move(name));
  return names;
}

bool ExtendedAttributesManager::removeName(const std::string& name) const {
  bool removed = false;
  if (_removeNameNative(name, &removed)) return removed;
  return _removeNameByHiddenFile(name);
}

// Both limits are inclusive and are checked before either store is tried, so what may be set does
// not depend on where it ends up.
void ExtendedAttributesManager::_setRaw(const std::string& name, const void* data, size_t size) const {
  if (size > kMaxValueSize || name.size() > kMaxNameSize) {
    TOLV_THROW(exception::InvalidArgument, "invalid argument name.size()=%zu, size=%zu", name.size(), size);
  }
  if (_setRawNative(name, data, size)) return;
  _setRawByHiddenFile(name, data, size);
}

int ExtendedAttributesManager::_getRaw(const std::string& name, void* buffer, uint32_t size) const {
  // _setRaw refuses such a name, so it is reported as missing rather than as an error.
  if (name.size() > kMaxNameSize) return -1;
  int count = -1;
  if (_getRawNative(name, buffer, size, &count)) return count;
  return _getRawByHiddenFile(name, buffer, size);
}

// The native stores refuse an empty name (Linux: the bare "user." is EINVAL), so it always lives in the side file.

bool ExtendedAttributesManager::_setRawNative(const std::string& name, const void* data, size_t size) const {
  if (name.empty()) return false;
  if (platform::currentNativeAttributes().set(path_.posix_str(), name, data, size) == 0) return true;
  // The file system has no attributes, or the name or value is too large for it: the side file
  // takes over. Other errors, such as EACCES, are raised.
  if (errno == ENOTSUP || errno == ERANGE || errno == ENAMETOOLONG || errno == E2BIG) return false;
  TOLV_THROW_ERRNO(errno, "error calling setxattr");
}

bool ExtendedAttributesManager::_getRawNative(const std::string& name, void* buffer, uint32_t size, int* count) const {
  if (name.empty()) return false;
  const ssize_t rc = platform::currentNativeAttributes().get(path_.posix_str(), name, buffer, size);
  if (rc >= 0) {
    *count = static_cast<int>(rc);
    return true;
  }
  // ENODATA is Linux's name for a missing attribute.
  if (errno == ENOTSUP || errno == ENAMETOOLONG || errno == ENODATA) return false;
  TOLV_THROW_ERRNO(errno, "error calling getxattr");
}

// The return value tells whether the native store settled the call, and `removed` is written only
// then. A missing attribute returns false, so that the side file is searched next.
bool ExtendedAttributesManager::_removeNameNative(const std::string& name, bool* removed) const {
  if (name.empty()) return false;
  if (platform::currentNativeAttributes().remove(path_.posix_str(), name) == 0) {
    *removed = true;
    return true;
  }
  if (errno == ENODATA || errno == ENOTSUP) return false;
  TOLV_THROW_ERRNO(errno, "error calling removexattr");
}

std::vector<std::string> ExtendedAttributesManager::_listNamesNative() const {
  std::vector<std::string> names;
  if (platform::currentNativeAttributes().list(path_.posix_str(), &names) == 0) return names;
  if (errno == ENOTSUP) return {};
  TOLV_THROW_ERRNO(errno, "error calling listxattr");
}

void ExtendedAttributesManager::_setRawByHiddenFile(const std::string& name, const void* data, size_t size) const {
  const Path side = _getHiddenFilePath();
  Json::Value root;
  // The other names must be loaded first, because storing replaces the whole file. With no side
  // file yet, the null root becomes an object at the first assignment.
  if (side.exists()) root = loadHiddenFile(side);
  // JSON strings cannot carry arbitrary bytes, so values are kept as base64: the bytes "abc" are
  // stored as "YWJj".
  root[name] = toBase64(std::string(static_cast<const char*>(data), size), Base64Mode::Standard);
  storeHiddenFile(side, path_, root);
}

int ExtendedAttributesManager::_getRawByHiddenFile(const std::string& name, void* buffer, uint32_t size) const {
  const Path side = _getHiddenFilePath();
  if (!side.exists()) return -1;
  const Json::Value root = loadHiddenFile(side);
  if (!root.isMember(name)) return -1;
  const std::string value = fromBase64(root[name].asString(), Base64Mode::Standard);
  // _setRaw never stores a value this large, so the side file was changed by other means.
  if (value.size() > kMaxValueSize) {
    TOLV_THROW(exception::Exception, "corrupted extended attributes, path=%s", path_.posix_str().c_str());
  }
  // Fails with the same errno and message as a native read into too small a buffer, and keeps the
  // copy below within bounds.
  if (value.size() > size) TOLV_THROW_ERRNO(ERANGE, "error calling getxattr");
  std::memcpy(buffer, value.data(), value.size());
  return static_cast<int>(value.size());
}

bool ExtendedAttributesManager::_removeNameByHiddenFile(const std::string& name) const {
  const Path side = _getHiddenFilePath();
  if (!side.exists()) return false;
  Json::Value root = loadHiddenFile(side);
  // Must be asked before the removal, after which the name is gone either way. The side file
  // itself stays, even with no names left in it.
  const bool found = root.isMember(name);
  root.removeMember(name);
  storeHiddenFile(side, path_, root);
  return found;
}

std::vector<std::string> ExtendedAttributesManager::_listNamesByHiddenFile() const {
  const Path side = _getHiddenFilePath();
  if (!side.exists()) return {};
  return loadHiddenFile(side).getMemberNames();
}

// For /data/a.txt this gives /data/.tolvkit_a.txt.json. The result depends on the file's name, so
// a renamed file is looked up under another side file.
Path ExtendedAttributesManager::_getHiddenFilePath() const {
  Path side = path_.dirname();
  side.join(".tolvkit_" + path_.basename().posix_str() + ".json");
  return side;
}

}  // namespace tolvkit::os
