/*
 * Keeps MD5 digests of byte ranges of a file in that file's own extended attributes and checks the
 * content against them later. The attribute name carries the range and the value the raw digest,
 * so the name format is the contract between writing and reading. Writing goes start, update as
 * often as needed, end, and only the end stores anything. Reading parses the names into segments,
 * requires them to cover the file without a gap, then digests the content in one pass.
 */
#include <tolvkit/checksum/file_checksum.h>

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>

#include <tolvkit/checksum/hex.h>
#include <tolvkit/compiler/gcc12_false_positive.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/fs/file_size.h>
#include <tolvkit/os/extended_attributes.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

namespace {

constexpr const char* kPrefix = "tolvkit_checksum";
// Must stay equal to the length of kPrefix, since getSegments cuts names at this position.
constexpr size_t kPrefixSize = 16;
// A read of 1 MiB: a bucket of tens of MiB in a few dozen reads.
constexpr uint64_t kReadPiece = 1 << 20;

void requireExisting(const Path& path) {
  if (!path.exists()) {
    TOLV_THROW(exception::FileNotExist, "trying to open a FileChecksumManager of a non-existent file: path=%s",
               path.posix_str().c_str());
  }
}

// Plain decimal digits only: a sign, blanks or trailing text are not a segment bound.
uint64_t parseBound(const std::string& text) {
  // std::stoull alone would accept " 5", "-1" and "5x", so the text is checked first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("not a segment bound [" + text + "]");
  }
  return std::stoull(text);  // std::out_of_range beyond 64 bits
}

}  // namespace

FileChecksumWriter::FileChecksumWriter(const Path& path) : path_(path) { requireExisting(path_); }

FileChecksumWriter::~FileChecksumWriter() = default;

// The open_ check comes before any member changes, so a refused start leaves the running segment
// usable. Each segment gets a new digest because a finalized one cannot take more data.
void FileChecksumWriter::startSegment(uint64_t offset) {
  if (open_) TOLV_THROW(exception::Exception, "start new segment without ending the current segment");
  md5_ = std::make_unique<ScopedMd5>();
  start_ = offset;
  length_ = 0;
  open_ = true;
}

// Bytes must arrive in file order from the segment's start; only their number is recorded, and it
// becomes the segment's length.
void FileChecksumWriter::update(const void* data, size_t length) {
  if (!open_) TOLV_THROW(exception::Exception, "invalid workflow");
  md5_->update(data, length);
  length_ += length;
}

void FileChecksumWriter::update(const std::vector<uint8_t>& bytes) { update(bytes.data(), bytes.size()); }

void FileChecksumWriter::endSegment() {
  if (!open_) TOLV_THROW(exception::Exception, "end segment without starting one");
  // Cleared before the steps that can throw, so after a failure the writer is closed and can start
  // another segment.
  open_ = false;
  const std::string digest = md5_->finalize();
  // The name can be built only now that the length is known: start 0 and ten bytes give
  // tolvkit_checksum_0_10.
  os::ExtendedAttributesManager(path_).setString(FileChecksumReader::_getAttributeName(start_, length_), digest);
}

void FileChecksumWriter::deleteSegment(uint64_t start, uint64_t length) {
  // Start and length must both match the stored segment, as together they form the name.
  os::ExtendedAttributesManager(path_).removeName(FileChecksumReader::_getAttributeName(start, length));
}

FileChecksumReader::FileChecksumReader(const Path& path) : path_(path) { requireExisting(path_); }

// GCC 12's false -Warray-bounds and -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Warray-bounds")
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
std::string FileChecksumReader::_getAttributeName(uint64_t start, uint64_t length) {
  return std::string(kPrefix) + "_" + std::to_string(start) + "_" + std::to_string(length);
}
TOLVKIT_GCC12_FALSE_POSITIVE_END
TOLVKIT_GCC12_FALSE_POSITIVE_END

std::vector<FileChecksumReader::Segment> FileChecksumReader::getSegments() const {
  const os::ExtendedAttributesManager attrs(path_);
  std::vector<Segment> segments;
  for (const std::string& name : attrs.listNames()) {
    // Attributes of other owners are skipped, but a name with the prefix and bad bounds makes
    // parseBound throw out of the whole listing.
    if (name.compare(0, kPrefixSize, kPrefix) != 0) continue;
    const std::string rest = name.size() > kPrefixSize ? name.substr(kPrefixSize + 1) : std::string();
    // From tolvkit_checksum_8192_4096 the rest is "8192_4096", split at 4 into start 8192 and
    // length 4096.
    const size_t split = rest.find('_');
    const uint64_t start = parseBound(rest.substr(0, split));
    // Without a second underscore the length text is empty, which parseBound refuses.
    const uint64_t length = parseBound(split == std::string::npos ? std::string() : rest.substr(split + 1));
    // A value removed between listing and reading is simply no longer stored.
    if (auto md5 = attrs.getString(name)) segments.push_back({start, length, std::move(*md5)});
  }
  return segments;
}

