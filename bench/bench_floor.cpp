// bench_floor: a benchmark-only Lua module giving the floor of a member read,
// so lua_bench.lua can put each treedoc read against it in the same run.
// Each function returns a full userdata whose metatable has a C __index that
// does nothing but push its result:
//   number()  pushes a number: the floor of any member read
//   checked()  pushes a number after checking that its argument is a
//             userdata with this metatable (its upvalue), as any safe
//             __index must: the floor of a member read of a handle
//   string()  pushes a constant short string (interned on every push)
//   handle()  pushes a new 16-byte userdata with this same metatable: the
//             least a read that returns a new handle can cost
//   handle_gc()  the same with an empty C __gc in the metatable: the least
//             a read that returns a handle with a finalizer can cost
// and the floor of a read through the host contract alone, on a node parsed
// from a JSON object text (jn_parse, released by the userdata's __gc):
//   contract_number(text)  a checked __index that reads the member named
//             by its key with child + to_text, parses it with
//             std::from_chars and releases the text (host_free)
//   contract_string(text)  the same with the text unescaped in place
//             instead of parsed, pushed as a string
//   ops(text, key, "number" | "string" | "container", n)  the same contract
//             operations n times in a C++ loop, no Lua in between: seconds
//             per read; for a container, child, a host record holding a
//             copy of the member, and its release
// and the least that a module on the same contract must do for a whole call:
//   decode(text)  a document: a new userdata with a __gc and a user value,
//             holding a host record (host_alloc) that holds jn_parse's node;
//             the __gc deletes the node (jn_delete) and frees the record.
//             What a Decode must do at least, and the least a kept
//             document weighs
//   encode(text)  such a document of the text, then that node's to_text,
//             pushed as a string and released (host_free): what Encode +
//             tostring must do beyond writing the text of the table
//   read_ops(text, parent, name, child, n)  the contract operations of a
//             sequence of member reads, in C++ (floor_walk.cpp): with the
//             Lua calls' floors, the floor of a decode + read
//   reader(text)  the least module a decode + read can run on
//             (floor_reader.cpp): a walk of it is that walk's floor in situ
//   walk(t)   visits every entry of the table t and of the tables in it
//             (lua_next), reads each key's and value's type, and copies a
//             string's bytes and a number value's text (digits, or the
//             shortest digits of a float) to a buffer: less than any writer
//             of t's text must do (no escapes, no quotes or separators)
#include <lua.hpp>

#include <charconv>
#include <cstring>
#include <new>

#include "kes_core.h"
#include "kes_lua_glue.h"
#include "kes_nodes.h"
#include "kes_text.h"
#include "floor_parts.h"

namespace {

int number_index(lua_State* L) {
  lua_pushnumber(L, 12.5);
  return 1;
}

// upvalue 1: the metatable of the handles
int checked_index(lua_State* L) {
  if (lua_touserdata(L, 1) == nullptr || !lua_getmetatable(L, 1)) return luaL_error(L, "not a handle");
  const bool handle = lua_topointer(L, -1) == lua_topointer(L, lua_upvalueindex(1));
  lua_pop(L, 1);
  if (!handle) return luaL_error(L, "not a handle");
  lua_pushnumber(L, 12.5);
  return 1;
}

int string_index(lua_State* L) {
  lua_pushlstring(L, "abcdef", 6);
  return 1;
}

// upvalue 1: the metatable of the handles
int handle_index(lua_State* L) {
  lua_newuserdata(L, 16);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_setmetatable(L, -2);
  return 1;
}

int empty_gc(lua_State*) { return 0; }

// upvalue 1: the metatable to give the new userdata
int make(lua_State* L) {
  lua_newuserdata(L, 16);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_setmetatable(L, -2);
  return 1;
}

// Pushes a metatable whose __index is fn; for handle_index and
// checked_index the metatable is also fn's upvalue.
void push_metatable(lua_State* L, lua_CFunction fn, bool self_upvalue, bool gc) {
  lua_createtable(L, 0, 2);
  if (gc) {
    lua_pushcfunction(L, empty_gc);
    lua_setfield(L, -2, "__gc");
  }
  if (self_upvalue) {
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, fn, 1);
  } else {
    lua_pushcfunction(L, fn);
  }
  lua_setfield(L, -2, "__index");
}

// Contract reads --------------------------------------------------------

bool read_number(JNode& node, const char* key, double* value) {
  *value = floor_number_of(node.child(key));
  return true;
}

size_t read_string(JNode& node, const char* key, char* out) { return floor_string_of(node.child(key), out); }

