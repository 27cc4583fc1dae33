#include <korvi-daemon/mac-utils/cmd_runner.h>

#include <sstream>

#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/command_template.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/mac-utils/property_list.h>

namespace {

constexpr int kPollPauseMs = 500;

}  // namespace

std::vector<std::string> parseStringByLine(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Command CmdRunner::filled(const std::string& key, const std::vector<std::string>& args) {
  return CommandTemplate::getInstance().getFilledCommand(key, args);
}

CmdResult CmdRunner::run(const Command& command, int tries, int timeoutSeconds) {
  return executor.executeCmd(command, tries, timeoutSeconds, true, true);
}

int CmdRunner::runChecked(const Command& command, int tries, int timeoutSeconds) {
  const CmdResult result = run(command, tries, timeoutSeconds);
  if (result.exitCode != 0) {
    TOLV_LOG_ERROR("'%s' failed with %d", command.text().c_str(), result.exitCode);
    return -1;
  }
  return 0;
}

bool CmdRunner::pauseUnlessAborted(const char* what) {
  tolvkit::msleep(kPollPauseMs);
  if (executor.isAbort()) {
    TOLV_LOG_INFO("%s abort, return", what);
    return false;
  }
  return true;
}

int CmdRunner::executeAndGetPropertyList(const Command& command, PropertyList& plist, int tries, int timeoutSeconds,
                                         bool logCommand) {
  const CmdResult result = executor.executeCmd(command, tries, timeoutSeconds, logCommand, true);
  if (result.exitCode != 0) {
    TOLV_LOG_ERROR("Failed to run command '%s', ret %d", command.text().c_str(), result.exitCode);
    return -1;
  }
  if (plist.load(result.output) != 0) {
    TOLV_LOG_ERROR("Failed to load plist from %s, command '%s'", result.output.c_str(), command.text().c_str());
    return -1;
  }
  return 0;
}

int CmdRunner::executeAndGetProperty(const Command& command, const std::string& key, std::string& value, int tries) {
  PropertyList list;
  const int ret = executeAndGetPropertyList(command, list, tries, 0, true);
  if (ret != 0) return ret;
  value = list[key].asString();
  return 0;
}

int CmdRunner::getDiskInfo(const std::string& disk, PropertyList& plist) {
  return executeAndGetPropertyList(filled("get-disk-info", {disk}), plist, 1, 0, true);
}

int CmdRunner::getDiskProperty(const std::string& disk, const std::string& key, std::string& value, int tries) {
  return executeAndGetProperty(filled("get-disk-info", {disk}), key, value, tries) == 0 ? 0 : -1;
}

int CmdRunner::formatDiskAPFS(const std::string& disk) {
  const Command command = filled("create-container", {disk});
  tolvkit::msleep(kPollPauseMs);
  return runChecked(command, 5, 0);
}

int CmdRunner::createAPFSVolume(const std::string& container, const std::string& name, std::string& disk) {
  disk.clear();
  const Command command = filled("add-volume", {container, name});
  tolvkit::msleep(kPollPauseMs);
  const CmdResult result = run(command, 1, 0);
  if (result.exitCode != 0) {
    TOLV_LOG_ERROR("'%s' failed with %d", command.text().c_str(), result.exitCode);
    return -1;
  }
  for (const std::string& line : parseStringByLine(result.output)) {
    if (line.find("Disk from APFS operation:") == std::string::npos) continue;
    int number = -1;
    int slice = -1;
    parseIdentifier(line, number, slice);
    if (number >= 0) disk = getIdentifier(number, slice);
  }
  // Callers go on to use the volume by this name; without it there is nothing to use.
  if (disk.empty()) {
    TOLV_LOG_ERROR("'%s' named no new volume, output '%s'", command.text().c_str(), result.output.c_str());
    return -1;
  }
  return 0;
}

int CmdRunner::createAPFSVolume(const std::string& container, const std::string& name, std::string& disk,
                                std::string& uuid) {
  if (createAPFSVolume(container, name, disk) < 0) {
    TOLV_LOG_ERROR("Create APFS volume on container disk '%s' failed", container.c_str());
    return -1;
  }
  uuid.clear();
  for (int pass = 0; pass < 10; ++pass) {
    if (!pauseUnlessAborted("createAPFSVolume")) return -1;
    PropertyList list;
    if (executeAndGetPropertyList(filled("list-apfs-disk"), list, 1, 0, true) != 0) {
      TOLV_LOG_ERROR("failed to get apfs disk info");
      return -1;
    }
    const PropertyList containers = list["Containers"];
    for (size_t i = 0; i < containers.getSize(); ++i) {
      if (containers[i]["ContainerReference"].asString() != container) continue;
      const PropertyList volumes = containers[i]["Volumes"];
      for (size_t j = 0; j < volumes.getSize(); ++j) {
        if (volumes[j]["DeviceIdentifier"].asString() == disk) {
          uuid = volumes[j]["APFSVolumeUUID"].asString();
          return 0;
        }
      }
    }
    TOLV_LOG_ERROR("Cannot get desired volume id '%s' in round '%d'", disk.c_str(), pass);
  }
  return -1;
}

int CmdRunner::renameVolume(const std::string& volume, const std::string& newName) {
  return runChecked(filled("rename-volume", {volume, newName}), 10, 0);
}

int CmdRunner::deleteAPFSVolume(const std::string& volume) {
  TOLV_LOG_INFO("Attempt to delete volume '%s'", volume.c_str());
  const CmdResult result = run(filled("delete-volume", {volume}), 10, 0);
  if (result.exitCode != 0) {
    TOLV_LOG_ERROR("Delete volume fail with %d", result.exitCode);
    return -1;
  }
  return 0;
}

int CmdRunner::partitionDisk(const std::string& disk, const std::vector<MacPartitionInfo>& partitions) {
  // The table's "%s %s" would hand the shell two words; diskutil wants every triple spread out.
  std::vector<std::string> argv{"diskutil", "partitionDisk", disk, "GPT"};
  for (const MacPartitionInfo& p : partitions) {
    argv.push_back(p.format);
    argv.push_back(p.name);
    argv.push_back(std::to_string(p.size) + "B");
  }
  return runChecked(Command::program(argv), 10, 0);
}

int CmdRunner::updateHFSUuid(const std::string& device) {
  const Command command = filled("update-hfs-uuid", {device});
  const CmdResult result = run(command, 1, 0);
  if (result.exitCode == 0 || result.exitCode == 253) return 0;
  TOLV_LOG_ERROR("'%s' failed with %d", command.text().c_str(), result.exitCode);
  return -1;
}

int CmdRunner::getContainerDiskName(const std::string& disk, std::string& container) {
  for (int pass = 0; pass < 10; ++pass) {
    if (!pauseUnlessAborted("getContainerDiskName")) return -1;
    PropertyList list;
    if (executeAndGetPropertyList(filled("list-apfs-disk"), list, 1, 0, true) != 0) {
      TOLV_LOG_ERROR("failed to get apfs disk info\n");
      return -1;
    }
    const PropertyList containers = list["Containers"];
    for (size_t i = 0; i < containers.getSize(); ++i) {
      const PropertyList stores = containers[i]["PhysicalStores"];
      for (size_t j = 0; j < stores.getSize(); ++j) {
        if (stores[j]["DeviceIdentifier"].asString() == disk) {
          container = containers[i]["ContainerReference"].asString();
          return 0;
        }
      }
    }
    TOLV_LOG_INFO("Cannot find disk '%s' apfs container in round '%d'\n", disk.c_str(), pass);
  }
  return -1;
}

int CmdRunner::getDiskNameFromMediaName(const std::string& mediaName, std::string& disk, std::string& volume) {
  for (int pass = 0; pass < 30; ++pass) {
    if (!pauseUnlessAborted("getDiskNameFromMediaName")) return -1;
    PropertyList list;
    if (executeAndGetPropertyList(filled("list-disk"), list, 1, 0, true) != 0) {
      TOLV_LOG_ERROR("failed to get disk info\n");
      return -1;
    }
    const PropertyList whole = list["WholeDisks"];
    for (size_t i = 0; i < whole.getSize(); ++i) {
      const std::string identifier = whole[i].asString();
      std::string media;
      if (getDiskProperty(identifier, "MediaName", media, 1) != 0) {
        TOLV_LOG_ERROR("Cannot get Media Name frome disk %s", identifier.c_str());
        return -1;
      }
      if (media == mediaName) {
        disk = identifier;
        volume = identifier + "s2";
        return 0;
      }
    }
    TOLV_LOG_INFO("Cannot find disk in round '%d', retry\n", pass);
  }
  return -1;
}
