// The whole write chain of one stream driven by the test in place of the worker session: ordered file jobs in, each
// stage run in chain order until its queue is empty, a checkpoint flushing stage after stage. What the stages write
// is real repository content, so readers of repositories are tested on it too.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <tolvkit/transfer_agent/restclient/auth_info.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/worker/module_properties.h>

namespace DedupEngine::testing {

// One stream's chain driven in order on the calling thread.
class ChainHarness {
 public:
  ChainHarness(EngineState& engine, const tolvkit::AuthInfo& auth, const std::string& shmName)
      : stream_(std::make_unique<StreamState>(engine, auth)) {
    stream_->fileReader =
        std::make_shared<reader::BackupFileReader>(engine.repository.getRoot(), stream_->streamId, shmName, 1 << 20,
                                                   [](const std::list<ChunkMapRead>&) { return nullptr; });
    for (const ModuleProperty& stage : Worker::modulesProperties(BackupFileMode::Normal, engine.repoConfig)) {
      stages_.push_back(Worker::createModule(stage.type, *stream_));
    }
    queues_.resize(stages_.size());
  }

  StreamState& stream() { return *stream_; }

  // The file's bytes [from, to) of `content` as ordered jobs of at most 16 blocks; the last
  // job ends the file when `eof`.
  void write(const std::shared_ptr<const OpenedFile>& file, const std::string& content, uint64_t from, uint64_t to,
             bool eof) {
    for (uint64_t at = from; at < to;) {
      const uint64_t end = std::min<uint64_t>(to, at + 16 * 4096);
      auto job = std::make_unique<OrderedFileJob>(file, JobType::JobData, at, nextSeq_++);
      for (uint64_t b = at; b < end; b += 4096) {
        // A tail shorter than a block is padded with zeros; the EOF size keeps the true length.
        std::unique_ptr<char[]> bytes(new char[4096]());
        std::memcpy(bytes.get(), content.data() + b, std::min<uint64_t>(4096, content.size() - b));
        job->addChunk(Chunk(std::move(bytes), 4096));
      }
      if (eof && end == to) job->setEOF(static_cast<int64_t>(content.size()));
      queues_[0].push_back(std::move(job));
      at = end;
      pump();
    }
  }

  // Every stage flushed in chain order; returns the moves of the files the stages wrote.
  std::list<FileMoved> flush() {
    std::list<FileMoved> moves;
    for (size_t i = 0; i < stages_.size(); ++i) {
      pump();
      std::unique_ptr<ModuleTempFiles> files = stages_[i]->flush(emitTo(i + 1));
      if (files && !files->empty()) {
        moves.splice(moves.end(), files->dumpMovedFiles(stream_->engine.repository, stream_->engine.sessionId));
      }
    }
    pump();
    stream_->commit();
    return moves;
  }

 private:
  EmitFn emitTo(size_t stage) {
    return [this, stage](std::unique_ptr<Job>& job, int) {
      if (stage < queues_.size()) queues_[stage].push_back(std::move(job));
    };
  }

  void pump() {
    for (bool ran = true; ran;) {
      ran = false;
      for (size_t i = 0; i < stages_.size(); ++i) {
        while (!queues_[i].empty()) {
          std::unique_ptr<Job> job = std::move(queues_[i].front());
          queues_[i].pop_front();
          Module::Report report = 0;
          stages_[i]->run(std::move(job), emitTo(i + 1), report);
          ran = true;
        }
      }
    }
  }

  std::unique_ptr<StreamState> stream_;
  std::vector<std::unique_ptr<Module>> stages_;
  std::vector<std::deque<std::unique_ptr<Job>>> queues_;
  uint64_t nextSeq_ = 0;
};

}  // namespace DedupEngine::testing
