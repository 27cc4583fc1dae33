/*
 * Makes test data and random ranges, edits and compares file layouts, and drives the repository
 * tool and the pod controller. A layout is a list of Composition entries in offset order:
 * mergeCompositionInfo edits it in place, cutCompositionInfo returns a shortened copy, and
 * calculateFileMetaSize adds up its stored bytes. The range helpers and generateFileSegments draw
 * through randomIn and so inherit its inclusive bounds. Arguments that allow no answer raise an
 * exception before any drawing starts, since the drawing loops would not end.
 */
#include <tolvdedup-engine/test_support/test_helpers.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>

#include <json/value.h>

#include <tolvkit/checksum/random.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/log/log.h>
#include <tolvkit/param/param_file.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/time/time.h>
#include <tolvkit/transfer_agent/restclient/auth_info.h>
#include <tolvkit/transfer_agent/restclient/connection.h>
#include <tolvkit/transfer_agent/transfer_response.h>

#include <tolvdedup-engine/reader/read_payload.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngineTest {

namespace ex = tolvkit::exception;
using ex::DedupEngine::DedupException;

namespace {

constexpr uint64_t kBlockBytes = 4096;
constexpr uint64_t kMinRangeBytes = 1024;
constexpr char kToolSetting[] = "KORVI_DEDUP_SERVER_TOOL";
constexpr char kToolName[] = "dedup_server_tool";
constexpr char kToolFallbackDir[] = "/umbrixa_dedup_engine";
constexpr char kPodControllerSetting[] = "KORVI_TEST_POD_CONTROLLER_URL";
constexpr char kPodControllerDefault[] = "https://pod-controller.test.korvi.example";
// The test environment's short name of its one region.
constexpr char kRegionAlias[] = "test";
constexpr char kRegionName[] = "korvi-test-1";
constexpr int kPodCallSeconds = 1200;
constexpr int kPodRestartPauseSeconds = 5;

// Uniform in [low, high] from the system's generator.
uint64_t randomIn(uint64_t low, uint64_t high) {
  const uint64_t span = high - low;
  // The full 64-bit range is served apart: span + 1 would wrap to 0 and the modulo below would
  // divide by zero.
  if (span == UINT64_MAX) {
    uint64_t v = 0;
    tolvkit::randomBlob(&v, sizeof(v));
    return v;
  }
  const uint64_t count = span + 1;
  const uint64_t limit = UINT64_MAX - UINT64_MAX % count;  // values at or above it would bias the result
  // For [0, 9] count is 10 and UINT64_MAX % 10 is 5, so the top six values are drawn again and the
  // rest split evenly over ten results. At most half of all values are refused, so two draws are
  // enough on average even at worst.
  for (;;) {
    uint64_t v = 0;
    tolvkit::randomBlob(&v, sizeof(v));
    if (v < limit) return low + v % count;
  }
}

// Has no case for Sparse, so such an entry prints as "unknown" here, while strTestDataType names
// it.
const char* compositionTypeText(int8_t type) {
  switch (type) {
    case DATA: return "DATA";
    case ZERO: return "ZERO";
    case HOLE: return "HOLE";
    default: return "unknown";
  }
}

// ZERO counts as stored although its content is all alike; HOLE and Sparse add no bytes to the
// sums.
bool isStored(const Composition& c) { return c.dataType == DATA || c.dataType == ZERO; }

uint64_t storedBytes(const std::list<Composition>& layout) {
  uint64_t sum = 0;
  for (const Composition& c : layout) {
    if (isStored(c)) sum += c.length;
  }
  return sum;
}

void logStep(const char* text, const Composition& c) { TOLV_LOG_DEBUG("%s%s\n", text, c.str().c_str()); }

// Raises when the controller answers with a failure status, so callers need no check of their own.
void postPodCall(RestClient::Connection& connection, const std::string& path, const std::string& region) {
  RestClient::Request request;
  request.path = path;
  request.query.emplace("region", region);
  const RestClient::Response response = connection.post(request);
  tolvkit::checkTransferResponse(connection.GetInfo(), response);
}

}  // namespace

