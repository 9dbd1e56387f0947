// The open-container stack's growth and release (open_stack.h).
#include "open_stack.h"

#include <new>

namespace {

// `block` of `count` T grown to twice as many (at least `first`); the old
// block stays valid when this throws bad_alloc.
template <class T>
T* grown(T* block, size_t& count, size_t first) {
  const size_t size = count ? count * 2 : first;
  if (size > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  T* fresh = static_cast<T*>(host_realloc(block, size * sizeof(T)));
  count = size;
  return fresh;
}

}  // namespace

void JOpenStack::grow_nodes() { nodes = grown(nodes, capacity, 64); }

void JOpenStack::grow_opens() { opens = grown(opens, open_capacity, 32); }

void JOpenStack::release() noexcept {
  while (top) JNodeRep::release(nodes[--top]);
  host_free(nodes);
  host_free(opens);
  nodes = nullptr;
  opens = nullptr;
  capacity = open_capacity = depth = 0;
  names.release();
  arena.drop();
}
