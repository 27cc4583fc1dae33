// What a fuzz target needs to hand its input to a reader that opens files: one private
// scratch folder per process, made on first use, reused by every input and removed when
// the process ends. Inputs are written whole, replacing what an earlier input left.
//
// Fuzz targets run one input at a time on one thread; nothing here takes a lock.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <tolvkit/checksum/crc32.h>

namespace tolvkit::testing {

// Stores the big-endian CRC-32 (from 0) of bytes [from, to) at `at`, when the image holds
// them all: harnesses use it so the fuzzer gets past the CRCs that guard a format.
inline void storeCrc(std::string& image, size_t at, size_t from, size_t to) {
  if (to > image.size() || from > to || at + 4 > image.size()) return;
  const uint32_t crc = crc32(0, image.data() + from, to - from);
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(crc >> (24 - 8 * i));
}

// The 64-byte engine file header's own CRC: bytes 0-59 at 60.
inline void storeHeaderCrc(std::string& image) { storeCrc(image, 60, 0, 60); }

// A body behind the 64-byte header described by a big-endian u64 length at `lengthAt` and
// a CRC-32 at `crcAt`: the CRC is stored when the length fits the image.
inline void storeBodyCrc(std::string& image, size_t crcAt, size_t lengthAt) {
  if (image.size() < 64 || lengthAt + 8 > image.size()) return;
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = length << 8 | static_cast<uint8_t>(image[lengthAt + i]);
  if (length <= image.size() - 64) storeCrc(image, crcAt, 64, 64 + length);
}

class FuzzScratch {
 public:
  // The process's scratch folder (under $TMPDIR, or /tmp).
  static FuzzScratch& get() {
    static FuzzScratch scratch;
    return scratch;
  }

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `size` bytes as file `name` (its folders made as needed); returns its path.
  std::string write(const std::string& name, const void* data, size_t size) const {
    const std::string file = path(name);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) throw std::runtime_error("cannot write fuzz input " + file);
    return file;
  }

  // Removes everything below the folder, keeping the folder itself.
  void clear() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
  }

  FuzzScratch(const FuzzScratch&) = delete;
  FuzzScratch& operator=(const FuzzScratch&) = delete;

 private:
  FuzzScratch() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvi-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a fuzz scratch folder");
    dir_ = pattern;
  }
  ~FuzzScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
};

}  // namespace tolvkit::testing
