// An immutable text object. withCString answers a new object with one reference, or nullptr for a null text.
#pragma once

#include <korvi-kext/platform/os_object.h>

#include <cstddef>
#include <string>

class OSString : public OSObject {
 public:
  static OSString* withCString(const char* text);
  const char* getCStringNoCopy() const { return text_.c_str(); }
  size_t getLength() const { return text_.size(); }

 private:
  explicit OSString(const char* text) : text_(text) {}
  std::string text_;
};
