// kes_nodes: the host's JSON node library, as every module may count on it.
// JNode is a value type (a copy is independent of its source), with heap
// nodes made by jn_new / jn_parse and released by jn_delete.
//
// This header declares exactly what a host's JSON node library provides and
// nothing more, so that a host integrator can put the host's own header in
// its place. Names and texts cross it zero-terminated. What our stand-in
// library offers beyond it (for its tests, fuzzers and benchmarks) is in
// kes_nodes_ext.h, as free functions; no module may use it.
// A named guard: the build publishes a copy of this header too.
#ifndef KES_NODES_H
#define KES_NODES_H

#include <cstdint>

#if defined(KES_NODES_STATIC)
#  define KES_NODES_API
#elif defined(_WIN32)
#  if defined(KES_NODES_BUILD)
#    define KES_NODES_API __declspec(dllexport)
#  else
#    define KES_NODES_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define KES_NODES_API __attribute__((visibility("default")))
#else
#  define KES_NODES_API
#endif

enum class JNodeKind : uint8_t { Null = 0, String = 1, Number = 2, Boolean = 3, Array = 4, Object = 5 };

class KES_NODES_API JNode {
 public:
  explicit JNode(JNodeKind kind = JNodeKind::Null) noexcept;
  JNode(const JNode& other) noexcept;
  JNode& operator=(const JNode& other);  // kind, name, value and children
  ~JNode();

  JNodeKind kind() const noexcept;
  uint64_t child_count() const noexcept;  // 0 for scalars

  // The node's JSON text as a zero-terminated host string (kes_core) that
  // the caller releases with host_free.
  char* to_text() const;
  // The string value as a host string the caller releases.
  char* string_value() const;
  int32_t int_value() const noexcept;
  bool bool_value() const noexcept;

  // The child with that name, which can be assigned to; for a missing name
  // a node of kind Null for which holds_null() is true.
  JNode& child(const char* name);
  bool holds_null() const noexcept;

  const char* node_name() const noexcept;  // owned by the node
  void rename(const char* name);
  void append(const JNode& child);  // a copy, at the end

  void make_null() noexcept;
  void set_boolean(bool value) noexcept;
  void set_integer(int32_t value) noexcept;
  void set_real(double value) noexcept;
  void set_text(const char* text);
  void change_kind(JNodeKind kind) noexcept;

 private:
  friend struct JNodeRep;
  alignas(8) unsigned char rep_[24];  // the library's own layout
};

KES_NODES_API JNode* jn_new(JNodeKind kind);
KES_NODES_API JNode* jn_parse(const char* text);
KES_NODES_API void jn_delete(JNode* node) noexcept;

#endif  // KES_NODES_H