std::string strTestDataType(int type) {
  // Sparse has to be compared before the mask: as -1 it would become 0xff, which no case below
  // matches. The other types are told by the low byte alone, so 0x101 reads as ZERO.
  if (type == Sparse) return "sparse";
  switch (static_cast<int8_t>(type & 0xff)) {
    case DATA: return "DATA";
    case ZERO: return "ZERO";
    case HOLE: return "HOLE";
    default: return "unknown";
  }
}

std::string Composition::str() const {
  return "offset:" + std::to_string(offset) + ", len:" + std::to_string(length) +
         ", dataType:" + compositionTypeText(dataType);
}

std::unique_ptr<char[]> createRandomData(uint64_t n) {
  std::unique_ptr<char[]> data(new char[n]());
  tolvkit::randomBlob(data.get(), n);
  return data;
}

// Fills the buffer with numbers that tell their own position, so a misplaced piece shows where it
// came from. For start 98 and n 7, "98_" fills bytes 0 to 2, and the next number is 98 + 3, giving
// "98_101_". The buffer has no terminating zero.
std::unique_ptr<char[]> createSequenceData(uint64_t start, uint64_t n) {
  std::unique_ptr<char[]> data(new char[n]());
  for (uint64_t p = 0; p < n;) {
    const std::string number = std::to_string(start + p);
    // One byte is held back for the '_', so the last number may be cut: start 1000 with n 3 has
    // room for two digits and gives "10_". As p < n holds here, the subtraction can't wrap.
    const uint64_t room = n - p - 1;
    const uint64_t length = std::min<uint64_t>(number.size(), room);
    std::memcpy(data.get() + p, number.data(), length);
    p += length;
    data[p++] = '_';
  }
  return data;
}

std::pair<uint64_t, uint64_t> getRandomRange(uint64_t low, uint64_t high) {
  // high < low is tested first because the unsigned difference would wrap to a huge width and
  // pass.
  if (high < low || high - low < kMinRangeBytes) {
    TOLV_THROW(ex::InvalidArgument, "range [%" PRIu64 "][%" PRIu64 "] is narrower than %" PRIu64 " bytes", low, high,
               kMinRangeBytes);
  }
  // Draws start and length again until the length suffices, which keeps the end at or below high.
  // At a width of exactly 1024 a single pair passes, start = low with the full length, so narrow
  // ranges take many rounds.
  for (;;) {
    const uint64_t start = randomIn(low, high);
    const uint64_t length = randomIn(0, high - start);
    if (length >= kMinRangeBytes) return {start, start + length};
  }
}

