// Compiler-specific attributes behind plain macros, for the modules and the
// host stand-ins alike: GCC and Clang get the attribute, any other compiler
// the plain code (each macro only helps speed or linkage, never meaning).
//   KES_ALWAYS_INLINE   inline a function into every caller
//   KES_NOINLINE        keep a function out of line (a cold or large path)
//   KES_LIKELY(c), KES_UNLIKELY(c)   branch hints on a condition
//   KES_VISIBLE         exported from a shared object built with hidden
//                       visibility (Windows uses dllexport instead)
//   KES_STATIC_TLS      a thread_local in the static TLS block on ELF systems
// Header-only, and includes nothing.
#ifndef KES_COMPILER_H
#define KES_COMPILER_H

#if defined(__GNUC__) || defined(__clang__)
#  define KES_ALWAYS_INLINE [[gnu::always_inline]] inline
#  define KES_NOINLINE [[gnu::noinline]]
#  define KES_LIKELY(c) (__builtin_expect(!!(c), 1))
#  define KES_UNLIKELY(c) (__builtin_expect(!!(c), 0))
#  define KES_VISIBLE __attribute__((visibility("default")))
#  if defined(__ELF__)
#    define KES_STATIC_TLS __attribute__((tls_model("initial-exec")))
#  else
#    define KES_STATIC_TLS
#  endif
#elif defined(_MSC_VER)
#  define KES_ALWAYS_INLINE __forceinline
#  define KES_NOINLINE __declspec(noinline)
#  define KES_LIKELY(c) (c)
#  define KES_UNLIKELY(c) (c)
#  define KES_VISIBLE
#  define KES_STATIC_TLS
#else
#  define KES_ALWAYS_INLINE inline
#  define KES_NOINLINE
#  define KES_LIKELY(c) (c)
#  define KES_UNLIKELY(c) (c)
#  define KES_VISIBLE
#  define KES_STATIC_TLS
#endif

#endif  // KES_COMPILER_H
