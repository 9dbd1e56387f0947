// kes_nodes: the host's JSON node library. JNode is a value type (copies are
// independent; containers are shared copy-on-write until one side writes),
// with heap nodes made by jn_new / jn_parse and released by jn_delete.
//
// This header is what a host's JSON node library provides to any module:
// the kind codes, the value type with the operations listed first in the
// class, and the heap nodes. What our library adds is in kes_nodes_ext.h;
// only the members it adds to JNode are declared here, in the class's second
// section, because C++ keeps a class's members in one definition. Each
// addition names the module that uses it and why.
#pragma once

#include <cstddef>
#include <cstdint>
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

class KES_NODES_API JNode {
 public:
  // --- What every host's JSON node library provides. ---

  explicit JNode(JNodeKind kind = JNodeKind::Null) noexcept;
  JNode(const JNode& other) noexcept;  // shares storage, copy-on-write
  JNode& operator=(const JNode& other);  // copies kind, name, value and children
  ~JNode();

  JNodeKind kind() const noexcept;
  uint64_t child_count() const noexcept;  // 0 for scalars

  // The node's JSON text (compact, RFC 8259) as a zero-terminated host
  // string (kes_core) that the caller releases with host_free.
  char* to_text() const;

  // String value as a host string the caller releases ("" for non-strings).
  char* string_value() const;

  int32_t int_value() const noexcept;  // saturating, fraction dropped; 0 for non-numbers
  bool bool_value() const noexcept;    // false for non-booleans

  // The child with that name: in an Object the first member of that name, in
  // an Array the k-th element for the decimal text of 1 <= k <= count. For a
  // missing name, a scratch Null node for which holds_null() is true;
  // assigning to it changes nothing that a later lookup returns. child()
  // unshares this node's storage first. A reference from child() or at() is
  // valid until this node, or a node that holds it, is changed or copied:
  // storage is shared on copy, so write through a fresh lookup after copying
  // an enclosing node. Names are byte strings and may hold zero bytes.
  JNode& child(std::string_view name);
  bool holds_null() const noexcept;

  const char* node_name() const noexcept;  // zero-terminated, owned by the node
  void rename(std::string_view name);

  // Appends a copy of child at the end of an Array or Object; ignored for
  // scalars. Returns the appended child in place.
  JNode& append(const JNode& child);

  void make_null() noexcept;
  void set_boolean(bool value) noexcept;
  // Ours takes 64 bits (treedoc stores every Lua integer exactly); a node
  // library that keeps only 32 would round-trip less.
  void set_integer(int64_t value) noexcept;
  void set_real(double value) noexcept;
  void set_text(std::string_view text);  // may hold zero bytes

  // Array from any kind starts an empty array; Object from Array keeps the
  // elements appended so far; any other change starts empty. The name stays.
  void change_kind(JNodeKind kind) noexcept;

  // --- What our library adds (see kes_nodes_ext.h for the rest). ---

  // Moves: treedoc puts a node it built or read into place (a member
  // assignment, Encode's root) without copying it.
  JNode(JNode&& other) noexcept;
  JNode& operator=(JNode&& other);  // copies instead when this node lies inside other
  JNode& append(JNode&& child);     // takes child instead of copying it

  // to_text with the text's length in *length (when given): treedoc pushes
  // the text to Lua without measuring it again.
  char* to_text(size_t* length) const;

  // Numbers keep their kind, an integer (64-bit) or a double (int_value
  // would drop both). treedoc reads them, and string values, through
  // jn_scalar (kes_nodes_ext.h), one call a read; the tests use these.
  bool is_integer() const noexcept;        // Number holding an integer
  int64_t integer_value() const noexcept;  // saturating, fraction dropped
  double real_value() const noexcept;      // the value as a double; 0 for non-numbers

  // The string value borrowed with its length (it may hold zero bytes),
  // valid until the node changes, without the copy string_value makes.
  std::string_view string_view() const noexcept;

  // The name with its length (may hold zero bytes): treedoc carries a
  // member's name over when it replaces the member.
  std::string_view name() const noexcept;

  // Lookup without the scratch node and without unsharing: treedoc reads a
  // member, and decides between replacing and appending, without changing
  // the document or copying shared storage. Null when missing.
  const JNode* find(std::string_view name) const noexcept;

  // The index-th child (index < child_count()); the mutable form unshares.
  // treedoc reads an Array's element by an integer key through the const
  // form, without writing the key as a name; the tests and fuzzers use both.
  const JNode& at(uint64_t index) const noexcept;
  JNode& at(uint64_t index);

  // Children the storage has room for before it grows (>= child_count();
  // at most about twice it); 0 for scalars and empty containers. Used by
  // the tests of growth, no module.
  uint64_t child_capacity() const noexcept;

 private:
  friend struct JNodeRep;
  // 24 bytes, private to the library (see nodes_internal.h): the name (inline
  // up to 7 bytes, else a shared text), the value (inline text up to 14
  // bytes, a number, a boolean, a shared text or shared children), the inline
  // value length, and the kind with flags.
  alignas(8) unsigned char rep_[24];
};

// Heap nodes for handles. jn_parse never returns null: text that is not JSON
// gives a Null node. The text ends at its first zero byte. Throws
// std::bad_alloc when memory runs out.
KES_NODES_API JNode* jn_new(JNodeKind kind);
KES_NODES_API JNode* jn_parse(const char* text);
KES_NODES_API void jn_delete(JNode* node) noexcept;
