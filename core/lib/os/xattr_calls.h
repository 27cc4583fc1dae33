// The native extended-attribute calls of ExtendedAttributesManager, reachable so that
// tests can stand in a file system that refuses user attributes.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tolvkit::os::detail {

struct XattrCalls {
  int (*set)(const char* path, const char* name, const void* value, size_t size, int flags);
  ssize_t (*get)(const char* path, const char* name, void* value, size_t size);
  ssize_t (*list)(const char* path, char* list, size_t size);
  int (*remove)(const char* path, const char* name);
};

// The system's calls unless a test has replaced them.
XattrCalls& xattrCalls();

}  // namespace tolvkit::os::detail
