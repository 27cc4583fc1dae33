// The styled text of a JSON value, byte for byte what `Json::Value::toStyledString` writes (tab
// indents, " : " after names, members in the value's key order, a line end at the close), at a
// fraction of its cost: the library's writer pushes every token through an ostream and looks each
// member up again by name. Values carrying comments, or strings holding a NUL, are handed to the
// library's writer, whose form for them this one does not repeat.
//
// Thread-safety: a pure function; `value` must not change while it is written.
#pragma once

#include <string>

#include <json/value.h>

namespace Helper {

std::string styledText(const Json::Value& value);

}  // namespace Helper
