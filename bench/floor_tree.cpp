// The least a module on the host contract does to read a document member by
// member, for bench_floor's tree(text): a document whose C __index reads a
// member by name through the contract alone and pushes what a script gets.
//
// - The document: a full userdata with __gc and a user value (the
//   metatable), holding a host record {prev, next, node, room for a node}
//   with jn_parse's node, as bench_floor's decode() makes it.
// - A value read: the userdata checked by its metatable, the key's name
//   (an integer as its digits), child(name), then by kind: a number's
//   to_text parsed with std::from_chars and released; a string's to_text
//   unescaped and pushed (kes_push_host_lstring, which releases it); a
//   boolean's bool_value; null and a missing member as nil.
// - A container read: all that, then a new userdata with __gc and a user
//   value, and a host record holding a copy of the member (the copy
//   constructor, which may share the member's storage).
// - # is child_count().
// It keeps no list of its records (no finalizer of it is ever dropped in a
// benchmark), paces no collection and checks no depth: less than a sound
// module must do.
#include "floor_tree.h"

#include <charconv>
#include <cstring>
#include <new>

#include "kes_core.h"
#include "kes_lua_glue.h"
#include "kes_nodes.h"

namespace {

struct TreeRecord {
  TreeRecord* prev;
  TreeRecord* next;
  JNode* node;  // jn_parse's, or the copy constructed in held
  alignas(JNode) unsigned char held[sizeof(JNode)];
};

struct Tree {
  TreeRecord* record;
};

int tree_gc(lua_State* L) {
  auto* tree = static_cast<Tree*>(lua_touserdata(L, 1));
  if (TreeRecord* record = tree->record) {
    if (record->node == reinterpret_cast<JNode*>(record->held)) {
      record->node->~JNode();
    } else {
      jn_delete(record->node);
    }
    host_free(record);
    tree->record = nullptr;
  }
  return 0;
}

// upvalue 1: the metatable. Pushes a new, empty tree; raises before any C++
// scope opens.
Tree* push_tree(lua_State* L) {
  auto* tree = static_cast<Tree*>(lua_newuserdata(L, sizeof(Tree)));
  tree->record = nullptr;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, -1);
  lua_setmetatable(L, -3);
  lua_setuservalue(L, -2);
  return tree;
}

// The node of the tree at index 1; raises for anything else.
JNode* checked_tree(lua_State* L) {
  auto* tree = static_cast<Tree*>(lua_touserdata(L, 1));
  if (tree == nullptr || !lua_getmetatable(L, 1)) luaL_error(L, "not a tree");
  const bool mine = lua_rawequal(L, -1, lua_upvalueindex(1)) != 0;
  lua_pop(L, 1);
  if (!mine || tree->record == nullptr) luaL_error(L, "not a tree");
  return tree->record->node;
}

struct Read {
  JNodeKind kind;
  bool ok;
  bool boolean;
  double number;
  char* text;
  size_t length;
  JNode* member;
};

void read_member(JNode& node, const char* name, Read* read) {
  JNode& member = node.child(name);
  read->member = &member;
  read->kind = member.kind();
  switch (read->kind) {
    case JNodeKind::Number: {
      char* text = member.to_text();
      read->ok = std::from_chars(text, text + std::strlen(text), read->number).ec == std::errc();
      host_free(text);
      return;
    }
    case JNodeKind::String:
      read->text = member.to_text();
      read->length = floor_unescape(read->text);
      read->ok = true;
      return;
    case JNodeKind::Boolean:
      read->boolean = member.bool_value();
      read->ok = true;
      return;
    default:
      read->ok = true;
      return;
  }
}

// upvalue 1: the metatable
int tree_index(lua_State* L) {
  JNode* node = checked_tree(L);
  char digits[24];
  const char* name = nullptr;
  if (lua_isinteger(L, 2)) {
    *std::to_chars(digits, digits + sizeof digits - 1, lua_tointeger(L, 2)).ptr = 0;
    name = digits;
  } else if (lua_type(L, 2) == LUA_TSTRING) {
    name = lua_tostring(L, 2);
  } else {
    lua_pushnil(L);
    return 1;
  }
  Read read{};
  try {
    read_member(*node, name, &read);
  } catch (...) {
    read.ok = false;
  }
  if (!read.ok) return luaL_error(L, "no member read");
  switch (read.kind) {
    case JNodeKind::Number: lua_pushnumber(L, read.number); return 1;
    case JNodeKind::String: kes_push_host_lstring(L, read.text, read.length); return 1;
    case JNodeKind::Boolean: lua_pushboolean(L, read.boolean); return 1;
    case JNodeKind::Array:
    case JNodeKind::Object: break;
    default: lua_pushnil(L); return 1;
  }
  Tree* tree = push_tree(L);
  // The new userdata's allocation may run finalizers, but none of this
  // benchmark's can reach the parent: the member found above still stands.
  bool ok = false;
  try {
    auto* record = static_cast<TreeRecord*>(host_alloc(sizeof(TreeRecord)));
    record->node = new (record->held) JNode(*read.member);
    record->prev = record->next = record;
    tree->record = record;
    ok = true;
  } catch (...) {
  }
  if (!ok) return luaL_error(L, "no member handle made");
  return 1;
}

// upvalue 1: the metatable
int tree_len(lua_State* L) {
  const JNode* node = checked_tree(L);
  lua_pushinteger(L, static_cast<lua_Integer>(node->child_count()));
  return 1;
}

// upvalue 1: the metatable; argument 1: the JSON text.
int tree_make(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  Tree* tree = push_tree(L);
  bool ok = false;
  try {
    auto* record = static_cast<TreeRecord*>(host_alloc(sizeof(TreeRecord)));
    try {
      record->node = jn_parse(text);
    } catch (...) {
      record->node = nullptr;
    }
    if (record->node == nullptr) {
      host_free(record);
      throw std::bad_alloc();
    }
    record->prev = record->next = record;
    tree->record = record;
    ok = true;
  } catch (...) {
  }
  if (!ok) return luaL_error(L, "no tree made");
  return 1;
}

}  // namespace

// A JSON string's text (quotes included) unescaped in place; its length.
// Enough for a floor: the short escapes and \uXXXX below U+0800.
size_t floor_unescape(char* text) {
  const char* in = text + 1;
  char* out = text;
  while (*in && *in != '"') {
    if (*in != '\\') {
      *out++ = *in++;
      continue;
    }
    const char c = in[1];
    in += 2;
    switch (c) {
      case 'n': *out++ = '\n'; break;
      case 't': *out++ = '\t'; break;
      case 'r': *out++ = '\r'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'u': {
        unsigned v = 0;
        std::from_chars(in, in + 4, v, 16);
        in += 4;
        if (v < 0x80) {
          *out++ = static_cast<char>(v);
        } else {
          *out++ = static_cast<char>(0xC0 | (v >> 6));
          *out++ = static_cast<char>(0x80 | (v & 0x3F));
        }
        break;
      }
      default: *out++ = c;
    }
  }
  return static_cast<size_t>(out - text);
}

void push_tree_maker(lua_State* L) {
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, tree_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, tree_index, 1);
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, tree_len, 1);
  lua_setfield(L, -2, "__len");
  lua_pushcclosure(L, tree_make, 1);
}
