// The upgrade step from 1.1 to 1.2: the sample index and the hot indexes are rewritten
// with the extent index of every record (index_update.h) in the upgrade work area
// @data/@data_upgrade/V0_2, then renamed into @data, each replaced file kept beside
// it with the suffix ".bak".
#pragma once

#include <memory>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/upgrade/upgrade_info.h>
#include <tolvdedup-engine/util/prog_stack.h>

namespace DedupEngine {

inline constexpr char UPGRADE_V02_DIR[] = "V0_2";
inline constexpr char UPGRADE_HOT[] = "Hot";

class UpgradeV02Obj : public UpgradeFlushObj {};

// {root}/@data/@data_upgrade/{name}; prepareUpgradeRoot also creates it (and parents).
tolvkit::Path getUpgradeRoot(const tolvkit::Path& root, const char* name);
tolvkit::Path prepareUpgradeRoot(const tolvkit::Path& root, const char* name);
// {root}/@data/@data_upgrade/V0_2/Hot
tolvkit::Path get_upgrade_hot_path(const tolvkit::Path& root);

// Writes V0_2/sample.index and V0_2/Hot/* from the repository; only reads @data.
std::unique_ptr<UpgradeFlushObj> upgradeToV02(const tolvkit::Path& root, ProgStack stack);
// Renames the new sample index and then every hot file it lists into @data, the old
// ones to ".bak" first. With `resume` (an interrupted flush) nothing is renamed to
// ".bak" and a new file already moved is skipped with the warning "File was moved in
// previous upgrade[..]"; without it a missing file raises FileNotExist.
void upgradeFlushV02(const tolvkit::Path& root, std::unique_ptr<UpgradeFlushObj>&& obj, bool resume, ProgStack stack);

}  // namespace DedupEngine
