// Documents built in one pass from outside the library (Encode walks a Lua
// table this way): the parser's node stack and chunked storage, fed by calls
// instead of text.
#include <new>

#include "nodes_internal.h"

using R = JNodeRep;

struct JBuild {
  // Nodes of the open containers' children; the root is nodes[0].
  JNode* nodes = nullptr;
  size_t top = 0, capacity = 0;
  // Where the children of each open container start on the node stack.
  size_t* opens = nullptr;
  size_t depth = 0, open_capacity = 0;
  JCarver carver;
  JNameTable names;
};

namespace {

// A fresh node named `name` at the top of the stack, not yet counted in
// top: the caller gives it its value and then counts it.
JNode& next_node(JBuild* b, std::string_view name) {
  if (b->depth == 0 && b->top != 0) throw JNodeError("a built document has one root");
  if (b->top == b->capacity) {
    const size_t grown = b->capacity ? b->capacity * 2 : 64;
    if (grown > SIZE_MAX / sizeof(JNode)) throw std::bad_alloc();
    b->nodes = static_cast<JNode*>(host_realloc(b->nodes, grown * sizeof(JNode)));
    b->capacity = grown;
  }
  JNode& n = b->nodes[b->top];
  R::init(n, b->depth ? R::kInItems : 0);
  R::put_name(n, name.data(), name.size(), [b](const char* bytes, size_t k) { return b->names.get(b->carver, bytes, k); });
  return n;
}

void set_kind(JNode& n, JNodeKind kind, uint8_t extra = 0) {
  unsigned char* r = R::raw(n);
  r[R::kBits] = static_cast<uint8_t>(r[R::kBits] | static_cast<uint8_t>(kind) | extra);
}

}  // namespace

JBuild* jn_build_new() {
  void* block = host_alloc(sizeof(JBuild));
  return new (block) JBuild();
}

void jn_build_delete(JBuild* b) noexcept {
  if (!b) return;
  while (b->top) R::release(b->nodes[--b->top]);
  host_free(b->nodes);
  host_free(b->opens);
  b->names.release();
  b->carver.drop();
  host_free(b);
}

void jn_build_integer(JBuild* b, std::string_view name, int64_t value) {
  JNode& n = next_node(b, name);
  R::store(n, R::kValue, value);
  set_kind(n, JNodeKind::Number, R::kInteger);
  ++b->top;
}

void jn_build_real(JBuild* b, std::string_view name, double value) {
  JNode& n = next_node(b, name);
  R::store(n, R::kValue, value);
  set_kind(n, JNodeKind::Number);
  ++b->top;
}

void jn_build_boolean(JBuild* b, std::string_view name, bool value) {
  JNode& n = next_node(b, name);
  R::raw(n)[R::kValue] = value ? 1 : 0;
  set_kind(n, JNodeKind::Boolean);
  ++b->top;
}

void jn_build_text(JBuild* b, std::string_view name, std::string_view text) {
  JNode& n = next_node(b, name);
  try {
    R::put_text(n, text.data(), text.size(), [b](const char* bytes, size_t k) { return b->carver.text(bytes, k); });
  } catch (...) {
    R::release(n);
    throw;
  }
  ++b->top;
}

void jn_build_node(JBuild* b, std::string_view name, const JNode& value) {
  JNode& n = next_node(b, name);
  // The value without its name: kind, flags and value bytes, shared.
  unsigned char* r = R::raw(n);
  const unsigned char* v = R::raw(value);
  std::memcpy(r + R::kValue, v + R::kValue, R::kBits - R::kValue);
  const uint8_t keep = static_cast<uint8_t>(R::kKindMask | R::kInteger | R::kValueHeap);
  r[R::kBits] = static_cast<uint8_t>(r[R::kBits] | (v[R::kBits] & keep));
  if (v[R::kBits] & R::kValueHeap) {
    jref_add(R::value_text(value)->refs);
  } else if (R::is_container(value)) {
    if (JItems* c = R::items(value)) jref_add(c->refs);
  }
  ++b->top;
}

void jn_build_open(JBuild* b, std::string_view name) {
  if (b->depth == b->open_capacity) {
    const size_t grown = b->open_capacity ? b->open_capacity * 2 : 32;
    b->opens = static_cast<size_t*>(host_realloc(b->opens, grown * sizeof(size_t)));
    b->open_capacity = grown;
  }
  next_node(b, name);  // kind and children come with the close
  ++b->top;
  b->opens[b->depth++] = b->top;
}

void jn_build_close(JBuild* b, JNodeKind kind) {
  if (b->depth == 0) throw JNodeError("no open container to close");
  if (kind != JNodeKind::Object) kind = JNodeKind::Array;
  const size_t start = b->opens[b->depth - 1];
  const size_t n = b->top - start;
  JNode& parent = b->nodes[start - 1];
  if (n) {
    JItems* c = b->carver.items(b->nodes + start, n);
    R::store(parent, R::kValue, c);
    b->top = start;
  }
  set_kind(parent, kind);
  --b->depth;
}

JNode jn_build_take(JBuild* b) {
  JNode root;
  if (b->depth == 0 && b->top == 1) {
    std::memcpy(R::raw(root), R::raw(b->nodes[0]), sizeof(JNode));
    R::set_bits(root, static_cast<uint8_t>(R::bits(root) & ~R::kSlotBits));
    b->top = 0;
  }
  b->names.release();
  return root;
}
