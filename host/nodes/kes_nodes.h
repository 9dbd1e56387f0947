// kes_nodes: the host's JSON node library. JNode is a value type (copies are
// independent; containers are shared copy-on-write until one side writes),
// with heap nodes made by jn_new / jn_parse and released by jn_delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#if defined(_WIN32)
#  if defined(KES_NODES_BUILD)
#    define KES_NODES_API __declspec(dllexport)
#  else
#    define KES_NODES_API __declspec(dllimport)
#  endif
#else
#  define KES_NODES_API __attribute__((visibility("default")))
#endif

enum class JNodeKind : uint8_t { Null = 0, String = 1, Number = 2, Boolean = 3, Array = 4, Object = 5 };

// Deepest nesting of arrays and objects that jn_parse accepts.
inline constexpr size_t kJNodeMaxDepth = 1000;

// Raised for a request that would corrupt a document (for example a named
// member written into a non-empty array). Memory exhaustion is std::bad_alloc.
struct KES_NODES_API JNodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why jn_parse rejected a text: a static message and the byte offset at
// which the text stopped being JSON.
struct JParseError {
  const char* message = nullptr;  // null when the text parsed
  size_t offset = 0;
};

class KES_NODES_API JNode {
 public:
  explicit JNode(JNodeKind kind = JNodeKind::Null) noexcept;
  JNode(const JNode& other) noexcept;  // shares storage, copy-on-write
  JNode(JNode&& other) noexcept;
  JNode& operator=(const JNode& other);  // copies kind, name, value and children
  JNode& operator=(JNode&& other);  // copies instead when this node lies inside other
  ~JNode();

  JNodeKind kind() const noexcept;
  uint64_t child_count() const noexcept;  // 0 for scalars
  // Children the storage has room for before it grows (>= child_count();
  // at most about twice it); 0 for scalars and empty containers.
  uint64_t child_capacity() const noexcept;

  // The node's JSON text (compact, RFC 8259) as a zero-terminated host
  // string (kes_core) that the caller releases with host_free. When
  // `length` is given it receives the text's length.
  char* to_text(size_t* length = nullptr) const;

  // String value as a host string the caller releases ("" for non-strings),
  // or borrowed with its length, valid until the node changes.
  char* string_value() const;
  std::string_view string_view() const noexcept;

  // Numbers keep their kind: an integer (64-bit) or a double.
  bool is_integer() const noexcept;          // Number holding an integer
  int32_t int_value() const noexcept;        // saturating, fraction dropped; 0 for non-numbers
  int64_t integer_value() const noexcept;    // saturating, fraction dropped
  double real_value() const noexcept;        // the value as a double; 0 for non-numbers
  bool bool_value() const noexcept;          // false for non-booleans

  // The child with that name: in an Object the first member of that name, in
  // an Array the k-th element for the decimal text of 1 <= k <= count. For a
  // missing name, a scratch Null node for which holds_null() is true;
  // assigning to it changes nothing that a later lookup returns. The mutable
  // form unshares this node's storage first. A reference from child() or
  // at() is valid until this node, or a node that holds it, is changed or
  // copied: storage is shared on copy, so write through a fresh lookup after
  // copying an enclosing node.
  JNode& child(std::string_view name);
  const JNode* find(std::string_view name) const noexcept;  // null when missing
  const JNode& at(uint64_t index) const noexcept;            // index < child_count()
  JNode& at(uint64_t index);                                 // unshares
  bool holds_null() const noexcept;

  const char* node_name() const noexcept;  // zero-terminated, owned by the node
  std::string_view name() const noexcept;  // with its length (may hold zero bytes)
  void rename(std::string_view name);

  // Appends a copy of child (or takes it when moved) at the end of an Array
  // or Object; ignored for scalars. Returns the appended child in place.
  JNode& append(const JNode& child);
  JNode& append(JNode&& child);

  void make_null() noexcept;
  void set_boolean(bool value) noexcept;
  void set_integer(int64_t value) noexcept;
  void set_real(double value) noexcept;
  void set_text(std::string_view text);

  // Array from any kind starts an empty array; Object from Array keeps the
  // elements appended so far; any other change starts empty. The name stays.
  void change_kind(JNodeKind kind) noexcept;

 private:
  friend struct JNodeRep;
  // 24 bytes, private to the library (see nodes_internal.h): the name (inline
  // up to 7 bytes, else a shared text), the value (inline text up to 14
  // bytes, a number, a boolean, a shared text or shared children), the inline
  // value length, and the kind with flags.
  alignas(8) unsigned char rep_[24];
};

// Heap nodes for handles. jn_parse never returns null: text that is not JSON
// (or nests deeper than kJNodeMaxDepth) gives a Null node, and the reason in
// *error when given. The text ends at its first zero byte, or after `length`
// bytes for jn_parse_n. Both throw std::bad_alloc when memory runs out.
KES_NODES_API JNode* jn_new(JNodeKind kind);
KES_NODES_API JNode* jn_parse(const char* text, JParseError* error = nullptr);
KES_NODES_API JNode* jn_parse_n(const char* text, size_t length, JParseError* error = nullptr);
KES_NODES_API void jn_delete(JNode* node) noexcept;

// Building a document in one pass, in document order, the way the parser
// does: each value goes into the innermost open container (the first value
// is the root), with its name, and a container gets its storage once, at
// its final size, when it is closed with its kind. A call that throws
// (std::bad_alloc; JNodeError for a second root or a close without an open)
// leaves the build as it was. jn_build_take hands over the finished root;
// jn_build_delete releases the build and whatever it still holds.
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

// All storage of the library comes from kes_core (host_alloc and friends),
// so host_live_blocks() accounts for it and host_fail_allocation() reaches it.
