// Packs files into one gzip-compressed tar archive (log bundles for the service).
//
// One writer belongs to one thread; writers on different archives may run at once.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace Helper {

class Zipper {
 public:
  // Whether a listed file goes into the archive, judged on the file as the archive opened it.
  using Admission = std::function<bool(const struct stat&)>;

  virtual ~Zipper();
  // Appends `path` to the list (nothing is checked yet; duplicates stay). When the archive is written
  // the file is taken only when `admit` (if any) accepts what was opened.
  virtual void addFile(const std::string& path, Admission admit = nullptr) = 0;
  // Writes every listed file, in order, under its base name. Returns the result of releasing the
  // archive handle (0 when all went well); the list is kept.
  virtual int zip(const std::string& archivePath) = 0;

 protected:
  struct Listed {
    std::string path;
    Admission admit;
  };
  std::vector<Listed> files_;
};

// A new libarchive writer; the caller owns it.
Zipper* createZipper();

}  // namespace Helper

// Entries are regular files with mode 0755, the size stat gives and no time, owner or group. Each file
// is opened without following a link (a link, a device or a pipe is no regular file) and judged on what
// was opened; one that cannot be examined or opened, is no regular file or is not admitted is logged and
// left out. Failures to create, set up, open, close
// the archive or write a header throw Korvi::Agent::NoMemory (ENOMEM, or no handle at all) or
// Korvi::Agent::InternalError with libarchive's error number as code (the system's when the archive
// file cannot be opened; a link at its path is not followed); no handle is left open.
class ArchiveZipper : public Helper::Zipper {
 public:
  void addFile(const std::string& path, Admission admit = nullptr) override;
  int zip(const std::string& archivePath) override;
};