std::pair<uint64_t, uint64_t> getRandomAlignedRange(uint64_t low, uint64_t high, uint32_t minBlocks) {
  // Bounds are checked before minBlocks, so a misaligned range raises even when no blocks are
  // wanted. This is a DedupException; a range that is merely too small raises InvalidArgument.
  if (low >= high || low % kBlockBytes != 0 || high % kBlockBytes != 0) {
    TOLV_THROW(DedupException, "bug: offset should be 4K aligned and valid [%llu][%llu]",
               static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
  }
  if (minBlocks == 0) return {0, 0};
  // Drawing in whole blocks keeps both ends aligned. For [4096, 81920] the blocks run from 1 to
  // 20; first 5 and count 4 give {20480, 36864}.
  const uint64_t lowBlock = low / kBlockBytes;
  const uint64_t highBlock = high / kBlockBytes;
  if (highBlock - lowBlock < minBlocks) {
    TOLV_THROW(ex::InvalidArgument, "range [%" PRIu64 "][%" PRIu64 "] holds fewer than %u blocks", low, high,
               minBlocks);
  }
  for (;;) {
    const uint64_t first = randomIn(lowBlock, highBlock);
    const uint64_t count = randomIn(0, highBlock - first);
    if (count >= minBlocks) return {first * kBlockBytes, (first + count) * kBlockBytes};
  }
}

// Covers total exactly with segments of 100 to 25600 blocks, that is 400 KiB to 100 MiB. The last
// one is cut to what is left, so it may be shorter and not block-aligned. Neighbours can have the
// same type, ZERO is not drawn, and a total of 0 gives an empty list.
std::vector<std::pair<int, uint64_t>> generateFileSegments(uint64_t total) {
  static constexpr int kTypes[] = {Sparse, DATA, HOLE};
  std::vector<std::pair<int, uint64_t>> segments;
  for (uint64_t sum = 0; sum < total;) {
    const uint64_t length = std::min<uint64_t>(randomIn(100, 25600) * kBlockBytes, total - sum);
    segments.emplace_back(kTypes[randomIn(0, 2)], length);
    sum += length;
  }
  return segments;
}

std::vector<uint64_t> createFakeCommitIDs(int v) {
  // The sign is extended, so -1 fills all 256 entries with UINT64_MAX.
  return std::vector<uint64_t>(256, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

std::list<Composition> cutCompositionInfo(const std::list<Composition>& layout, uint64_t cut) {
  std::list<Composition> result;
  for (const Composition& c : layout) {
    // Relies on offset order: the first entry at or past the cut ends the walk. An entry 20+10 cut
    // at 25 keeps 5 bytes; cut at 20 it is dropped whole.
    if (c.offset >= cut) break;
    result.push_back(c);
    if (c.offset + c.length > cut) {
      result.back().length = cut - c.offset;
      break;
    }
  }
  return result;
}

std::pair<uint64_t, uint64_t> calculateFileMetaSize(const std::list<Composition>& first,
                                                    const std::list<Composition>& second) {
  // The sums come back in swapped order: the second layout's bytes first, then the first layout's.
  return {storedBytes(second), storedBytes(first)};
}

// Puts ins into a layout that is sorted by offset and free of overlaps, and keeps it so. Where
// they overlap, ins replaces what was there; neighbours of its own type that overlap or touch it
// are absorbed into it. One walk finds the place, inserts, and then adjusts the entries on both
// sides against the inserted one. List iterators survive inserting and erasing other entries, so
// `insert` stays valid to the end.
void mergeCompositionInfo(Composition ins, std::list<Composition>& layout) {
  logStep("add: ", ins);
  if (layout.empty()) {
    layout.push_back(ins);
    return;
  }
  auto insert = layout.end();
  for (auto it = layout.begin(); it != layout.end();) {
    // The inserted entry lies in the path of the walk and must be stepped over, or it would be
    // compared with itself and erased as fully covered.
    if (insert != layout.end() && it == insert) {
      ++it;
      continue;
    }
    logStep("itr: ", *it);
    if (insert == layout.end()) {
      if (it->offset < ins.offset) {
        const auto next = std::next(it);
        // Moves on while the next entry also starts at or before ins, so `it` stops at the last
        // one starting before it, the one earlier entry that can reach into ins.
        if (next != layout.end() && next->offset <= ins.offset) {
          ++it;
          continue;
        }
        insert = layout.insert(next, ins);
        TOLV_LOG_DEBUG("found insert after curr:\n");
      } else {
        insert = layout.insert(it, ins);
        TOLV_LOG_DEBUG("found insert before curr:\n");
      }
    }
    Composition& placed = *insert;
    // g and o are the current entry's start and end, m and w those of the inserted one. They are
    // read anew in each round because a merge moves the inserted entry's bounds, and later entries
    // must be measured against the grown range.
    const uint64_t g = it->offset, o = it->offset + it->length;
    const uint64_t m = placed.offset, w = placed.offset + placed.length;
    const bool same = it->dataType == placed.dataType;
    // Strict comparison: an entry that ends exactly at m goes on to the branches below, where one
    // of the same type is joined.
    if (o < m) {
      ++it;
    } else if (w < g) {
      // The list is sorted, so entries further on can't reach the inserted one either.
      TOLV_LOG_DEBUG("end loop\n");
      break;
    } else if (g < m && o >= w) {
      // The current entry starts earlier and reaches at least as far. With the same type the
      // inserted one takes over its whole range.
      if (same) {
        placed.offset = g;
        placed.length = it->length;
        it = layout.erase(it);
        logStep("currIt -> intertIt -> currIt full overlap merge: insert: ", placed);
      } else {
        auto after = std::next(insert);
        // A tail exists when the current entry reaches past w: 0+100 DATA with 20+10 ZERO becomes
        // 0+20, 20+10 and 30+70. The walk resumes behind the tail, which already has its final
        // bounds.
        if (o > w) {
          after = std::next(layout.insert(after, Composition{w, o - w, it->dataType}));
          logStep("currIt -> intertIt -> currIt full split: new curr: ", *std::prev(after));
        }
        it->length = m - g;
        logStep("currIt -> intertIt -> currIt full split: curr: ", *it);
        it = after;
      }
    } else if (g < m) {
      // The current entry starts earlier and ends inside or at the start of the inserted one: 0+30
      // and 20+30 of one type join to 0+50; otherwise the current one is trimmed to 0+20.
      if (same) {
        placed.offset = g;
        placed.length = w - g;
        it = layout.erase(it);
        logStep("currIt -> intertIt partial overlap merge: insert: ", placed);
      } else {
        it->length = m - g;
        logStep("currIt -> intertIt partial overlap not same type: currIt: ", *it);
        ++it;
      }
    } else if (w >= o) {
      // Covered whole, so it goes whatever its type.
      it = layout.erase(it);
      TOLV_LOG_DEBUG("intertIt -> currIt -> intertIt full overlap delete curr\n");
    } else if (same) {
      // The end moves to o and the start stays: 20+30 with 40+30 becomes 20+50. The next entry may
      // now touch it and is joined in its turn.
      placed.length = o - m;
      it = layout.erase(it);
      logStep("intertIt -> currIt partial overlap merge: insert: ", placed);
    } else {
      // The front is given up to the inserted entry: 40+30 after 20+30 becomes 50+20. If they just
      // touch, w equals g and nothing changes.
      it->offset = w;
      it->length = o - w;
      logStep("intertIt -> currIt partial overlap not same type: currIt: ", *it);
      ++it;
    }
  }
}

bool contains(const DedupEngine::ChunkMapRead& outer, const DedupEngine::ChunkMapRead& inner) {
  if (outer.getType() != inner.getType()) return false;
  if (inner.getOffset() < outer.getOffset() || inner.getOffset() >= outer.getEnd()) return false;
  if (inner.getEnd() > outer.getEnd()) return false;
  if (outer.getType() == DedupEngine::ChunkMap::Type::AddressMap) {
    // Addresses may differ in the lowest 16 bits alone. How far apart they are is not compared
    // with the distance of the offsets.
    return (outer.getAddress().value() ^ inner.getAddress().value()) <= 0xffff;
  }
  return true;
}

// Walks both lists once, in order. Leading answers may be skipped until one contains the first
// actual map; from then on each further answer must contain the next actual map, or this raises.
// It returns false when no answer fits the first map or maps are left over, and true for an empty
// actual list.
bool isMatchChunkMap(const std::list<DedupEngine::ChunkMapRead>& actual,
                     const std::list<DedupEngine::ChunkMapWrite>& answer) {
  auto current = actual.begin();
  if (current == actual.end()) return true;
  bool matched = false;
  for (const DedupEngine::ChunkMapWrite& written : answer) {
    const DedupEngine::ChunkMapRead expected = written.convert();
    if (contains(expected, *current)) {
      ++current;
      matched = true;
    } else if (matched) {
      TOLV_THROW(DedupException, "bug: cbt not match answer: ckmap[%s], answer ckmap[%s]",
                 DedupEngine::reader::toStr(*current).c_str(), DedupEngine::reader::toStr(expected).c_str());
    } else if (current->getOffset() < expected.getOffset()) {
      // The current map starts before this answer, and with answers in offset order no later one
      // could contain it.
      break;
    }
    if (current == actual.end()) return true;
  }
  return current == actual.end();
}

void ExpectSubFileCount(const tolvkit::Path& dir, uint32_t expected) {
  uint32_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.posix_str())) {
    // Looks at one level: a subdirectory counts as one entry and its content is not visited.
    if (entry.path().filename() != "tmp.file") ++count;
  }
  if (count != expected) {
    TOLV_THROW(DedupException, "bug: sub-file counts are not as expected: realFileCounts[%u], subFileCount[%u]", count,
               expected);
  }
}

tolvkit::Path GetCompositionFilePath(const tolvkit::Path& root, uint8_t pool, uint64_t id) {
  return tolvkit::Path(root).join(std::to_string(pool)).join(std::to_string(id) + ".com").join("c0");
}

tolvkit::Path dedupServerToolPath() {
  const char* setting = std::getenv(kToolSetting);
  // A non-empty setting is taken as it is, without a check that the file exists. The fallback
  // folder isn't checked either; rollbackBucket reports a missing tool.
  if (setting != nullptr && *setting != '\0') return tolvkit::Path(setting);
  // Two dirname steps leave the program's own folder: /x/bin/prog leads to /x/tools.
  const tolvkit::Path beside =
      tolvkit::Path(tolvkit::Path::exePath().dirname().dirname()).join("tools").join(kToolName);
  if (beside.exists()) return beside;
  return tolvkit::Path(kToolFallbackDir).join("bins").join(kToolName);
}

void rollbackBucket(const tolvkit::AuthInfo& auth, const Json::Value& list) {
  Json::Value param(Json::objectValue);
  param["bucket_list"] = list;
  const tolvkit::Path tool = dedupServerToolPath();
  struct stat info {};
  // Both checks come before the parameter file is written, so a refused call leaves none behind.
  // stat follows links, so the owner that counts is the target's.
  if (::stat(tool.posix_str().c_str(), &info) != 0) {
    TOLV_THROW(ex::FileNotExist, "repository tool [%s]: %s", tool.posix_str().c_str(), std::strerror(errno));
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    TOLV_THROW(ex::NoPerm, "repository tool [%s] is owned by uid %u, neither root nor the caller",
               tool.posix_str().c_str(), static_cast<unsigned>(info.st_uid));
  }
  const auto [paramPath, crc] = tolvkit::pushParam(param);
  // The checksum travels on the command line, apart from the file, so the tool can tell whether it
  // reads what was written here.
  tolvkit::process::SubProcess run(tool,
                                   {"rollbackSwiftObject", auth.accountId, paramPath.posix_str(), std::to_string(crc)});
  run.keepEnv(true);
  // A non-zero exit of the tool raises.
  run.check_call();
}

void rollbackBucket(const tolvkit::AuthInfo& auth,
                    const std::vector<std::tuple<uint8_t, uint64_t, uint64_t, uint64_t>>& list) {
  Json::Value buckets(Json::arrayValue);
  for (const auto& [pool, a, b, c] : list) {
    // An entry is a plain array, so the order of these four appends is the format the tool reads.
    Json::Value entry(Json::arrayValue);
    entry.append(Json::UInt(pool));
    entry.append(Json::UInt64(a));
    entry.append(Json::UInt64(b));
    entry.append(Json::UInt64(c));
    buckets.append(entry);
  }
  rollbackBucket(auth, buckets);
}

std::string podControllerUrl() {
  const char* setting = std::getenv(kPodControllerSetting);
  return setting != nullptr && *setting != '\0' ? setting : kPodControllerDefault;
}

// Stops the region's pods, then runs the operation while a second thread pauses and resumes them.
// It returns after both have ended. If the stop call fails, it raises and the operation isn't run.
void execDuringPodRestart(bool enable, const std::function<void()>& operation, const std::string& region) {
  if (!enable) {
    operation();
    return;
  }
  const std::string name = region == kRegionAlias ? kRegionName : region;
  auto connection = std::make_shared<RestClient::Connection>(podControllerUrl());
  connection->SetTimeout(kPodCallSeconds);
  connection->SetLowSpeedTime(kPodCallSeconds);
  TOLV_LOG_ERROR(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> Stop POD");
  postPodCall(*connection, "/obituary-util/redirect/test-only", name);
  TOLV_LOG_ERROR(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> Stop POD Done");
  // The async policy is needed: a deferred task would start in restart.get(), after the operation,
  // which would then run entirely without pods. The lambda holds its own share of the connection
  // and a copy of the name.
  std::future<void> restart = std::async(std::launch::async, [connection, name] {
    tolvkit::sleep(kPodRestartPauseSeconds);
    TOLV_LOG_ERROR(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> Start POD");
    postPodCall(*connection, "/obituary-util/redirect/resume", name);
    TOLV_LOG_ERROR(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> Start POD Done");
  });
  // The operation's exception is held back until the resume is done, so the pods aren't left
  // stopped by a failing test.
  std::exception_ptr failed;
  try {
    operation();
  } catch (...) {
    failed = std::current_exception();
  }
  // Waits for the resume and rethrows its failure, which then takes the place of the operation's.
  restart.get();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace DedupEngineTest
