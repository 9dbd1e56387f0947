// The allocator's books: blocks and bytes handed out and not yet released,
// kept per thread so that an allocation or a release costs no atomic
// read-modify-write (two of them on every call, shared by every thread,
// cost more than the allocation itself), and summed when asked.
#pragma once

#include <cstddef>

// Counts a block of `bytes` made, or released, by this thread, or a block
// resized from `from` to `to` bytes.
void books_made(size_t bytes) noexcept;
void books_released(size_t bytes) noexcept;
void books_resized(size_t from, size_t to) noexcept;

// The totals over every thread, those that have ended included.
size_t books_live_blocks() noexcept;
size_t books_live_bytes() noexcept;
