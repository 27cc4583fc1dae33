// What a child of this process finds in its environment, for tests of what a program hands the
// programs it starts.
#pragma once

#include <map>
#include <string>

namespace tolvkit::testing {

// Starts /usr/bin/env through SubProcess, keeping the caller's environment when `keep` (as
// SubProcess::keepEnv) and with `given` set for the child alone, and returns every entry it
// printed, name -> value (a name twice shows twice). Raises what SubProcess raises; a child that
// does not exit 0 gives an empty map.
std::multimap<std::string, std::string> childEnvironment(bool keep,
                                                         const std::map<std::string, std::string>& given = {});

}  // namespace tolvkit::testing
