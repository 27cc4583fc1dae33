// Test helper: the JSON value of a literal that a test relies on being well-formed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <json/value.h>

#include <korvi-daemon/utility/json_utils.h>

namespace korvi::testing {

// A text that does not parse fails the calling test (and gives what the reader built).
inline Json::Value jsonOf(const std::string& text) {
  Json::Value value;
  std::string error;
  EXPECT_TRUE(JsonUtils::FromString(text, value, &error)) << error << text;
  return value;
}

}  // namespace korvi::testing
