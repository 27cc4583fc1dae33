// Packs files into one gzip-compressed tar archive (log bundles for the service).
//
// One writer belongs to one thread; writers on different archives may run at once.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Helper {

class Zipper {
 public:
  // Whether a listed file goes into the archive; a refusal may say why, for the log line.
  struct Verdict {
    Verdict(bool admitted) : admitted(admitted) {}  // a plain yes or no
    static Verdict refused(std::string why) {
      Verdict verdict(false);
      verdict.why = std::move(why);
      return verdict;
    }
    bool admitted;
    std::string why;
  };
  // Judges the file as the archive opened it; called once per listed file, in list order, on the
  // writing thread.
  using Admission = std::function<Verdict(const struct stat&)>;

  virtual ~Zipper();
  // Appends `path` to the list (nothing is checked yet; duplicates stay). When the archive is written
  // the file is taken only when `admit` (if any) accepts what was opened, as `entryName` (a relative
  // path; empty: the file's base name).
  virtual void addFile(const std::string& path, Admission admit = nullptr, std::string entryName = {}) = 0;
  // Writes every listed file, in order. Returns the result of releasing the archive handle (0 when
  // all went well); the list is kept.
  virtual int zip(const std::string& archivePath) = 0;

 protected:
  struct Listed {
    std::string path;
    Admission admit;
    std::string entryName;
  };
  std::vector<Listed> files_;
};

// A new libarchive writer; the caller owns it.
Zipper* createZipper();

}  // namespace Helper

// Entries are regular files with mode 0755, the size stat gives on the opened file and no time, owner or
// group; no more than that size is read, whatever the file grows to meanwhile (one that shrinks is filled
// up with zeros). Each file is opened without following a link (a link, a device or a pipe is no regular
// file) and judged on what was opened; one that cannot be examined or opened, is no regular file or is
// not admitted is logged and left out. Failures to create, set up, open, close
// the archive or write a header throw Korvi::Agent::NoMemory (ENOMEM, or no handle at all) or
// Korvi::Agent::InternalError with libarchive's error number as code (the system's when the archive
// file cannot be opened; a link at its path is not followed); no handle is left open.
class ArchiveZipper : public Helper::Zipper {
 public:
  void addFile(const std::string& path, Admission admit = nullptr, std::string entryName = {}) override;
  int zip(const std::string& archivePath) override;
};
