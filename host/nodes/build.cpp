// Documents built in one pass from outside the library (Encode walks a Lua
// table this way): the parser's open-container stack, fed by calls instead
// of text.
#include <new>

#include "open_stack.h"

using R = JNodeRep;

struct JBuild {
  JOpenStack stack;
};

namespace {

// A fresh node named `name` at the top of the stack, not yet counted in
// top: the caller gives it its value and then counts it.
JNode& next_node(JOpenStack& s, std::string_view name) {
  if (s.depth == 0 && s.top != 0) throw JNodeError("a built document has one root");
  JNode& n = s.fresh(s.depth ? R::kInItems : 0);
  s.put_name(n, name.data(), name.size());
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
  b->stack.release();
  host_free(b);
}

void jn_build_integer(JBuild* b, std::string_view name, int64_t value) {
  JNode& n = next_node(b->stack, name);
  R::store(n, R::kValue, value);
  set_kind(n, JNodeKind::Number, R::kInteger);
  ++b->stack.top;
}

void jn_build_real(JBuild* b, std::string_view name, double value) {
  JNode& n = next_node(b->stack, name);
  R::store(n, R::kValue, value);
  set_kind(n, JNodeKind::Number);
  ++b->stack.top;
}

void jn_build_boolean(JBuild* b, std::string_view name, bool value) {
  JNode& n = next_node(b->stack, name);
  R::raw(n)[R::kValue] = value ? 1 : 0;
  set_kind(n, JNodeKind::Boolean);
  ++b->stack.top;
}

void jn_build_text(JBuild* b, std::string_view name, std::string_view text) {
  JNode& n = next_node(b->stack, name);
  try {
    b->stack.put_text(n, text.data(), text.size());
  } catch (...) {
    R::release(n);
    throw;
  }
  ++b->stack.top;
}

void jn_build_node(JBuild* b, std::string_view name, const JNode& value) {
  JNode& n = next_node(b->stack, name);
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
  ++b->stack.top;
}

void jn_build_open(JBuild* b, std::string_view name) {
  JOpenStack& s = b->stack;
  s.reserve_open();      // first, so that nothing below can fail once the node holds its name
  next_node(s, name);    // kind and children come with the close
  ++s.top;
  s.open();
}

void jn_build_close(JBuild* b, JNodeKind kind) {
  if (b->stack.depth == 0) throw JNodeError("no open container to close");
  b->stack.close(kind == JNodeKind::Object ? JNodeKind::Object : JNodeKind::Array);
}

JNode jn_build_take(JBuild* b) {
  JNode root;
  b->stack.take(root);
  b->stack.names.release();
  return root;
}
