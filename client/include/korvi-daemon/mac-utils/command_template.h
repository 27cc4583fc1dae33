// The daemon's whole vocabulary of fixed system commands: one read-only table from a short
// key ("list-apfs-disk") to a printf-style template ("diskutil apfs list -plist '%s'").
//
// A filled command keeps the template's text for the shell (pipes, globs and redirections
// work as written) but no argument is ever read by the shell: each placeholder becomes a
// positional parameter ("$1"…"$4", replacing the template's own quotes around it) and the
// values travel as separate argv entries. macOS absolute paths in the text are placed by
// Platform::systemPath. The table is built once and then only read: any thread may use it.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <korvi-daemon/mac-utils/command.h>

class CommandTemplate {
 public:
  // The process's one table, built on first use.
  static const CommandTemplate& getInstance();

  // The command of `key` with `args` in the template's order. Raises std::out_of_range for
  // a key outside the table; tolvkit::exception::InvalidArgument when the number of
  // arguments differs from the template's placeholders or a "%llu"/"%d" argument is not
  // all digits.
  Command getFilledCommand(const std::string& key, const std::vector<std::string>& args = {}) const;

  // The template of `key` as entered (std::out_of_range when missing).
  const std::string& getTemplate(const std::string& key) const;
  // Every (key, template) in the order the table holds them.
  const std::vector<std::pair<std::string, std::string>>& rows() const { return rows_; }

 private:
  CommandTemplate();

  std::vector<std::pair<std::string, std::string>> rows_;
  std::unordered_map<std::string, size_t> index_;
};
