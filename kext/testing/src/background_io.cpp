/*
 * Runs one blocking transfer of a disk on a thread of its own, so that the test can act while the
 * transfer waits, then poll for its end and look at the result.
 */
#include <korvi-kext/testing/background_io.h>

#include <tolvkit/testing/eventually.h>

namespace korvi::kext::testing {

BackgroundIo::BackgroundIo(com_tolvern_korvibackup_blockdevice_v2* device) : device_(device) { device_->retain(); }

// The disk is told to stop before the join, which waits for an unfinished transfer. The reference
// goes last, because the thread uses the device until it is joined.
BackgroundIo::~BackgroundIo() {
  if (!done_) device_->setRunning(false);
  if (thread_.joinable()) thread_.join();
  device_->release();
}

std::unique_ptr<BackgroundIo> BackgroundIo::read(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset,
                                                 uint64_t length) {
  std::unique_ptr<BackgroundIo> io(new BackgroundIo(device));
  // The thread keeps a plain pointer: moving the unique_ptr to the caller leaves the object where
  // it is, and its destructor joins.
  BackgroundIo* self = io.get();
  io->thread_ = std::thread([self, offset, length] {
    self->result_ = readBlocks(self->device_, offset, length);
    self->done_ = true;
  });
  return io;
}

std::unique_ptr<BackgroundIo> BackgroundIo::write(com_tolvern_korvibackup_blockdevice_v2* device, uint64_t offset,
                                                  std::vector<uint8_t> data) {
  std::unique_ptr<BackgroundIo> io(new BackgroundIo(device));
  BackgroundIo* self = io.get();
  io->thread_ = std::thread([self, offset, data = std::move(data)] {
    self->result_ = writeBlocks(self->device_, offset, data);
    self->done_ = true;
  });
  return io;
}

bool BackgroundIo::finish() {
  return tolvkit::testing::eventually([this] { return done(); });
}

}  // namespace korvi::kext::testing
