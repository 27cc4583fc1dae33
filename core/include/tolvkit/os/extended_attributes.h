// Small named values kept with a file: up to 1000 bytes under a name of at most 127
// bytes. They live in the file's native "user." extended attributes; where the file
// system refuses those (no support, a name or value it will not take) they go to a
// hidden JSON side file next to the file, ".tolvkit_<file name>.json", one member per
// name holding the value in standard Base64. Reads look natively first, then in the
// side file. The side file is replaced whole through a temporary file beside it and a
// rename, so a crash leaves either the old or the new set of values.
//
// No locking and no cache: every call goes to the file system. Two managers falling
// back to the same side file at once can lose each other's updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

namespace tolvkit::os {

class ExtendedAttributesManager {
 public:
  static constexpr size_t kMaxValueSize = 1000;
  static constexpr size_t kMaxNameSize = 127;

  // A missing path raises FileNotExist.
  explicit ExtendedAttributesManager(const Path& path);

  // Stores or replaces the value. A value over 1000 bytes or a name over 127 bytes
  // raises InvalidArgument before anything is touched; other failures raise by errno.
  void setString(const std::string& name, const std::string& value) const;
  void setBytes(const std::string& name, const std::vector<uint8_t>& value) const;
  // Absent when the name is stored nowhere (an over-long name is never found). A side
  // file value that decodes to more than 1000 bytes raises Exception "corrupted extended
  // attributes".
  std::optional<std::string> getString(const std::string& name) const;
  std::optional<std::vector<uint8_t>> getBytes(const std::string& name) const;
  // Native names first (in the system's order), then the side file's (in key order);
  // a name present in both places is listed twice.
  std::vector<std::string> listNames() const;
  // Whether a value was found and removed. A native value is removed first; a side file
  // value of the same name then becomes visible.
  bool removeName(const std::string& name) const;

 private:
  void _setRaw(const std::string& name, const void* data, size_t size) const;
  // The value's byte count, or -1 when not found.
  int _getRaw(const std::string& name, void* buffer, uint32_t size) const;

  // Each native operation returns false when the native store refused the name (the
  // side file then answers); other failures raise.
  bool _setRawNative(const std::string& name, const void* data, size_t size) const;
  bool _getRawNative(const std::string& name, void* buffer, uint32_t size, int* count) const;
  bool _removeNameNative(const std::string& name, bool* removed) const;
  std::vector<std::string> _listNamesNative() const;

  void _setRawByHiddenFile(const std::string& name, const void* data, size_t size) const;
  int _getRawByHiddenFile(const std::string& name, void* buffer, uint32_t size) const;
  bool _removeNameByHiddenFile(const std::string& name) const;
  std::vector<std::string> _listNamesByHiddenFile() const;
  Path _getHiddenFilePath() const;

  Path path_;
};

}  // namespace tolvkit::os
