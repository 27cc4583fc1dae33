// Small key=value text files: the agent configuration file and the log-level files.
//
// Grammar of one line: optional blanks, a key of [A-Za-z0-9._-], blanks, "=", blanks,
// then a plain value (no blanks) or a value quoted with " or ', then blanks and an
// optional "#" comment. Empty lines, comments and a lone key are ignored.
#pragma once

#include <map>
#include <string>

class Config {
 public:
  using Map = std::map<std::string, std::string>;

  Config() = default;
  // Reads `path` as `read` does; a missing, unreadable or untrusted file gives an empty map.
  explicit Config(const std::string& path);
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;

  // Adds the file's pairs (a repeated key keeps its last value). A malformed line is
  // skipped and makes the result -1; the other lines still count. -1, adding nothing, when
  // unreadable or when `path` is not a file only the effective user or root can have written
  // (tolvkit::openTrustedFile: a link is never followed, a second name counts only in a folder
  // of theirs alone): another user's values are never taken.
  int read(const std::string& path);
  // Replaces the file with every pair, in key order, atomically (temporary file, fsync,
  // rename). Returns -1, writing nothing, when a key or value would not read back as it is.
  int write(const std::string& path) const;
  // Parses one line in place: 0 a pair, 1 a line to ignore, 2 a malformed line.
  int parse(char* line, std::string& key, std::string& value) const;

  // Keeps the quotation marks of quoted values when reading, and writes values unquoted.
  void set_preserve(bool preserve) { preserve_ = preserve; }

  // Each of these inserts an empty value for a missing key.
  std::string& operator[](const std::string& key) { return map_[key]; }
  int get_int(const std::string& key);
  bool get_bool(const std::string& key);
  void unset(const std::string& key) { map_.erase(key); }

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  static bool is_key_char(unsigned char c);
  static bool is_value_char(unsigned char c);
  static bool is_space(unsigned char c);

 private:
  // The line `write` produces for one pair; empty when the pair cannot be written.
  std::string formatLine(const std::string& key, const std::string& value) const;

  Map map_;
  bool preserve_ = false;
};
