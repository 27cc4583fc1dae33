// Helpers the engine's test programs link from the library: data generators with random or counting content,
// random byte ranges, the expected layout of a file made of data, zero and hole runs, checks of chunk maps against
// an expected answer, a directory entry count, composition file paths, the repository tool's bucket rollback and a
// run of an operation while the test environment restarts a region's service pods.
//
// Plain synchronous functions without state, except execDuringPodRestart, which runs one background task. Checks
// fail with DedupException; errors of the random source, file system, parameter files, tool runs and REST calls pass
// on unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <tolvkit/path/path.h>

namespace Json {
class Value;
}

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine {
class ChunkMapRead;
class ChunkMapWrite;
}  // namespace DedupEngine

namespace DedupEngineTest {

// The test data types of a file's runs: -1 sparse (nothing written), 0 DATA, 1 ZERO, 2 HOLE.
enum TestDataType : int8_t { Sparse = -1, DATA = 0, ZERO = 1, HOLE = 2 };

// "sparse", "DATA", "ZERO", "HOLE"; "unknown" for anything else. -1 is recognised as a whole int, every other value
// by its low 8 bits.
std::string strTestDataType(int type);

// One run of a file's expected layout; layouts list runs in ascending offset order without overlaps.
struct Composition {
  uint64_t offset = 0;
  uint64_t length = 0;
  int8_t dataType = DATA;

  // "offset:<o>, len:<l>, dataType:<text>" (sparse reads "unknown" here).
  std::string str() const;
  bool operator==(const Composition& other) const = default;
};

// `n` random bytes.
std::unique_ptr<char[]> createRandomData(uint64_t n);
// `n` bytes of counting text: at each position p, the decimal of start + p cut to the room left but one, then "_";
// the rest zero. createSequenceData(0, 10) is "0_2_4_6_8_".
std::unique_ptr<char[]> createSequenceData(uint64_t start, uint64_t n);
// A random (start, end) inside [low, high] at least 1024 bytes long. InvalidArgument when high < low + 1024, which
// leaves no such range.
std::pair<uint64_t, uint64_t> getRandomRange(uint64_t low, uint64_t high);
// A random 4096-aligned (start, end) inside [low, high] of at least minBlocks blocks; (0, 0) for minBlocks 0.
// DedupException "bug: offset should be 4K aligned and valid [..][..]" unless low < high, both aligned;
// InvalidArgument when the range holds fewer than minBlocks blocks.
std::pair<uint64_t, uint64_t> getRandomAlignedRange(uint64_t low, uint64_t high, uint32_t minBlocks);
// Random segments (type -1, 0 or 2; 100 to 25600 blocks each, the last cut) adding up to `total`.
std::vector<std::pair<int, uint64_t>> generateFileSegments(uint64_t total);
// 256 copies of v widened with its sign.
std::vector<uint64_t> createFakeCommitIDs(int v);

// The runs of `layout` below `cut`, the last one cut there.
std::list<Composition> cutCompositionInfo(const std::list<Composition>& layout, uint64_t cut);
// (DATA and ZERO bytes of `second`, DATA and ZERO bytes of `first`).
std::pair<uint64_t, uint64_t> calculateFileMetaSize(const std::list<Composition>& first,
                                                    const std::list<Composition>& second);
// Inserts `ins` into `layout` so that it wins over what it overlaps; neighbours of its type that overlap or touch it
// are absorbed into it. Every step is logged at DEBUG level.
void mergeCompositionInfo(Composition ins, std::list<Composition>& layout);

// Whether `inner` lies inside `outer`: same chunk type, inner's range within outer's, and for address maps the same
// address apart from the lowest 16 bits.
bool contains(const DedupEngine::ChunkMapRead& outer, const DedupEngine::ChunkMapRead& inner);
// Whether the `actual` maps match the `answer` maps in order; DedupException "bug: cbt not match answer: ..." when
// an actual map that follows a match lies in no answer map.
bool isMatchChunkMap(const std::list<DedupEngine::ChunkMapRead>& actual,
                     const std::list<DedupEngine::ChunkMapWrite>& answer);

// DedupException "bug: sub-file counts are not as expected: ..." unless `dir` holds `expected` entries besides
// "tmp.file".
void ExpectSubFileCount(const tolvkit::Path& dir, uint32_t expected);
// root/<pool>/<id>.com/c0
tolvkit::Path GetCompositionFilePath(const tolvkit::Path& root, uint8_t pool, uint64_t id);

// The repository tool: the path in KORVI_DEDUP_SERVER_TOOL when set, else "dedup_server_tool" in "tools" beside the
// running executable's folder, else in "/umbrixa_dedup_engine/bins". The tool is run only when it is owned by root
// or by the caller (else NoPerm): whoever owns it runs with the caller's rights.
tolvkit::Path dedupServerToolPath();
// Runs the tool's "rollbackSwiftObject" for the account with {"bucket_list": list} as a parameter file and waits
// for it; an exit other than 0 raises Exception.
void rollbackBucket(const tolvkit::AuthInfo& auth, const Json::Value& list);
// The same with the list built as [[pool, a, b, c], ...].
void rollbackBucket(const tolvkit::AuthInfo& auth,
                    const std::vector<std::tuple<uint8_t, uint64_t, uint64_t, uint64_t>>& list);

// The test pod controller's base URL: KORVI_TEST_POD_CONTROLLER_URL when set, else the test environment's.
std::string podControllerUrl();
// Runs `operation`; when `enable`, stops the region's pods first and resumes them 5 s later from a background task
// while the operation runs. The task's error wins over the operation's; both are awaited before anything is thrown.
void execDuringPodRestart(bool enable, const std::function<void()>& operation, const std::string& region);

}  // namespace DedupEngineTest
