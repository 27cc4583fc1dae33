// The installed-or-platform selection shared by every platform interface.
#include <korvi-daemon/platform/file_copier.h>
#include <korvi-daemon/platform/system_commands.h>
#include <korvi-daemon/platform/volumes.h>

#include <atomic>

namespace Platform {

SystemCommands::~SystemCommands() = default;
FileCopier::~FileCopier() = default;
Volumes::~Volumes() = default;

namespace {

std::atomic<const SystemCommands*> g_testCommands{nullptr};
std::atomic<const FileCopier*> g_testCopier{nullptr};
std::atomic<const Volumes*> g_volumes{nullptr};

}  // namespace

const SystemCommands& currentSystemCommands() {
  const SystemCommands* commands = g_testCommands.load(std::memory_order_acquire);
  return commands != nullptr ? *commands : platformSystemCommands();
}

const SystemCommands* setSystemCommandsForTesting(const SystemCommands* commands) {
  if (commands == &platformSystemCommands()) commands = nullptr;
  return g_testCommands.exchange(commands, std::memory_order_acq_rel);
}

const FileCopier& currentFileCopier() {
  const FileCopier* copier = g_testCopier.load(std::memory_order_acquire);
  return copier != nullptr ? *copier : platformFileCopier();
}

const FileCopier* setFileCopierForTesting(const FileCopier* copier) {
  if (copier == &platformFileCopier()) copier = nullptr;
  return g_testCopier.exchange(copier, std::memory_order_acq_rel);
}

const Volumes* currentVolumes() { return g_volumes.load(std::memory_order_acquire); }

const Volumes* setVolumesForTesting(const Volumes* volumes) {
  return g_volumes.exchange(volumes, std::memory_order_acq_rel);
}

}  // namespace Platform
