/*
 * Reads key=value lines into a map and writes the map back as a file that reads as the same pairs.
 * parse() does the work for both directions: read() feeds it each line, and formatLine() runs it
 * on its own output to refuse pairs that would come back changed. Writing goes to a temporary file
 * that replaces the target in one rename, so a failure before that leaves the old file as it was.
 */
#include <tolvkit/config/config.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <tolvkit/fs/trusted_file.h>

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A write may take only part of the data, so it goes on from done; a call broken off by a signal
// is repeated.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The result of read() is dropped here; a caller who must know about a failure has to call read()
// itself.
Config::Config(const std::string& path) { read(path); }

bool Config::is_key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Bytes from 128 up pass, so UTF-8 text is allowed. Tab and newline do not, even inside quotes.
bool Config::is_value_char(unsigned char c) { return c >= 32 && c != 127; }

bool Config::is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns 0 for a pair, 1 for a line with nothing to store and 2 for a malformed one. key and
// value are set only on 0. The line is changed in place, so it must be writable and end in a NUL.
int Config::parse(char* line, std::string& key, std::string& value) const {
  auto at = [&](char* p) { return static_cast<unsigned char>(*p); };
  char* p = line;
  while (is_space(at(p))) ++p;
  char* key_begin = p;
  while (is_key_char(at(p))) ++p;
  char* key_end = p;
  if (*p == '\0' || *p == '#') return 1;
  while (is_space(at(p))) ++p;
  if (*p != '=') return 2;
  ++p;
  while (is_space(at(p))) ++p;
  // A bare "k=" is malformed; an empty value has to be written as k="".
  if (*p == '\0') return 2;

  char quote = 0;
  if (*p == '"' || *p == '\'') quote = *p++;
  // An unquoted value ends at a blank, not at '#', so k=v#x gives "v#x" and a comment needs a
  // blank before it. A quoted value runs to the same quote again, with no escapes.
  const char end = quote ? quote : ' ';
  char* value_begin = p;
  while (*p != end && is_value_char(at(p))) ++p;
  char* value_end = p;
  if (quote) {
    if (*p != quote) return 2;
    ++p;
  }
  while (is_space(at(p))) ++p;
  if (*p != '\0' && *p != '#') return 2;

  *key_end = '\0';
  *value_end = '\0';
  key.assign(key_begin);
  value.assign(value_begin);
  if (preserve_ && quote) value = std::string(1, quote) + value + quote;
  return 0;
}

// Adds to the map without clearing it, and a later key replaces an earlier one. -1 may also mean
// that one line was malformed while the others were stored.
int Config::read(const std::string& path) {
  if (path.empty()) return -1;
  // The values are trusted as their reader's own: only a file only it or root can have written is read.
  std::string why;
  const int fd = tolvkit::openTrustedFile(path, O_RDONLY, 0, why);
  if (fd < 0) return -1;
  // From here on the stream owns fd and closes it; only a failed fdopen leaves that to this
  // function.
  File file(::fdopen(fd, "r"));
  if (!file) {
    ::close(fd);
    return -1;
  }
  int result = 0;
  char* line = nullptr;
  size_t capacity = 0;
  std::string key, value;
  // Whole lines, however long: a split line would be parsed as two.
  while (::getline(&line, &capacity, file.get()) >= 0) {
    switch (parse(line, key, value)) {
      case 0: map_[key] = value; break;
      case 1: break;
      default: result = -1; break;  // only this line is lost
    }
  }
  std::free(line);
  return result;
}

// Takes the leading number, so "42abc" gives 42 and "abc" gives 0. Asking for an absent key adds
// it with an empty value, which write() then puts out.
int Config::get_int(const std::string& key) {
  int number = 0;
  std::istringstream(map_[key]) >> number;
  return number;
}

bool Config::get_bool(const std::string& key) { return map_[key] == "true"; }

// Picks the quote the value does not contain; one with both kinds goes out bare and passes only if
// it has no blank. With preserve_ the value already carries its quotes. An empty result means
// refused.
std::string Config::formatLine(const std::string& key, const std::string& value) const {
  const char* quote = "\"";
  if (preserve_) {
    quote = "";
  } else if (value.find('"') != std::string::npos) {
    quote = value.find('\'') != std::string::npos ? "" : "'";
  }
  std::string line = key + "=" + quote + value + quote + "\n";
  // Refuse what would not read back as the same pair (control bytes, blanks in an
  // unquoted value, keys outside the key alphabet, ...).
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  std::string parsed_key, parsed_value;
  if (parse(buffer.data(), parsed_key, parsed_value) != 0 || parsed_key != key || parsed_value != value) {
    return std::string();
  }
  return line;
}

// The text is complete before any file is opened, so one refused pair means nothing is written at
// all.
int Config::write(const std::string& path) const {
  if (path.empty()) return -1;
  std::string text;
  for (const auto& [key, value] : map_) {
    const std::string line = formatLine(key, value);
    if (line.empty()) return -1;
    text += line;
  }

  // A new file gets 0666 less the umask, as fopen would give it; a replaced one keeps its mode.
  static std::atomic<unsigned> sequence{0};
  // The temporary file sits next to the target, since rename cannot cross file systems. Process id
  // and counter keep simultaneous writers apart.
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(sequence.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return -1;
  struct stat st;
  const bool keep_mode = ::stat(path.c_str(), &st) == 0;
  // fchmod is not cut by the umask, so the old mode carries over exactly. The fsync comes before
  // the rename so that the name does not lead to content that is not yet on disk.
  const bool ok = (!keep_mode || ::fchmod(fd, st.st_mode & 07777) == 0) && writeAll(fd, text) && ::fsync(fd) == 0;
  // close comes first in the condition, so the descriptor is closed on success and failure alike.
  if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}
