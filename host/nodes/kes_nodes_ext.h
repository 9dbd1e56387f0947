// kes_nodes additions: what our JSON node library provides beyond what every
// host's node library has (kes_nodes.h), as free functions over JNode that
// reach the node's layout through the library's own access to it. They serve
// the library's tests, fuzzers and benchmarks; no module may use them, and a
// host's own node library need not have them. Our libkes_nodes.so and
// kes_nodes.dll do not export them: the code that uses them links the
// library's static build, kes_nodes_static.
// A named guard: the build publishes a copy of this header too.
#ifndef KES_NODES_EXT_H
#define KES_NODES_EXT_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "kes_nodes.h"

// Deepest nesting of arrays and objects that jn_parse accepts.
inline constexpr size_t kJNodeMaxDepth = 1000;

// Raised for a request that would corrupt a document (for example a second
// root given to a build). Memory exhaustion is std::bad_alloc.
struct JNodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why jn_parse rejected a text: a static message and the byte offset at
// which the text stopped being JSON.
struct JParseError {
  const char* message = nullptr;  // null when the text parsed
  size_t offset = 0;
};

// jn_parse with the reason in *error when given. Text that nests deeper than
// kJNodeMaxDepth is rejected too (a Null node, as for any text that is not
// JSON).
JNode* jn_parse(const char* text, JParseError* error);
// The same for the `length` bytes at `text`, which may hold zero bytes.
JNode* jn_parse_n(const char* text, size_t length, JParseError* error = nullptr);

// A node's kind and value read at once, borrowed like jn_string_view(): `text`
// is set for a String, `integer` for a Number holding an integer
// (jn_is_integer), `real` for any other Number, `boolean` for a Boolean.
struct JNodeScalar {
  JNodeKind kind;
  bool is_integer;
  bool boolean;
  int64_t integer;
  double real;
  std::string_view text;
};
JNodeScalar jn_scalar(const JNode& node) noexcept;

// Building a document in one pass, in document order, the way the parser
// does: each value goes into the innermost open container (the first value
// is the root), with its name, and a container gets its storage once, at
// its final size, when it is closed with its kind. A call that throws
// (std::bad_alloc; JNodeError for a second root or a close without an open)
// leaves the build as it was. jn_build_take hands over the finished root;
// jn_build_delete releases the build and whatever it still holds. A node
// per value, written once, instead of growing each container by appends
// and copies.
struct JBuild;
JBuild* jn_build_new();
void jn_build_delete(JBuild* build) noexcept;
void jn_build_integer(JBuild* build, std::string_view name, int64_t value);
void jn_build_real(JBuild* build, std::string_view name, double value);
void jn_build_boolean(JBuild* build, std::string_view name, bool value);
void jn_build_text(JBuild* build, std::string_view name, std::string_view text);
// A copy of value (shared until one side writes) under `name`.
void jn_build_node(JBuild* build, std::string_view name, const JNode& value);
void jn_build_open(JBuild* build, std::string_view name);
void jn_build_close(JBuild* build, JNodeKind kind);  // Array or Object
// The root once every container is closed (else a Null node); the build is
// empty afterwards.
JNode jn_build_take(JBuild* build);

// All storage of the library comes from kes_core (host_alloc and friends,
// host_alloc_unzeroed, host_realloc and host_strndup of kes_core_ext.h), so
// host_live_blocks() accounts for it and host_fail_allocation() reaches it.

// ---- Reading and changing nodes ---------------------------------------------
//
// Where kes_nodes.h takes zero-terminated names and texts, these take byte
// strings that may hold zero bytes. A reference from jn_child() or jn_at()
// (or JNode::child()) is valid until the node it came from, or a node that
// holds it, is changed or copied: containers are shared copy-on-write, so
// write through a fresh lookup after copying an enclosing node.

// The child with that name, as JNode::child: in an Object the first member
// of that name, in an Array the k-th element for the decimal text of
// 1 <= k <= count; for a missing name a scratch Null node for which
// holds_null() is true, and assigning to it changes nothing that a later
// lookup returns. Unshares the node's own storage (one level) first.
JNode& jn_child(JNode& node, std::string_view name);
// The same lookup without the scratch node and without unsharing: null when
// missing.
const JNode* jn_find(const JNode& node, std::string_view name) noexcept;
// The index-th child (index < child_count(), else the scratch node); the
// mutable form unshares the node's own storage first.
const JNode& jn_at(const JNode& node, uint64_t index) noexcept;
JNode& jn_at(JNode& node, uint64_t index);
// Children the storage has room for before it grows (>= child_count(); at
// most about twice it); 0 for scalars and empty containers.
uint64_t jn_child_capacity(const JNode& node) noexcept;

// The name with its length.
std::string_view jn_name(const JNode& node) noexcept;
void jn_rename(JNode& node, std::string_view name);

// Numbers keep their kind, a 64-bit integer or a double (int_value() would
// drop both).
bool jn_is_integer(const JNode& node) noexcept;        // Number holding an integer
int64_t jn_integer_value(const JNode& node) noexcept;  // saturating, fraction dropped
double jn_real_value(const JNode& node) noexcept;      // 0 for non-numbers
void jn_set_integer64(JNode& node, int64_t value) noexcept;

// The string value borrowed with its length ("" for non-strings), valid
// until the node changes, without the copy string_value() makes.
std::string_view jn_string_view(const JNode& node) noexcept;
void jn_set_text(JNode& node, std::string_view text);

// to_text() with the text's length in *length (when given).
char* jn_to_text(const JNode& node, size_t* length);

// Moving instead of copying. jn_move_assign gives `node` what `source` held
// and leaves `source` a Null node with an empty name (into a fresh node it
// is a move construction); when `node` lies inside `source` it copies
// instead. jn_append_move takes `child` the same way. Both appends return
// the appended child in place, or the scratch node for a scalar `node`
// (which they leave as it is).
void jn_move_assign(JNode& node, JNode& source);
JNode& jn_append(JNode& node, const JNode& child);
JNode& jn_append_move(JNode& node, JNode& child);

#endif  // KES_NODES_EXT_H
