#include <tolvdedup-engine/worker/module_properties.h>

#include <array>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/module/addressing.h>
#include <tolvdedup-engine/module/bucketing.h>
#include <tolvdedup-engine/module/buffering.h>
#include <tolvdedup-engine/module/chunk_transform.h>
#include <tolvdedup-engine/module/chunking.h>
#include <tolvdedup-engine/module/composing.h>
#include <tolvdedup-engine/module/deduping.h>
#include <tolvdedup-engine/module/korvi_updating.h>
#include <tolvdedup-engine/module/last_version_deduping.h>
#include <tolvdedup-engine/module/uploading.h>
#include <tolvdedup-engine/repository/repo_state.h>

namespace DedupEngine {

namespace {

using Parallel::ThreadPoolMode;

constexpr ThreadPoolMode kParallel = ThreadPoolMode::PARALLEL;
constexpr ThreadPoolMode kOrdered = ThreadPoolMode::PER_QUEUE_PER_THREAD;

// Indexed by stage type; every parallel stage is followed in a chain by a buffering stage.
constexpr std::array<ModuleProperty, MODULE_TYPE_COUNT> kStageTable = {{
    {ModuleType::Chunking, kParallel, 4},
    {ModuleType::Buffering, kOrdered, 1},
    {ModuleType::LastVersionDeduping, kOrdered, 1},
    {ModuleType::Deduping, kOrdered, 1},
    {ModuleType::Addressing, kOrdered, 1},
    {ModuleType::Compressing, kParallel, 4},
    {ModuleType::BufferingCompress, kOrdered, 1},
    {ModuleType::Encrypting, kParallel, 2},
    {ModuleType::BufferingEncrypt, kOrdered, 1},
    {ModuleType::Bucketing, kOrdered, 1},
    {ModuleType::Uploading, kParallel, 4},
    {ModuleType::BufferingUpload, kOrdered, 1},
    {ModuleType::KorviUpdating, kOrdered, 1},
    {ModuleType::Composing, kOrdered, 1},
}};

}  // namespace

const ModuleProperty& moduleProperty(ModuleType type) {
  const auto index = static_cast<size_t>(type);
  if (index >= kStageTable.size()) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "unknown module type [%d]", static_cast<int>(index));
  }
  return kStageTable[index];
}

namespace Worker {

std::vector<ModuleProperty> modulesProperties(BackupFileMode mode, const RepoConfig& config) {
  std::vector<ModuleType> order;
  switch (mode) {
    case BackupFileMode::Normal:
      order = {ModuleType::Chunking, ModuleType::Buffering, ModuleType::LastVersionDeduping, ModuleType::Deduping,
               ModuleType::Addressing};
      if (config.hasCompress()) order.insert(order.end(), {ModuleType::Compressing, ModuleType::BufferingCompress});
      break;
    case BackupFileMode::ChunkRecords:
      // Chunk records arrive already cut and in order: nothing to chunk, and never compressed.
      order = {ModuleType::LastVersionDeduping, ModuleType::Deduping, ModuleType::Addressing};
      break;
    default: TOLV_THROW(tolvkit::exception::InvalidArgument, "unknown worker mode [%d]", static_cast<int>(mode));
  }
  if (config.hasEncrypt()) order.insert(order.end(), {ModuleType::Encrypting, ModuleType::BufferingEncrypt});
  order.insert(order.end(), {ModuleType::Bucketing, ModuleType::Uploading, ModuleType::BufferingUpload,
                             ModuleType::KorviUpdating, ModuleType::Composing});
  std::vector<ModuleProperty> properties;
  properties.reserve(order.size());
  for (ModuleType type : order) properties.push_back(moduleProperty(type));
  return properties;
}

std::unique_ptr<Module> createModule(ModuleType type, StreamState& stream) {
  switch (type) {
    case ModuleType::Chunking: return std::make_unique<ChunkingModule>();
    case ModuleType::Buffering:
    case ModuleType::BufferingCompress:
    case ModuleType::BufferingEncrypt:
    case ModuleType::BufferingUpload: return std::make_unique<BufferingModule>(type);
    case ModuleType::LastVersionDeduping: return std::make_unique<LastVersionDedupingModule>(stream);
    case ModuleType::Deduping: return std::make_unique<DedupingModule>(stream);
    case ModuleType::Addressing: return std::make_unique<AddressingModule>(stream);
    case ModuleType::Compressing: return std::make_unique<CompressingModule>(stream);
    case ModuleType::Encrypting: return std::make_unique<EncryptingModule>(stream);
    case ModuleType::Bucketing: return std::make_unique<BucketingModule>(stream);
    case ModuleType::Uploading: return std::make_unique<UploadingModule>(stream);
    case ModuleType::KorviUpdating: return std::make_unique<KorviUpdatingModule>(stream);
    case ModuleType::Composing: return std::make_unique<ComposingModule>(stream);
  }
  TOLV_THROW(tolvkit::exception::InvalidArgument, "unknown module type [%d]", static_cast<int>(type));
}

}  // namespace Worker
}  // namespace DedupEngine
