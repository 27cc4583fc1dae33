// A reply as the request loop writes it: the value and its styled text, made together and never
// changed after, so that one answer may be kept and written to many callers (and read from any
// thread) while it lives.
#pragma once

#include <memory>
#include <string>

#include <json/value.h>

struct WrittenAnswer {
  Json::Value reply;
  std::string text;  // Helper::styledText(reply)
};

// The answer of `reply`, its text written now.
std::shared_ptr<const WrittenAnswer> makeWrittenAnswer(Json::Value reply);
