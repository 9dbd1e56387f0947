// kes_core: the host's core services -- allocation, strings and the text
// conversions between the script side (Lua byte strings, UTF-8) and the host.
//
// This header is what a host's core library provides to any module: the
// operations toolstrip and treedoc may count on from whichever kes_core the
// host ships. What our library adds is in kes_core_ext.h (each addition with
// the code that uses it), its test hooks in kes_core_testing.h.
// A named guard: the build publishes a copy of this header too.
#ifndef KES_CORE_H
#define KES_CORE_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#  if defined(KES_CORE_BUILD)
#    define KES_CORE_API __declspec(dllexport)
#  else
#    define KES_CORE_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define KES_CORE_API __attribute__((visibility("default")))
#else
#  define KES_CORE_API
#endif

extern "C" {

// A zero-filled block of `size` bytes. Never returns null: when memory is
// exhausted it throws std::bad_alloc, which callers catch at their boundary.
KES_CORE_API void* host_alloc(size_t size);

// Releases a block or string from this library; does nothing for null.
KES_CORE_API void host_free(void* block);

// A new zero-terminated copy of `text` (never null; throws like host_alloc).
KES_CORE_API char* host_strdup(const char* text);

// 0 when both texts are equal byte for byte (case-sensitive); non-zero
// otherwise, and always non-zero when `a` or `b` is null.
KES_CORE_API int host_strcmp(const char* a, const char* b);

// Module names: the host keeps them in the script's form (UTF-8 bytes), so
// the in-place conversion leaves the text as it is. `flags` must be 0.
KES_CORE_API void host_name_to_host(char* text, int flags);

// A new host_strdup copy of a host module name, or null for null.
KES_CORE_API char* host_name_to_script(const char* text);

// Tooltips: the host holds them as zero-terminated UTF-16 (native byte
// order), as a Windows host does. Invalid UTF-8 becomes U+FFFD. Null stays
// null: a button without a tooltip.
KES_CORE_API char16_t* host_tooltip_to_host(const char* text);

}  // extern "C"

#endif  // KES_CORE_H
