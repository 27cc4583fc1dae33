/*
 * Turns text into Json::Value and back, and reads typed values so that a failing read surfaces as
 * InvalidArgument carrying the JSON text. The macro-made readers come in pairs, one for a value
 * and one for a named member, and both run the conversion inside a shared wrapper. The as_ readers
 * accept a missing member, while the get_ readers first require it and then convert it or hand it
 * back.
 */
#include <tolvkit/fmt/json.h>

#include <sstream>
#include <stdexcept>

#include <json/reader.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/json_text.h>

namespace tolvkit::fmt {

namespace {

// Converts `read(value)` failures into the member reader's InvalidArgument texts.
template <class T, class Read>
T readMember(const Json::Value& object, const std::string& name, Read read) {
  // The lookup belongs inside the try as well: operator[] with a name throws when the value is
  // neither an object nor null.
  try {
    return read(object[name]);
  } catch (const std::exception& e) {
    TOLV_THROW(exception::InvalidArgument, "[%s]parse json[%s] failed, what [%s]", name.c_str(),
               to_string(object).c_str(), e.what());
  } catch (...) {
    TOLV_THROW(exception::InvalidArgument, "[%s]parse json[%s] failed", name.c_str(), to_string(object).c_str());
  }
}

template <class T, class Read>
T readValue(const Json::Value& value, Read read) {
  try {
    return read(value);
  } catch (const std::exception& e) {
    TOLV_THROW(exception::InvalidArgument, "parse json[%s] failed, what [%s]", to_string(value).c_str(), e.what());
  } catch (...) {
    TOLV_THROW(exception::InvalidArgument, "parse json[%s] failed", to_string(value).c_str());
  }
}

void requireMember(const Json::Value& object, const std::string& name) {
  if (!is_member(object, name)) {
    TOLV_THROW(exception::InvalidArgument, "parse json[%s] failed, no member [%s]", to_string(object).c_str(),
               name.c_str());
  }
}

}  // namespace

Json::Value to_json(const std::string& text) {
  // Empty text stands for a null value here, although the parser itself would refuse it.
  if (text.empty()) return Json::Value();
  Json::Value value;
  try {
    // Extraction throws on malformed text, so a half-filled value is never returned.
    std::istringstream in(text);
    in >> value;
  } catch (const std::exception& e) {
    TOLV_THROW(exception::InvalidArgument, "invalid json string: %s, %s", text.c_str(), e.what());
  }
  return value;
}

std::string to_string(const Json::Value& value) { return exception::jsonText(value); }

// Strings come out without quotes and null as empty text, so the string "5" and the number 5 both
// give 5.
std::string to_weak_type_string(const Json::Value& value) {
  if (value.isNull()) return std::string();
  if (value.isString()) return value.asString();
  return to_string(value);
}

// Null has no members and gives false; a number, string or array makes isMember throw, which
// becomes InvalidArgument.
bool is_member(const Json::Value& object, const std::string& name) {
  try {
    return object.isMember(name);
  } catch (const std::exception& e) {
    TOLV_THROW(exception::InvalidArgument, "parse json[%s] failed, what [%s]", to_string(object).c_str(), e.what());
  } catch (...) {
    TOLV_THROW(exception::InvalidArgument, "parse json[%s] failed", to_string(object).c_str());
  }
}

// Const lookup of a missing member yields null, which converts to false, 0 or an empty string:
// as_int on {} returns 0. A value out of range, such as -1 for as_uint, throws instead.
#define TOLV_JSON_READERS(Name, Type, Method)                                                                  \
  Type Name(const Json::Value& value) {                                                                        \
    return readValue<Type>(value, [](const Json::Value& v) { return static_cast<Type>(v.Method()); });         \
  }                                                                                                            \
  Type Name(const Json::Value& object, const std::string& name) {                                              \
    return readMember<Type>(object, name, [](const Json::Value& v) { return static_cast<Type>(v.Method()); }); \
  }

TOLV_JSON_READERS(as_bool, bool, asBool)
TOLV_JSON_READERS(as_int, int, asInt)
TOLV_JSON_READERS(as_uint, unsigned, asUInt)
TOLV_JSON_READERS(as_int64, int64_t, asInt64)
TOLV_JSON_READERS(as_uint64, uint64_t, asUInt64)
TOLV_JSON_READERS(as_float, float, asFloat)
TOLV_JSON_READERS(as_double, double, asDouble)
TOLV_JSON_READERS(as_string, std::string, asString)

#undef TOLV_JSON_READERS

std::string get_str_member(const Json::Value& object, const std::string& name) {
  // Without this check an absent member would read as empty text; one that is present but null
  // still does.
  requireMember(object, name);
  return as_string(object, name);
}

unsigned get_uint_member(const Json::Value& object, const std::string& name) {
  requireMember(object, name);
  return as_uint(object, name);
}

uint64_t get_uint64_member(const Json::Value& object, const std::string& name) {
  requireMember(object, name);
  return as_uint64(object, name);
}

bool get_bool_member(const Json::Value& object, const std::string& name) {
  requireMember(object, name);
  return as_bool(object, name);
}

Json::Value get_array_member(const Json::Value& object, const std::string& name) {
  requireMember(object, name);
  const Json::Value& member = object[name];
  // A member that is present but null is refused here too.
  if (!member.isArray()) {
    TOLV_THROW(exception::InvalidArgument, "parse json[%s] failed, member is not array [%s]", to_string(member).c_str(),
               name.c_str());
  }
  return member;
}

Json::Value get_obj_member(const Json::Value& object, const std::string& name) {
  requireMember(object, name);
  // The kind is not checked: a number or null comes back just as an object does.
  return object[name];
}

}  // namespace tolvkit::fmt
