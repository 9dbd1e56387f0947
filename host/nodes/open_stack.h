// The stack of open containers that both the parser and the one-pass builder
// (jn_build_*) fill: nodes in document order, the place where each open
// container's children start, and the chunked storage and shared member
// names they are cut from. A container gets its children once, at their
// final size, when it closes. Every step that throws leaves the stack as it
// was, so the builder's calls can promise the same.
#pragma once

#include "nodes_internal.h"

struct JOpenStack {
  // A small document (the messages a client handles, up to a kilobyte or
  // so: 64 nodes open at once) fits in the stack's own room, so its parse
  // takes no host block for the stack; a larger one moves to host memory as
  // it grows.
  static constexpr size_t kOwnNodes = 64;
  static constexpr size_t kOwnOpens = 8;

  JOpenStack() noexcept
      : nodes(reinterpret_cast<JNode*>(own_nodes)), capacity(kOwnNodes), opens(own_opens), open_capacity(kOwnOpens) {}
  JOpenStack(const JOpenStack&) = delete;
  JOpenStack& operator=(const JOpenStack&) = delete;

  // The root and the children of the open containers; the root is nodes[0].
  JNode* nodes;
  size_t top = 0, capacity;
  // For each open container, where its children start on `nodes`; the
  // container itself is the node just below.
  size_t* opens;
  size_t depth = 0, open_capacity;
  JChunkArena arena;
  JNameTable names;

  // A fresh Null node at nodes[top], not yet counted: the caller gives it
  // its name and value and then counts it (++top). `slot_bits` are
  // kInItems for a container's child (depth > 0), 0 for the root. Throws
  // bad_alloc.
  JNode& fresh(uint8_t slot_bits) {
    if (top == capacity) grow_nodes();
    JNode& n = nodes[top];
    JNodeRep::init(n, slot_bits);
    return n;
  }

  // The name of a fresh node; one too long for the node is shared through
  // the name table. Throws bad_alloc with the node unchanged.
  void put_name(JNode& n, const char* bytes, size_t length) {
    JNodeRep::put_name(n, bytes, length, [this](const char* b, size_t k) { return names.get(arena, b, k); });
  }
  // The String value of a node that holds no value, the same way.
  void put_text(JNode& n, const char* bytes, size_t length) {
    JNodeRep::put_text(n, bytes, length, [this](const char* b, size_t k) { return arena.text(b, k); });
  }

  // Room for one more open container. Throws bad_alloc.
  void reserve_open() {
    if (depth == open_capacity) grow_opens();
  }
  // The counted node on top becomes an open container: the nodes counted
  // after it, up to its close, are its children. Needs reserve_open() first.
  void open() noexcept { opens[depth++] = top; }
  // The innermost open container (depth > 0).
  JNode& container() noexcept { return nodes[opens[depth - 1] - 1]; }

  // Closes the innermost open container (depth > 0) as `kind`, Array or
  // Object (its node has no kind yet, or already this one), with the nodes
  // counted since its open as its children. Throws bad_alloc with nothing
  // changed.
  void close(JNodeKind kind) {
    const size_t start = opens[depth - 1];
    const size_t n = top - start;
    JNode& parent = nodes[start - 1];
    if (n) {
      JItems* c = arena.items(nodes + start, n);
      JNodeRep::set_items(parent, c, n);
      top = start;
    }
    JNodeRep::raw(parent)[JNodeRep::kBits] |= static_cast<uint8_t>(kind);
    --depth;
  }

  // Moves the finished root (every container closed) bitwise into `out`,
  // whose bytes are overwritten, and empties the stack; false, with nothing
  // done, while there is no single finished root.
  bool take(JNode& out) noexcept {
    if (depth != 0 || top != 1) return false;
    std::memcpy(JNodeRep::raw(out), JNodeRep::raw(nodes[0]), sizeof(JNode));
    JNodeRep::set_bits(out, static_cast<uint8_t>(JNodeRep::bits(out) & ~JNodeRep::kSlotBits));
    top = 0;
    return true;
  }

  // Gives back everything the stack holds, counted nodes included.
  void release() noexcept;

  void grow_nodes();
  void grow_opens();

  alignas(JNode) unsigned char own_nodes[kOwnNodes * sizeof(JNode)];
  size_t own_opens[kOwnOpens];
};
