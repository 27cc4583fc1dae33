/*
 * Maps module types to their names and supplies defaults for modules that have nothing to flush or
 * report.
 */
#include <tolvdedup-engine/module/module.h>

#include <array>

#include <tolvkit/exception/classes.h>

namespace DedupEngine {

const char* strModuleType(ModuleType type) {
  // Indexed by the enum's value, so the order must follow ModuleType.
  static constexpr std::array<const char*, MODULE_TYPE_COUNT> kNames = {
      "chunking",           "buffering",  "last_version_deduping", "deduping",  "addressing", "compressing",
      "buffering_compress", "encrypting", "buffering_encrypt",     "bucketing", "uploading",  "buffering_upload",
      "korvi_updating",     "composing"};
  // As an unsigned number a negative value becomes huge and fails the same range check.
  const auto value = static_cast<size_t>(type);
  if (value >= kNames.size()) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "unknown module type [%d]", static_cast<int>(value));
  }
  return kNames[value];
}

std::unique_ptr<ModuleTempFiles> Module::flush(const EmitFn&) { return nullptr; }

std::string Module::info() const { return {}; }

}  // namespace DedupEngine