// A handle's share of a container read: its host record holding a copy of
// the member, released as its finalizer would.
uint64_t read_container(JNode& node, const char* key) {
  FloorRecord* record = floor_hold(node.child(key));
  const uint64_t count = record->node->child_count();
  floor_release(record);
  return count;
}

struct NodeBox {
  JNode* node;
};

// upvalue 1: the metatable of the boxes. Raises before any C++ scope opens.
JNode* checked_node(lua_State* L) {
  auto* box = static_cast<NodeBox*>(lua_touserdata(L, 1));
  if (box == nullptr || !lua_getmetatable(L, 1)) luaL_error(L, "not a handle");
  const bool mine = lua_topointer(L, -1) == lua_topointer(L, lua_upvalueindex(1));
  lua_pop(L, 1);
  if (!mine || box->node == nullptr) luaL_error(L, "not a handle");
  return box->node;
}

int contract_number_index(lua_State* L) {
  JNode* node = checked_node(L);
  const char* key = luaL_checkstring(L, 2);
  double value = 0;
  bool ok = false;
  try {
    ok = read_number(*node, key, &value);
  } catch (...) {
  }
  if (!ok) return luaL_error(L, "no number read");
  lua_pushnumber(L, value);
  return 1;
}

int contract_string_index(lua_State* L) {
  JNode* node = checked_node(L);
  const char* key = luaL_checkstring(L, 2);
  char bytes[64];
  size_t length = SIZE_MAX;
  try {
    length = read_string(*node, key, bytes);
  } catch (...) {
  }
  if (length == SIZE_MAX) return luaL_error(L, "no string read");
  lua_pushlstring(L, bytes, length);
  return 1;
}

int box_gc(lua_State* L) {
  auto* box = static_cast<NodeBox*>(lua_touserdata(L, 1));
  jn_delete(box->node);
  box->node = nullptr;
  return 0;
}

// upvalue 1: the metatable to give the box; argument 1: the JSON text.
int make_box(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  auto* box = static_cast<NodeBox*>(lua_newuserdata(L, sizeof(NodeBox)));
  box->node = nullptr;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_setmetatable(L, -2);
  JNode* node = nullptr;
  try {
    node = jn_parse(text);
  } catch (...) {
  }
  if (node == nullptr) return luaL_error(L, "not JSON");
  box->node = node;
  return 1;
}

// ops(text, key, kind, n): seconds per read of the contract operations alone.
int contract_ops(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  const char* key = luaL_checkstring(L, 2);
  const char* kind = luaL_checkstring(L, 3);
  const bool number = std::strcmp(kind, "number") == 0;
  const bool container = std::strcmp(kind, "container") == 0;
  const lua_Integer n = luaL_checkinteger(L, 4);
  double seconds = -1;
  try {
    JNode* node = jn_parse(text);
    if (node != nullptr) {
      double sink = 0;
      char bytes[64];
      seconds = floor_seconds_per(n, [&] {
        if (container) {
          sink += static_cast<double>(read_container(*node, key));
        } else if (number) {
          double v = 0;
          read_number(*node, key, &v);
          sink += v;
        } else {
          sink += static_cast<double>(read_string(*node, key, bytes) + static_cast<unsigned char>(bytes[0]));
        }
      });
      volatile double keep = sink;
      (void)keep;
      jn_delete(node);
    }
  } catch (...) {
  }
  if (seconds < 0) return luaL_error(L, "the contract reads failed");
  lua_pushnumber(L, seconds);
  return 1;
}

// Whole calls --------------------------------------------------------------

// The host record of a document: the node and the links of the list that a
// module keeps its records on, so that it can delete the nodes whose
// finalizer Lua dropped.
struct DocRecord {
  DocRecord* prev;
  DocRecord* next;
  JNode* node;
};

struct Doc {
  DocRecord* record;
};

int doc_gc(lua_State* L) {
  auto* doc = static_cast<Doc*>(lua_touserdata(L, 1));
  if (doc->record != nullptr) {
    jn_delete(doc->record->node);
    host_free(doc->record);
    doc->record = nullptr;
  }
  return 0;
}

// upvalue 1: the metatable of the documents (with doc_gc). Pushes a new
// document of `text`; raises before any C++ scope opens.
Doc* push_doc(lua_State* L, const char* text) {
  auto* doc = static_cast<Doc*>(lua_newuserdata(L, sizeof(Doc)));
  doc->record = nullptr;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, -1);
  lua_setmetatable(L, -3);
  lua_setuservalue(L, -2);
  bool ok = false;
  try {
    auto* record = static_cast<DocRecord*>(host_alloc(sizeof(DocRecord)));
    try {
      record->node = jn_parse(text);
    } catch (...) {
      host_free(record);
      throw;
    }
    record->prev = record->next = record;
    doc->record = record;
    ok = true;
  } catch (...) {
  }
  if (!ok) luaL_error(L, "no document made");
  return doc;
}

