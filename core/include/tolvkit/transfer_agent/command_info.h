// The engine command behind a stream call: its id and whether it is being replayed
// after a suspend. Sent as the headers "Umbrixa-Command-Id" and "Umbrixa-Is-Resume".
#pragma once

#include <cstdint>
#include <string>

namespace tolvkit {

struct KorviCommandInfo {
  uint64_t cmdId = 0;
  bool isResume = false;

  KorviCommandInfo() = default;
  KorviCommandInfo(uint64_t cmdId, bool isResume) : cmdId(cmdId), isResume(isResume) {}

  // "cmdId[<id>], isResume[<1|0>]" for log lines; valid until the next c_str() on
  // this record or its destruction.
  const char* c_str() const;

 private:
  mutable std::string text_;
};

}  // namespace tolvkit
