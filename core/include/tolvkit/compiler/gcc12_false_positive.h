// GCC 12 at -O2 warns inside std::string's inlined copies when a literal is joined to a temporary
// string ("/" + s, std::string(p) + "_" + n): -Wstringop-overflow ("exceeds maximum object size")
// and -Warray-bounds on bounds no string can reach. Known false positives of that release, gone in
// GCC 13. These bracket the one function where it happens, naming the warning; other compilers and
// other GCC releases see nothing.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define TOLVKIT_GCC12_PRAGMA(text) _Pragma(#text)
#define TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN(warning) \
  _Pragma("GCC diagnostic push") TOLVKIT_GCC12_PRAGMA(GCC diagnostic ignored warning)
#define TOLVKIT_GCC12_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN(warning)
#define TOLVKIT_GCC12_FALSE_POSITIVE_END
#endif
