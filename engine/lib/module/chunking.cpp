#include <tolvdedup-engine/module/chunking.h>

#include <cstring>

#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

static_assert(sizeof(Fingerprint) == SHA256_SIZE);

// One block for the whole process: comparing with it is cheaper than hashing.
constexpr char kZeroBlock[CHUNK_SIZE] = {};

void fingerprintChunk(ChunkInfo& chunk) {
  switch (chunk.type) {
    case ChunkType::Raw:
      if (!chunk.data || chunk.length != CHUNK_SIZE) {
        TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "Invalid chunk size[%zu]",
                   static_cast<size_t>(chunk.data ? chunk.length : 0));
      }
      if (check_zero_chunk(chunk.data.get())) {
        chunk.setZeroType();
      } else {
        sha256(chunk.data.get(), CHUNK_SIZE, chunk.fingerprint.data());
      }
      return;
    case ChunkType::Zero:
    case ChunkType::Hole: return;
    default:
      TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid chunk type[%u]", static_cast<unsigned>(chunk.type));
  }
}

}  // namespace

bool check_zero_chunk(const char* data) { return std::memcmp(data, kZeroBlock, CHUNK_SIZE) == 0; }

uint64_t ChunkingModule::run(std::unique_ptr<Job> job, const EmitFn& emit, Report&) {
  auto* ordered = dynamic_cast<OrderedFileJob*>(job.get());
  if (ordered == nullptr) TOLV_THROW(tolvkit::exception::InvalidArgument, "Error: wrong input job type");
  job.release();
  return _run(std::unique_ptr<OrderedFileJob>(ordered), emit);
}

uint64_t ChunkingModule::_run(std::unique_ptr<OrderedFileJob> job, const EmitFn& emit) {
  uint64_t done = 0;
  if (job->jobType == JobType::JobData) {
    for (ChunkInfo& chunk : job->chunks) {
      fingerprintChunk(chunk);
      done += CHUNK_SIZE;
    }
  }
  TOLV_LOG_DEBUG("[Chunking]: file[%s], eof:[%lld], sqeID:[%lld] \n",
                 job->file ? job->file->path.posix_str().c_str() : "", static_cast<long long>(job->eofSize),
                 static_cast<long long>(job->seqId));
  std::unique_ptr<Job> out = std::move(job);
  emit(out, -1);
  return done;
}

}  // namespace DedupEngine