// Returns the segments sorted by start, which digestsMatch relies on, or throws if they leave a
// gap or do not end exactly at size.
std::vector<FileChecksumReader::Segment> FileChecksumReader::coveringSegments(uint64_t size) const {
  std::vector<Segment> segments = getSegments();
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  // End of the gapless range from byte 0. Segments [0,100) and [50,150) move it to 100, then 150;
  // with [120,150) as the second, 120 > 100 is a gap.
  uint64_t covered = 0;
  for (const Segment& s : segments) {
    // A bound past 2^64 cannot describe a file either.
    if (s.start > covered || s.length > UINT64_MAX - s.start) {
      TOLV_THROW(exception::Exception, "Stored checksum does not cover the whole file: path=%s",
                 path_.posix_str().c_str());
    }
    // The max keeps a segment inside an earlier one from pulling the end back.
    covered = std::max(covered, s.start + s.length);
  }
  // Also refuses segments reaching past the end of the file. An empty file without segments passes
  // with 0 == 0.
  if (covered != size) {
    TOLV_THROW(exception::Exception, "Stored checksum does not cover the whole file: path=%s",
               path_.posix_str().c_str());
  }
  return segments;
}

// Needs segments sorted by start. The optional whole digest is only fed here; the caller finalizes
// it, and only after a match.
bool FileChecksumReader::digestsMatch(const std::vector<Segment>& segments, uint64_t size, ScopedMd5* whole) const {
  std::vector<std::unique_ptr<ScopedMd5>> digests;
  for (size_t i = 0; i < segments.size(); ++i) digests.push_back(std::make_unique<ScopedMd5>());
  // One pass in large pieces: the segments (sorted, overlapping at most a little) and the whole file's digest take
  // their parts of each piece, so a file is read once however many digests it is checked against.
  ScopedFd file(path_, O_RDONLY);
  // At least one byte even for an empty file, at most kReadPiece.
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(kReadPiece, std::max<uint64_t>(size, 1))));
  for (uint64_t at = 0; at < size;) {
    const size_t got = file.read(piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at)));
    if (got == 0) break;  // the file shrank: the digests of what is missing cannot match
    const uint64_t end = at + got;
    if (whole != nullptr) whole->update(piece.data(), got);
    // The sort order allows stopping at the first segment that starts behind this piece. Segments
    // that ended earlier give from >= to and are passed over.
    for (size_t i = 0; i < segments.size() && segments[i].start < end; ++i) {
      // For a segment from 4096 to 1048581, the first piece gives it bytes 4096 to 1048576 and the
      // second the last 5.
      const uint64_t from = std::max(segments[i].start, at);
      const uint64_t to = std::min(segments[i].start + segments[i].length, end);
      if (from < to) digests[i]->update(piece.data() + (from - at), static_cast<size_t>(to - from));
    }
    at = end;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    if (digests[i]->finalize() != segments[i].md5) return false;
  }
  return true;
}

bool FileChecksumReader::verify() const {
  const uint64_t size = getFileSize(path_);
  return digestsMatch(coveringSegments(size), size, nullptr);
}

std::optional<std::string> FileChecksumReader::verifiedCompleteMd5() const {
  const uint64_t size = getFileSize(path_);
  const std::vector<Segment> segments = coveringSegments(size);
  // A segment spanning the whole file is checked with the others, so no extra digest is needed and
  // its stored value can be returned.
  const auto stored = std::find_if(segments.begin(), segments.end(),
                                   [size](const Segment& s) { return s.start == 0 && s.length == size; });
  ScopedMd5 whole;
  if (!digestsMatch(segments, size, stored == segments.end() ? &whole : nullptr)) return std::nullopt;
  if (stored != segments.end()) return stored->md5;
  std::string md5 = whole.finalize();
  // Reached only after every segment matched, so a digest of changed content is not stored.
  os::ExtendedAttributesManager(path_).setString(_getAttributeName(0, size), md5);
  return md5;
}

// Trusts a stored whole-file digest without reading the content, unlike verifiedCompleteMd5.
// Otherwise it digests the file and stores the result, with no demand that segments cover it.
std::string FileChecksumReader::getCompleteMd5() const {
  const uint64_t size = getFileSize(path_);
  for (const Segment& s : getSegments()) {
    if (s.start == 0 && s.length == size) return s.md5;
  }
  const std::string md5 = getMD5(path_, 0, size);
  os::ExtendedAttributesManager(path_).setString(_getAttributeName(0, size), md5);
  return md5;
}

std::string FileChecksumReader::getCompleteMd5Hex() const { return blobToHex(getCompleteMd5()); }

}  // namespace tolvkit
