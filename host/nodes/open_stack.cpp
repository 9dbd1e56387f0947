// The open-container stack's growth and release (open_stack.h).
#include "open_stack.h"

#include <cstring>
#include <new>

namespace {

// `block` of `count` T, `used` of them in use, grown to twice as many; the
// first growth leaves the stack's own room (`own`) for a host block. The
// old block stays valid when this throws bad_alloc. Nodes move bitwise.
template <class T>
T* grown(T* block, size_t& count, size_t used, const T* own) {
  const size_t size = count * 2;
  if (size > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  T* fresh;
  if (block == own) {
    fresh = static_cast<T*>(host_alloc_unzeroed(size * sizeof(T)));
    std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(own), used * sizeof(T));
  } else {
    fresh = static_cast<T*>(host_realloc(block, size * sizeof(T)));
  }
  count = size;
  return fresh;
}

}  // namespace

void JOpenStack::grow_nodes() {
  nodes = grown(nodes, capacity, top, reinterpret_cast<const JNode*>(own_nodes));
}

void JOpenStack::grow_opens() { opens = grown(opens, open_capacity, depth, own_opens); }

void JOpenStack::release() noexcept {
  while (top) JNodeRep::release(nodes[--top]);
  if (nodes != reinterpret_cast<JNode*>(own_nodes)) host_free(nodes);
  if (opens != own_opens) host_free(opens);
  nodes = reinterpret_cast<JNode*>(own_nodes);
  opens = own_opens;
  capacity = kOwnNodes;
  open_capacity = kOwnOpens;
  depth = 0;
  names.release();
  arena.drop();
}
