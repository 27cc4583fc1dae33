// Packs files into one gzip-compressed tar archive (log bundles for the service).
//
// One writer belongs to one thread; writers on different archives may run at once.
#pragma once

#include <string>
#include <vector>

namespace Helper {

class Zipper {
 public:
  virtual ~Zipper();
  // Appends `path` to the list (nothing is checked; duplicates stay).
  virtual void addFile(const std::string& path) = 0;
  // Writes every listed file, in order, under its base name. Returns the result of releasing the
  // archive handle (0 when all went well); the list is kept.
  virtual int zip(const std::string& archivePath) = 0;

 protected:
  std::vector<std::string> files_;
};

// A new libarchive writer; the caller owns it.
Zipper* createZipper();

}  // namespace Helper

// Entries are regular files with mode 0755, the size stat gives and no time, owner or group. A file
// that cannot be examined or opened is logged and left out. Failures to create, set up, open, close
// the archive or write a header throw Korvi::Agent::NoMemory (ENOMEM, or no handle at all) or
// Korvi::Agent::InternalError with libarchive's error number as code (the system's when the archive
// file cannot be opened; a link at its path is not followed); no handle is left open.
class ArchiveZipper : public Helper::Zipper {
 public:
  void addFile(const std::string& path) override;
  int zip(const std::string& archivePath) override;
};
