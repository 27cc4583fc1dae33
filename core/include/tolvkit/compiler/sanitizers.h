// Which sanitizer runtime the code is built with, for the few places such a runtime needs telling.
// GCC announces a sanitizer with a macro, Clang only through __has_feature: both are asked.
// Each macro is 1 or 0.
#pragma once

#if defined(__has_feature)
#define TOLVKIT_HAS_FEATURE(name) __has_feature(name)
#else
#define TOLVKIT_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || TOLVKIT_HAS_FEATURE(address_sanitizer)
#define TOLVKIT_ADDRESS_SANITIZER 1
#else
#define TOLVKIT_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__) || TOLVKIT_HAS_FEATURE(thread_sanitizer)
#define TOLVKIT_THREAD_SANITIZER 1
#else
#define TOLVKIT_THREAD_SANITIZER 0
#endif

#undef TOLVKIT_HAS_FEATURE
