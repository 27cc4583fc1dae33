// JSON helpers over jsoncpp: compact text, parsing, and typed member readers.
// Lenient readers (as_*) read a missing member as null; required readers
// (get_*_member) raise InvalidArgument "... no member [...]".
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace tolvkit::fmt {

// Null for an empty text; InvalidArgument "invalid json string" otherwise when unparsable.
Json::Value to_json(const std::string& text);
// One line, no indentation, no trailing line feed.
std::string to_string(const Json::Value& value);
// Empty for null, the string itself for a string, compact text for anything else.
std::string to_weak_type_string(const Json::Value& value);

bool is_member(const Json::Value& object, const std::string& name);

bool as_bool(const Json::Value& value);
int as_int(const Json::Value& value);
unsigned as_uint(const Json::Value& value);
int64_t as_int64(const Json::Value& value);
uint64_t as_uint64(const Json::Value& value);
float as_float(const Json::Value& value);
double as_double(const Json::Value& value);
std::string as_string(const Json::Value& value);

bool as_bool(const Json::Value& object, const std::string& name);
int as_int(const Json::Value& object, const std::string& name);
unsigned as_uint(const Json::Value& object, const std::string& name);
int64_t as_int64(const Json::Value& object, const std::string& name);
uint64_t as_uint64(const Json::Value& object, const std::string& name);
float as_float(const Json::Value& object, const std::string& name);
double as_double(const Json::Value& object, const std::string& name);
std::string as_string(const Json::Value& object, const std::string& name);

std::string get_str_member(const Json::Value& object, const std::string& name);
unsigned get_uint_member(const Json::Value& object, const std::string& name);
uint64_t get_uint64_member(const Json::Value& object, const std::string& name);
bool get_bool_member(const Json::Value& object, const std::string& name);
Json::Value get_array_member(const Json::Value& object, const std::string& name);
Json::Value get_obj_member(const Json::Value& object, const std::string& name);

}  // namespace tolvkit::fmt
