// The values macOS stores for APFS volume roles and the names it and the image copy give snapshots and
// volumes, as the disk tool prints them: one home for what several steps of a backup compare against.
#pragma once

#include <cstdint>

// The role values APFS stores in a volume's superblock ("Roles" in the disk tool's listing).
inline constexpr int32_t kApfsRoleSystem = 0x1;
inline constexpr int32_t kApfsRoleRecovery = 0x4;
inline constexpr int32_t kApfsRoleVM = 0x8;
inline constexpr int32_t kApfsRolePreboot = 0x10;
inline constexpr int32_t kApfsRoleData = 0x40;
inline constexpr int32_t kApfsRoleUpdate = 0xC0;
inline constexpr int32_t kApfsRoleXart = 0x100;
inline constexpr int32_t kApfsRoleHardware = 0x140;
inline constexpr int32_t kApfsRoleBackup = 0x180;

// The start of the name of a snapshot that a system update took.
inline constexpr const char* kSystemUpdateSnapshotPrefix = "com.apple.os.update-";

// The volume a full copy of a volume group makes on the virtual disk and removes again.
inline constexpr const char* kTempVolumeName = "Tolv_temp_volume";
