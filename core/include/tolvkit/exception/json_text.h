// One-line JSON text, as error messages quote a JSON value. The formatting helpers raise
// the exception classes, so the writer they share with them lives here;
// tolvkit::fmt::to_string(const Json::Value&) gives the same text.
#pragma once

#include <string>

#include <json/value.h>

namespace tolvkit::exception {

// One line, no indentation, no trailing line feed. A writer failure raises InvalidArgument.
std::string jsonText(const Json::Value& value);

}  // namespace tolvkit::exception
