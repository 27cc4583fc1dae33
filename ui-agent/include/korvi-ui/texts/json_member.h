// Reading values the daemon sent: a member of a JSON object, or null when the value is not an object or
// lacks it (the JSON library raises when anything but an object or null is indexed by name).
#pragma once

#include <json/value.h>

namespace korvi::ui {

inline Json::Value member(Json::Value const& object, char const* name) {
  return object.isObject() ? object.get(name, Json::Value()) : Json::Value();
}

}  // namespace korvi::ui
