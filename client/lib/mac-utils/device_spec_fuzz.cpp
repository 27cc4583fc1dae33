// A device description file as load reads it: whatever it applies must write JSON that reads
// back, and the disk layout in it must come back member for member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/value.h>

#include <korvi-daemon/mac-utils/device_spec.h>
#include <korvi-daemon/mac-utils/disk_layout.h>
#include <korvi-daemon/utility/json_utils.h>
#include <tolvkit/testing/fuzz_input.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const std::string path = scratch.write("device_spec.json", data, size);
  DeviceSpec loaded;
  try {
    loaded.load(path);
  } catch (const Json::LogicError&) {
    // a member of the wrong kind: the record stays partly filled, and must still be written well
  }
  const Json::Value written = loaded.toJson();
  DeviceSpec again;
  again.fromJson(written);
  DiskLayout layout;
  layout.fromJson(written["disk_layout"]);
  if (JsonUtils::ToString(layout.toJson()) != JsonUtils::ToString(loaded.disk_layout.toJson())) std::abort();

  RecoveryUILayout recovery;
  try {
    recovery.fromJson(JsonUtils::FromString(reinterpret_cast<const char*>(data), size));
  } catch (const Json::LogicError&) {}
  RecoveryUILayout recoveryAgain;
  recoveryAgain.fromJson(recovery.toJson());
  if (JsonUtils::ToString(recoveryAgain.toJson()) != JsonUtils::ToString(recovery.toJson())) std::abort();
  return 0;
}
