// The message of the exception a callable raises, for tests that check exact
// classes and texts.
#pragma once

#include <string>
#include <typeinfo>
#include <utility>

#include <tolvkit/exception/exception.h>

namespace tolvkit::testing {

// An exception text without its "[pid]path:line " prefix.
inline std::string messageTail(const std::string& message) { return message.substr(message.find(' ') + 1); }

// what() of the exception `f` raises when it is exactly of class E; otherwise a
// text starting with "<" that names what happened instead.
template <class E, class F>
std::string raisedMessage(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const exception::Exception& e) {
    if (typeid(e) != typeid(E)) return "<wrong class " + e.getExceptionName() + ": " + e.what() + ">";
    return e.what();
  }
  return "<nothing raised>";
}

}  // namespace tolvkit::testing
