// The plain writer of a variable-size record file: BaseVarRecordWrite with its write
// open to every caller. Same contract (creation, append, flush before destruction).
#pragma once

#include <tolvdedup-engine/util/var_record.h>

namespace DedupEngine {

class VarRecordWrite : public BaseVarRecordWrite {
 public:
  using BaseVarRecordWrite::BaseVarRecordWrite;

  void write(const char* data, uint32_t length) override { BaseVarRecordWrite::write(data, length); }
};

}  // namespace DedupEngine
