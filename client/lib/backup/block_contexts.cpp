#include <korvi-daemon/backup/block_contexts.h>

int CbtContext::initialize(const std::string&, const std::string&, const std::string&) { return 0; }

int UsedContext::initialize(const std::string&) { return 0; }

int ExcludedFileContext::initialize(const std::string&) { return 0; }

int ExcludedFileContext::excludeFile(const std::string&, ExcludeFileCallback) { return 0; }

std::list<std::pair<std::string, ExcludeFileCallback>> getExcludedFileFromSnapshot(const std::string&) { return {}; }

bool isDynamicVolume(const APFSVolume&) { return false; }
