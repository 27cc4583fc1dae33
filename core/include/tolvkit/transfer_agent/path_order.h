// The order of object paths in sets and maps of the transfer layer.
#pragma once

#include <tolvkit/path/path.h>

namespace tolvkit {

// Element by element, each element compared as bytes; a path whose elements begin
// another's sorts first ("a/b" < "a/b/c" < "a/c", and "a/b" < "a.b" < "a0").
struct PathElementLess {
  bool operator()(const Path& a, const Path& b) const;
};

}  // namespace tolvkit
