// kes_compiler: the one place where compiler-specific attributes live, each
// with a plain fallback, so that any C++20 compiler builds the modules.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#  define KES_ALWAYS_INLINE __attribute__((always_inline))
#  define KES_NOINLINE __attribute__((noinline))
#  define KES_LIKELY(x) __builtin_expect(!!(x), 1)
#  define KES_UNLIKELY(x) __builtin_expect(!!(x), 0)
#elif defined(_MSC_VER)
#  define KES_ALWAYS_INLINE __forceinline
#  define KES_NOINLINE __declspec(noinline)
#  define KES_LIKELY(x) (x)
#  define KES_UNLIKELY(x) (x)
#else
#  define KES_ALWAYS_INLINE
#  define KES_NOINLINE
#  define KES_LIKELY(x) (x)
#  define KES_UNLIKELY(x) (x)
#endif
