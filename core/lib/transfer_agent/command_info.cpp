#include <tolvkit/transfer_agent/command_info.h>

namespace tolvkit {

const char* KorviCommandInfo::c_str() const {
  text_ = "cmdId[" + std::to_string(cmdId) + "], isResume[" + (isResume ? "1" : "0") + "]";
  return text_.c_str();
}

}  // namespace tolvkit
