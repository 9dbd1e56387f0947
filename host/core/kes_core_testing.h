// kes_core test hooks: accounting and fault injection of our core library,
// for the tests, the fuzzers, the benchmarks and hostemu. No module uses
// them, and a host's own core library need not have them.
// A named guard: the build publishes a copy of this header too.
#ifndef KES_CORE_TESTING_H
#define KES_CORE_TESTING_H

#include "kes_core_ext.h"

extern "C" {

// Blocks handed out and not yet released (host_live_bytes, in
// kes_core_ext.h, counts their bytes).
KES_CORE_API size_t host_live_blocks(void);

// The n-th allocation from now (1 = the next one) fails with
// std::bad_alloc; 0 turns it off. Every request counts, one refused for its
// size too. Returns how many allocations the previous
// setting still had to go: 0 when its failure has happened (or none was
// set).
KES_CORE_API size_t host_fail_allocation(size_t n);

}  // extern "C"

#endif  // KES_CORE_TESTING_H
