// The command journal ("korvi_commands_for_resume.buffer") as a resumed stream reads it: iterated
// front to back (each record's peeked id and name against the full read), then opened for appending (which checks the
// id order) and rewritten with its first record replaced. The header and record CRCs are made right.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/fuzz_input.h>

#include <tolvdedup-engine/suspend_resume/command_history.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace DedupEngine::SuspendResume;
  std::string image(reinterpret_cast<const char*>(data), size);
  if (image.size() >= 64) {
    image.replace(0, 4, KORVI_COMMAND_HISTORY_MAGIC, 4);
    tolvkit::testing::storeCrc(image, 16, 64, image.size());
    tolvkit::testing::storeHeaderCrc(image);
  }
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path path(scratch.write("korvi_commands_for_resume.buffer", image.data(), image.size()));
  IdCommandList records;
  try {
    KorviCommandHistoryIterator it(path);
    for (; !it.isEnd(); it.advance()) {
      const auto peeked = it.peekCommand();
      records.push_back(it.getCommand());
      // What the peek reads must be what the full read finds.
      if (peeked && (peeked->first != records.back().first || peeked->second != records.back().second.name)) {
        __builtin_trap();
      }
    }
    (void)toStr(records);
  } catch (const tolvkit::exception::Exception&) {
    return 0;
  }
  try {
    KorviCommandHistoryFile journal(path);
    if (!records.empty()) {
      KorviCommandHistoryUpdateInfo update;
      update.markUpdate(records.front().first, records.front().second);
      if (records.size() > 1) update.markDelete(records.back().first);
      journal.updateAll(update);
    }
    auto again = journal.beginIterate();
    (void)KorviCommandHistoryIterator::listAll(*again);
  } catch (const tolvkit::exception::Exception&) {}
  return 0;
}
