// Runs a caller's function on many composition records with a fixed number of worker
// threads, the records being queued by address.
//
// Every worker owns a CompStore that keeps one sequential, CRC-checking reader open while
// consecutive addresses stay in the same composition, so addresses queued grouped by
// composition open each composition once per worker. Readers are never shared.
//
// Owner's order: construct; exec() every address; finish() (or cancel()); destroy. The
// queue holds 1024 addresses; exec blocks while it is full. The first failure of a worker
// stops the pool: addresses still queued are abandoned, and the failure reaches the owner
// at its next exec() or at finish(). exec, finish and cancel belong to the owner's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/comp_address.h>

namespace DedupEngine {

class CompositionRead;
class ProgStack;

class CompStore {
 public:
  // `path` is the composition root; `remote` reads the compositions through the
  // remote-file cache.
  CompStore(tolvkit::Path path, bool remote);
  ~CompStore();
  CompStore(const CompStore&) = delete;
  CompStore& operator=(const CompStore&) = delete;

  // The reader positioned on the record at `address`: the open one when it belongs to
  // the address's composition, else a new one that replaces it. Opening and head errors
  // come from CompositionRead unchanged.
  CompositionRead& prepare(const CompAddress& address);

 private:
  tolvkit::Path path_;
  bool remote_;
  std::unique_ptr<CompositionRead> reader_;
};

// `count` stores, each with its own copy of the path and flag and no reader.
std::list<std::unique_ptr<CompStore>> gen_comp_store(const tolvkit::Path& path, unsigned count, bool remote);

class CompositionExecute {
 public:
  using Function = std::function<void(CompStore&, const CompAddress&)>;
  static constexpr size_t QUEUE_SIZE = 1024;

  // Starts `threads` workers on the compositions below `path`. `progress`, when given,
  // steps once per address whose function succeeded; it is the caller's and must
  // outlive this object. InvalidArgument "threadNum[%u], storeList[%zu]" for 0 threads,
  // "null function pointer" for an empty function.
  CompositionExecute(const tolvkit::Path& path, unsigned threads, bool remote, Function function, ProgStack* progress);
  // Cancels the pool while an exception propagates; otherwise finish() or cancel() must
  // have run (the process ends if not).
  ~CompositionExecute();
  CompositionExecute(const CompositionExecute&) = delete;
  CompositionExecute& operator=(const CompositionExecute&) = delete;

  // Queues one address. Raises the first worker failure once the pool stopped on one;
  // after cancel() the address is dropped. Exception "Error: push job after finish"
  // after finish().
  void exec(CompAddress&& address);
  // Waits until every queued address is done and raises the first failure, in worker
  // order. Returns 0 (no time is measured). Exception "thread has been joined" when
  // called again or after cancel().
  uint64_t finish();
  // Abandons the queued addresses and waits for the workers; their failures are dropped.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
