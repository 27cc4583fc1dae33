// Test helper: below a platform root, the notification program (alert-relay) at its system path replaced by a
// recorder, and the console whose owner it runs as. Each run of the recorder writes its arguments, its user, group
// and supplementary group lines of /proc/self/status and its open descriptors above 2 as one JSON object
// {"args", "ids", "fds"} to output(), written whole and then renamed in.
//
// Needs root: the relay runs as another user, so the folders from the relay up to the system's temporary folder
// become searchable by anyone and the root writable by anyone. Throws std::runtime_error when the root is not below
// the temporary folder (nothing else is opened up). Single-threaded; the files go with the root.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/file_content.h>

#include <korvi-daemon/testing/json_text.h>

namespace korvi::testing {

class AlertRelayRecorder {
 public:
  // The relay's macOS path, below any platform root.
  static constexpr const char* kRelayPath =
      "/Applications/Korvi Backup.app/Contents/Korvi Backup Daemon.app/Contents/MacOS/alert-relay";

  // Installs the recorder and an empty console owned by root (nobody logged in) below `root`.
  explicit AlertRelayRecorder(const std::string& root) : console_(root + "/dev/console"), output_(root + "/relay.out") {
    namespace fs = std::filesystem;
    const fs::path temp = fs::weakly_canonical(fs::temp_directory_path());
    const fs::path top = fs::weakly_canonical(root);
    const auto [end, rest] = std::mismatch(temp.begin(), temp.end(), top.begin(), top.end());
    if (end != temp.end() || rest == top.end()) {
      throw std::runtime_error("AlertRelayRecorder: " + root + " is not below " + temp.string());
    }
    fs::create_directories(root + "/dev");
    tolvkit::testing::writeFile(console_, "");
    const fs::path relay = root + kRelayPath;
    fs::create_directories(relay.parent_path());
    tolvkit::testing::writeFile(relay, R"(#!/usr/bin/python3
import json, os, sys
fds = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
ids = [l.strip() for l in open('/proc/self/status') if l.split(':')[0] in ('Uid', 'Gid', 'Groups')]
out = os.path.join(os.path.dirname(__file__).split('/Applications/')[0], 'relay.out')
json.dump({'args': sys.argv[1:], 'ids': ids, 'fds': fds}, open(out + '.tmp', 'w'))
os.rename(out + '.tmp', out)
)");
    fs::permissions(relay, fs::perms(0755));
    for (fs::path p = relay.parent_path(); p != temp && p.has_relative_path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(root, fs::perms(0777));
  }

  const std::string& console() const { return console_; }
  const std::string& output() const { return output_; }

  // The report of the recorder's run, once it wrote one (the relay is not waited for by the daemon); null and a
  // failed expectation when none came.
  Json::Value report() const {
    if (!tolvkit::testing::eventually([this] { return std::filesystem::exists(output_); })) {
      ADD_FAILURE() << "the relay never ran";
      return Json::Value();
    }
    return jsonOf(tolvkit::testing::readFile(output_));
  }

 private:
  std::string console_;
  std::string output_;
};

}  // namespace korvi::testing