int doc_decode(lua_State* L) {
  push_doc(L, luaL_checkstring(L, 1));
  return 1;
}

int doc_encode(lua_State* L) {
  const Doc* doc = push_doc(L, luaL_checkstring(L, 1));
  char* text = nullptr;
  try {
    text = doc->record->node->to_text();
  } catch (...) {
  }
  if (text == nullptr) return luaL_error(L, "no text written");
  kes_push_host_string(L, text);
  return 1;
}

// The bytes a walk copies go round a buffer of their own.
struct Sink {
  char bytes[4096];
  size_t at;
};

void sink_bytes(const char* s, size_t length, Sink* sink) {
  while (length > 0) {
    size_t n = sizeof sink->bytes - sink->at;
    if (n > length) n = length;
    std::memcpy(sink->bytes + sink->at, s, n);
    sink->at = (sink->at + n) % sizeof sink->bytes;
    s += n;
    length -= n;
  }
}

void sink_string(lua_State* L, int index, Sink* sink) {
  size_t length = 0;
  const char* s = lua_tolstring(L, index, &length);
  sink_bytes(s, length, sink);
}

// A number's text, the least of it a writer makes: an integer's digits, a
// float's shortest digits (the quick search for short ones first, as
// treedoc's writer), with no check of its JSON form.
void sink_number(lua_State* L, int index, Sink* sink) {
  char text[40];
  size_t length = 0;
  if (lua_isinteger(L, index)) {
    length = kes_put_integer(text, lua_tointeger(L, index));
  } else {
    const double v = lua_tonumber(L, index);
    length = kes_format_short_real(v, text);
    if (length == 0) length = static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text);
  }
  sink_bytes(text, length, sink);
}

// The table at `table`, `depth` levels down; raises past 1000 levels.
void walk_table(lua_State* L, int table, int depth, Sink* sink) {
  if (depth > 1000) luaL_error(L, "table nested too deeply");
  luaL_checkstack(L, 3, "table nested too deeply");
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const int value = lua_gettop(L);
    if (lua_type(L, value - 1) == LUA_TSTRING) sink_string(L, value - 1, sink);
    switch (lua_type(L, value)) {
      case LUA_TSTRING: sink_string(L, value, sink); break;
      case LUA_TNUMBER: sink_number(L, value, sink); break;
      case LUA_TTABLE: walk_table(L, value, depth + 1, sink); break;
      default: break;
    }
    lua_pop(L, 1);
  }
}

int table_walk(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  Sink sink;
  sink.at = 0;
  sink.bytes[0] = 0;
  walk_table(L, 1, 1, &sink);
  lua_pushinteger(L, static_cast<lua_Integer>(sink.at + static_cast<unsigned char>(sink.bytes[0])));
  return 1;
}

void push_doc_function(lua_State* L, lua_CFunction fn, const char* name) {
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, doc_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushcclosure(L, fn, 1);
  lua_setfield(L, -2, name);
}

void push_box_maker(lua_State* L, lua_CFunction index, const char* name) {
  lua_createtable(L, 0, 2);
  lua_pushcfunction(L, box_gc);
  lua_setfield(L, -2, "__gc");
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, index, 1);
  lua_setfield(L, -2, "__index");
  lua_pushcclosure(L, make_box, 1);
  lua_setfield(L, -2, name);
}

struct Floor {
  const char* name;
  lua_CFunction index;
  bool self_upvalue;
  bool gc;
};

const Floor kFloors[] = {
    {"number", number_index, false, false},
    {"checked", checked_index, true, false},
    {"string", string_index, false, false},
    {"handle", handle_index, true, false},
    {"handle_gc", handle_index, true, true},
};

}  // namespace

KES_LUA_EXPORT int luaopen_bench_floor(lua_State* L) {
  lua_createtable(L, 0, 12);
  for (const Floor& f : kFloors) {
    push_metatable(L, f.index, f.self_upvalue, f.gc);
    lua_pushcclosure(L, make, 1);
    lua_setfield(L, -2, f.name);
  }
  push_box_maker(L, contract_number_index, "contract_number");
  push_box_maker(L, contract_string_index, "contract_string");
  lua_pushcfunction(L, contract_ops);
  lua_setfield(L, -2, "ops");
  push_doc_function(L, doc_decode, "decode");
  push_doc_function(L, doc_encode, "encode");
  lua_pushcfunction(L, table_walk);
  lua_setfield(L, -2, "walk");
  lua_pushcfunction(L, floor_read_ops);
  lua_setfield(L, -2, "read_ops");
  floor_add_reader(L);
  return 1;
}
