// kes_core additions: what our core library provides beyond the services
// every host's core library has (kes_core.h). Each names the code that uses
// it; a host that ships its own kes_core must provide the ones its modules
// import (docs/host-integration.md, tests/imports/).
// A named guard: the build publishes a copy of this header too.
#ifndef KES_CORE_EXT_H
#define KES_CORE_EXT_H

#include "kes_core.h"

extern "C" {

// Grows or shrinks a block from host_alloc; bytes past the old size are not
// zeroed. host_realloc(nullptr, n) is host_alloc(n). Throws std::bad_alloc on
// failure, leaving the old block untouched.
// Used by our kes_nodes, for storage that grows while a document is parsed,
// built or written; no module calls it.
KES_CORE_API void* host_realloc(void* block, size_t size);

// host_alloc without the zero fill, for storage that is written before it
// is read: the chunks our kes_nodes cuts texts and children from, and the
// text it writes, where the fill would be a second pass over every byte.
// No module calls it.
KES_CORE_API void* host_alloc_unzeroed(size_t size);

// A new zero-terminated copy of the `length` bytes at `text`, which may hold
// zero bytes.
// Used by our kes_nodes (string_value of a string with zero bytes); no
// module calls it.
KES_CORE_API char* host_strndup(const char* text, size_t length);

// The reverse of host_tooltip_to_host, for showing a tooltip: a new UTF-8
// string, or null for null. Unpaired surrogates become U+FFFD.
// Used by hostemu, the emulated host, to hand the bar's tooltips to scripts.
KES_CORE_API char* host_tooltip_to_script(const char16_t* text);

// Bytes handed out and not yet released, by every thread.
// Read by hostemu and the tests; no module calls it.
KES_CORE_API size_t host_live_bytes(void);

// Bytes handed out to the calling thread so far (releases do not lower it;
// it wraps around at SIZE_MAX). The difference over a call is what that
// call allocated, whatever other threads do meanwhile.
// Read by hostemu (hostemu.allocated_bytes) for the Lua tests, which bound
// the work of repeated operations by it; no module calls it.
KES_CORE_API size_t host_thread_allocated_bytes(void);

}  // extern "C"

#endif  // KES_CORE_EXT_H
