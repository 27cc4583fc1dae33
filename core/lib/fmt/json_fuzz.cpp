// The JSON helpers: a file loaded as JSON, its text parsed, printed and parsed again, and
// every member of an object read through the lenient and the required readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/json.h>
#include <tolvkit/os/json_file.h>
#include <tolvkit/path/path.h>
#include <tolvkit/testing/fuzz_input.h>

namespace {

namespace fmt = tolvkit::fmt;

// Swallows the library's own exception type, the accepted way to refuse input. Anything else
// leaves the fuzz entry point uncaught and ends the run as a crash.
template <class Read>
void attempt(Read read) {
  try {
    read();
  } catch (const tolvkit::exception::Exception&) {}
}

void readMembers(const Json::Value& object) {
  if (!object.isObject()) return;
  for (const std::string& name : object.getMemberNames()) {
    // Each reader gets its own attempt, so one that refuses the member's kind does not keep the
    // rest from running on it.
    attempt([&] { (void)fmt::as_bool(object, name); });
    attempt([&] { (void)fmt::as_int(object, name); });
    attempt([&] { (void)fmt::as_uint(object, name); });
    attempt([&] { (void)fmt::as_int64(object, name); });
    attempt([&] { (void)fmt::as_uint64(object, name); });
    attempt([&] { (void)fmt::as_float(object, name); });
    attempt([&] { (void)fmt::as_double(object, name); });
    attempt([&] { (void)fmt::as_string(object, name); });
    attempt([&] { (void)fmt::get_str_member(object, name); });
    attempt([&] { (void)fmt::get_uint_member(object, name); });
    attempt([&] { (void)fmt::get_uint64_member(object, name); });
    attempt([&] { (void)fmt::get_bool_member(object, name); });
    attempt([&] { (void)fmt::get_array_member(object, name); });
    // Descends into a copy of the member; a scalar or an array returns at once from the isObject
    // check, which ends the recursion.
    attempt([&] { readMembers(fmt::get_obj_member(object, name)); });
    attempt([&] { (void)fmt::to_weak_type_string(object[name]); });
  }
}

}  // namespace

// The same bytes go in twice, through a file and from memory, in separate attempts so that a
// refused load does not skip the second route.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& scratch = tolvkit::testing::FuzzScratch::get();
  const tolvkit::Path path(scratch.write("value.json", data, size));
  attempt([&] {
    const Json::Value value = tolvkit::os::jsonLoad(path);
    readMembers(value);
  });
  attempt([&] {
    // The input has no terminating zero and may contain zero bytes, hence the explicit size.
    const Json::Value value = fmt::to_json(std::string(reinterpret_cast<const char*>(data), size));
    readMembers(fmt::to_json(fmt::to_string(value)));
    readMembers(value);
  });
  return 0;
}
