// A JSON record of a working folder's kept state, replaced whole: a run stopped at any moment (kill -9 included)
// leaves the earlier file or the new one, never a part. Raises what writing or renaming raised.
#pragma once

#include <string>

#include <json/value.h>

namespace korvi::ui::testing {

void keepJson(const std::string& file, const Json::Value& record);

}  // namespace korvi::ui::testing
