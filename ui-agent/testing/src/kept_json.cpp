/*
 * Writes a JSON record to a .part file beside its target and renames it into place, so that no
 * half-written record stands under the target's name.
 */
#include <korvi-ui/testing/kept_json.h>

#include <filesystem>

#include <tolvkit/testing/file_content.h>

#include <korvi-daemon/utility/json_text.h>

namespace korvi::ui::testing {

void keepJson(const std::string& file, const Json::Value& record) {
  tolvkit::testing::writeFile(file + ".part", Helper::toJsonString(record));
  std::filesystem::rename(file + ".part", file);
}

}  // namespace korvi::ui::testing
