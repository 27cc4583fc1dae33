// Test helper: `kextstat` and `kextload` first on PATH for one test, as small scripts in a temporary folder.
// kextstat prints the bundles loaded so far, one "<identifier> (<version>)" line each; kextload records its
// arguments and, unless told to fail or to load nothing, adds the bundle the test named for it. The
// environment is put back when the object ends; one per test at a time.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

namespace korvi::testing {

class KextTools {
 public:
  KextTools() {
    tolvkit::testing::writeFile(dir_.file("listed"), "Index Refs Address Size Wired Name (Version)\n");
    tolvkit::testing::writeFile(dir_.file("loads"), "");
    script("kextstat",
           "cat '" + dir_.file("listed") + "'\n[ -f '" + dir_.file("stat_fails") + "' ] && exit 71\nexit 0\n");
    script("kextload", "printf '%s\\n' \"$*\" >> '" + dir_.file("calls") + "'\n[ -f '" + dir_.file("load_fails") +
                           "' ] && exit 3\ncat '" + dir_.file("loads") + "' >> '" + dir_.file("listed") +
                           "'\nexit 0\n");
  }
  KextTools(const KextTools&) = delete;
  KextTools& operator=(const KextTools&) = delete;

  // kextstat lists `bundle` from now on.
  void list(const std::string& bundle, const std::string& version = "1.7") {
    append(dir_.file("listed"), "  101    0 0xffffff7f8 0x5000 0x5000 " + bundle + " (" + version + ") <5 4 3>\n");
  }
  // The next successful kextload makes kextstat list `bundle` (nothing when never called).
  void loads(const std::string& bundle) {
    append(dir_.file("loads"), "  102    0 0xffffff7f9 0x5000 0x5000 " + bundle + " (1.7) <5 4 3>\n");
  }
  void failLoads() { tolvkit::testing::writeFile(dir_.file("load_fails"), ""); }
  void failStat() { tolvkit::testing::writeFile(dir_.file("stat_fails"), ""); }
  // The arguments of every kextload run, one line each.
  std::vector<std::string> loadCalls() const {
    std::vector<std::string> out;
    std::string all = readOr(dir_.file("calls"));
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

 private:
  void script(const std::string& name, const std::string& body) {
    const std::string path = dir_.file("bin/" + name);
    ::mkdir(dir_.file("bin").c_str(), 0755);
    tolvkit::testing::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  static void append(const std::string& path, const std::string& text) {
    tolvkit::testing::writeFile(path, readOr(path) + text);
  }
  static std::string readOr(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? tolvkit::testing::readFile(path) : "";
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::ScopedEnv path_{
      "PATH", dir_.file("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
};

}  // namespace korvi::testing
