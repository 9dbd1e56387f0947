// kes_nodes additions: what our JSON node library provides beyond what every
// host's node library has (kes_nodes.h). The members it adds to JNode are in
// the class's second section in kes_nodes.h; the rest is here. Each names
// the code that uses it and why. A host that ships its own kes_nodes must
// provide the ones treedoc imports (docs/host-integration.md,
// tests/imports/treedoc.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "kes_nodes.h"

// Deepest nesting of arrays and objects that jn_parse accepts. treedoc
// refuses to Encode a table nested deeper, so that every document it makes
// can be parsed back. A compile-time constant: nothing is imported for it.
inline constexpr size_t kJNodeMaxDepth = 1000;

// Raised for a request that would corrupt a document (for example a named
// member written into a non-empty array). Memory exhaustion is std::bad_alloc.
// treedoc catches it as a std::exception and raises its message as a Lua
// error.
struct KES_NODES_API JNodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why jn_parse rejected a text: a static message and the byte offset at
// which the text stopped being JSON.
struct JParseError {
  const char* message = nullptr;  // null when the text parsed
  size_t offset = 0;
};

// jn_parse with the reason in *error when given: treedoc's Decode returns
// "invalid JSON at byte N: why" as its second result. Text that nests deeper
// than kJNodeMaxDepth is rejected too.
KES_NODES_API JNode* jn_parse(const char* text, JParseError* error);
// The same for the `length` bytes at `text`, which may hold zero bytes. Used
// by the tests, fuzzers and benchmarks, no module.
KES_NODES_API JNode* jn_parse_n(const char* text, size_t length, JParseError* error = nullptr);

// A node's kind and value read at once, borrowed like string_view(): treedoc
// pushes a member read in one call instead of one per property. `text` is
// set for a String, `integer` for a Number holding an integer (is_integer),
// `real` for any other Number, `boolean` for a Boolean.
struct JNodeScalar {
  JNodeKind kind;
  bool is_integer;
  bool boolean;
  int64_t integer;
  double real;
  std::string_view text;
};
KES_NODES_API JNodeScalar jn_scalar(const JNode& node) noexcept;

// Building a document in one pass, in document order, the way the parser
// does: each value goes into the innermost open container (the first value
// is the root), with its name, and a container gets its storage once, at
// its final size, when it is closed with its kind. A call that throws
// (std::bad_alloc; JNodeError for a second root or a close without an open)
// leaves the build as it was. jn_build_take hands over the finished root;
// jn_build_delete releases the build and whatever it still holds.
// treedoc's Encode (and a table assigned to a member) builds its document
// this way: a node per value, written once, instead of growing each
// container by appends and copies -- the speed of Encode rests on it.
struct JBuild;
KES_NODES_API JBuild* jn_build_new();
KES_NODES_API void jn_build_delete(JBuild* build) noexcept;
KES_NODES_API void jn_build_integer(JBuild* build, std::string_view name, int64_t value);
KES_NODES_API void jn_build_real(JBuild* build, std::string_view name, double value);
KES_NODES_API void jn_build_boolean(JBuild* build, std::string_view name, bool value);
KES_NODES_API void jn_build_text(JBuild* build, std::string_view name, std::string_view text);
// A copy of value (shared until one side writes) under `name`.
KES_NODES_API void jn_build_node(JBuild* build, std::string_view name, const JNode& value);
KES_NODES_API void jn_build_open(JBuild* build, std::string_view name);
KES_NODES_API void jn_build_close(JBuild* build, JNodeKind kind);  // Array or Object
// The root once every container is closed (else a Null node); the build is
// empty afterwards.
KES_NODES_API JNode jn_build_take(JBuild* build);

// All storage of the library comes from kes_core (host_alloc and friends,
// host_alloc_unzeroed, host_realloc and host_strndup of kes_core_ext.h), so
// host_live_blocks() accounts for it and host_fail_allocation() reaches it.
