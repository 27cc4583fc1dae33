// Which sanitizer runtime the test program was built with, for the checks such a runtime defeats.
#pragma once

#include <tolvkit/compiler/sanitizers.h>

namespace tolvkit::testing {

// For a test that cannot exist in such a tree (it would only skip there): #if !TOLVKIT_TESTING_ASAN.
#define TOLVKIT_TESTING_ASAN TOLVKIT_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = TOLVKIT_ADDRESS_SANITIZER == 1;
inline constexpr bool kThreadSanitizer = TOLVKIT_THREAD_SANITIZER == 1;

}  // namespace tolvkit::testing
