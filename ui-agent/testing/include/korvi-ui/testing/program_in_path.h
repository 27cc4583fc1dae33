// Where a helper program the tests start lives: the first folder of $PATH holding `name`, or an empty string.
#pragma once

#include <string>

namespace korvi::ui::testing {

std::string programInPath(const std::string& name);

}  // namespace korvi::ui::testing
