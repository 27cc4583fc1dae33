// Shared by the composition tests: raw access to sub-files and records of known sizes.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include <tolvkit/path/path.h>
#include <tolvkit/testing/file_content.h>

#include <tolvdedup-engine/repository/composition_file.h>
#include <tolvdedup-engine/repository/composition_path.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/redundancy.h>

namespace DedupEngine::testing {

inline bool subFileExists(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t n) {
  return std::filesystem::exists(getCompositionPath(root, stream, session, n).posix_str());
}

// Every sub-file, concatenated: the composition's logical bytes.
inline std::string readComposition(const tolvkit::Path& root, uint8_t stream, uint64_t session) {
  std::string bytes;
  for (uint64_t n = 0; subFileExists(root, stream, session, n); ++n) {
    bytes += tolvkit::testing::readFile(getCompositionPath(root, stream, session, n).posix_str());
  }
  return bytes;
}

// Overwrites logical bytes in place, whatever sub-files they fall in.
inline void patchLogical(const tolvkit::Path& root, uint8_t stream, uint64_t session, uint64_t offset,
                         const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t at = offset + i;
    std::fstream file(getCompositionPath(root, stream, session, at >> 24).posix_str(),
                      std::ios::in | std::ios::out | std::ios::binary);
    if (!file) throw std::runtime_error("cannot patch");
    file.seekp(static_cast<std::streamoff>(at & (SUB_FILE_SIZE - 1)));
    file.put(bytes[i]);
  }
}

// The i-th map of a simple file: one chunk at i * 4096.
inline ChunkMapRead plainMap(uint64_t i) {
  return ChunkMapRead(i * CHUNK_SIZE, ChunkAddress(1, 1 + i / 8000, static_cast<uint16_t>(i % 8000)), 1, 0, false);
}

// Attributes whose compact text is exactly `length` (at least 11) bytes.
inline Json::Value attributesOfLength(size_t length) {
  Json::Value attributes(Json::objectValue);
  attributes["path"] = std::string(length - 11, 'p');
  return attributes;
}

// Writes one complete record that ends exactly at `target`; returns its head offset.
inline uint64_t writeRecordEndingAt(CompositionWrite& writer, uint64_t target) {
  const uint64_t head = writer.start(1);
  const uint64_t span = target - head;
  const uint64_t count = span > (uint64_t{1} << 20) ? span / 21 : 0;
  for (uint64_t i = 0; i < count; ++i) writer.step(plainMap(i));
  const uint64_t fixed = RecordHead::SIZE + 20 * count + Redundancy::getSize(20 * count, COMPOSITION_REDUNDANCY_BLOCK);
  if (span < fixed + 11) throw std::runtime_error("record cannot end there");
  const uint64_t end = writer._end(true, attributesOfLength(span - fixed)).second;
  if (end != target) throw std::runtime_error("padded record missed its end");
  return head;
}

}  // namespace DedupEngine::testing
