// Which sanitizer runtime the test program was built with, for the checks such a runtime defeats.
// GCC announces a sanitizer with a macro, Clang only through __has_feature: both are asked.
#pragma once

#if defined(__has_feature)
#define TOLVKIT_TESTING_HAS_FEATURE(name) __has_feature(name)
#else
#define TOLVKIT_TESTING_HAS_FEATURE(name) 0
#endif

namespace tolvkit::testing {

#if defined(__SANITIZE_ADDRESS__) || TOLVKIT_TESTING_HAS_FEATURE(address_sanitizer)
// For a test that cannot exist in such a tree (it would only skip there): #if !TOLVKIT_TESTING_ASAN.
#define TOLVKIT_TESTING_ASAN 1
inline constexpr bool kAddressSanitizer = true;
#else
#define TOLVKIT_TESTING_ASAN 0
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || TOLVKIT_TESTING_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace tolvkit::testing

#undef TOLVKIT_TESTING_HAS_FEATURE
