// A POSIX path value: "/" is the only separator and there is no root name.
//
// Construction copies the text exactly as given (nothing is trimmed, resolved
// or normalised). Lexical operations (join, concat, dirname, basename,
// extension, relative, normalize, split, contain) never consult the disk and
// never fail except for lack of memory; exists, touch and unlink touch the
// file system and raise through the errno mapping of tolvkit/exception.
//
// A Path owns no resource; copies may be handed between threads freely, but one
// object must not be modified from two threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvkit {

class Path {
 public:
  Path() = default;
  // Implicit on purpose: callers pass strings wherever a Path is expected.
  Path(const std::string& text);
  Path(const char* text);  // never null
  Path(const std::filesystem::path& path);
  Path(std::filesystem::path&& path);

  Path(const Path&) = default;
  Path(Path&&) = default;
  Path& operator=(const Path&) = default;
  Path& operator=(Path&&) = default;

  // Lexical normal form: "a//b/./c/" -> "a/b/c/", "a/b/.." -> "a/", "a/.." -> ".",
  // "/../a" -> "/a", "a/../../b" -> "../b", "./" -> ".", "" -> "".
  static Path normalize(const std::string& text);

  std::string posix_str() const { return text_; }
  // True when the path begins with "/".
  bool isAbsPath() const;
  // Parent: "/a/b" -> "/a", "/a" -> "/", "/" -> "/", "a" -> "", "a/b/" -> "a/b".
  Path dirname() const;
  // Last file name: "/a/b" -> "b", "a/b/" -> "", "/" -> "", "." -> ".".
  Path basename() const;
  // From the last "." of the file name, dot included: "x.tar.gz" -> ".gz",
  // "x." -> ".", ".profile" -> "", "." and ".." -> "".
  std::string extension() const;
  // Drops extension() from the end of the path.
  Path& removeExtension();
  // This path expressed relative to `base`, lexically: "/a/b/c" to "/a" -> "b/c",
  // "/a" to "/a/b" -> "..", "/a/b" to "/a/b/" -> "."; empty when exactly one of
  // the two is absolute or there is no lexical relation.
  Path relative(const Path& base) const;
  // True when this path equals `ancestor` or lies beneath it, compared
  // element-wise on the normal forms ("/a/bc" is not inside "/a/b"; everything
  // absolute is inside "/", and "/a/b" is inside "/a/"). Two empty paths give
  // true; exactly one empty gives false.
  bool contain(const Path& ancestor) const;
  // Elements of the normal form: "/a/b" -> "/", "a", "b"; "a/b/" -> "a", "b", "".
  std::vector<Path> split() const;

  // Appends `other` as a path element; an absolute `other` replaces the whole
  // path; "/" is inserted only after a non-empty last file name ("/repo" + "" ->
  // "/repo/"). Chains.
  Path& join(const Path& other);
  Path& join(const std::string& other);
  Path& join(const char* other) { return join(std::string(other)); }
  // Appends the characters with no separator ("/a/file" + ".tmp"). Chains.
  Path& concat(const Path& other);
  Path& concat(const std::string& other);
  Path& concat(const char* other) { return concat(std::string(other)); }

  // Current working directory; a failure raises std::filesystem::filesystem_error.
  static Path cwd();
  // The running executable as the system reports it (links are not resolved): the
  // answer of platform::currentProcessTable(), defined in the platform layer.
  // Raises Exception "buffer too small; need size [n]" for a path over 4096 bytes.
  static Path exePath();

  // access(F_OK): false for ENOENT, any other failure raises by errno
  // (ENOTDIR -> NotDir, EACCES -> NoPerm, ...).
  bool exists() const;
  // Creates the file (mode 0777 less the umask) without truncating an existing
  // one. With acceptExisting false an existing path raises InvalidArgument.
  // Returns silently without creating anything when open fails with EISDIR,
  // EINVAL or EPERM; other failures raise by errno.
  void touch(bool acceptExisting) const;
  // unlink(2); directories are refused by the system call. Raises by errno.
  void unlink() const;

 private:
  void refresh() { text_ = path_.native(); }

  std::filesystem::path path_;
  std::string text_;  // always the exact characters of path_
};

}  // namespace tolvkit
