// The least module a decode + read can run on: reader(text) gives a
// document whose __index does nothing a read on the host contract can
// leave out, so a walk of it, in the same harness and the same run as
// treedoc's, is that walk's floor with its Lua calls, the collector's work
// and the memory the copies hold until their finalizers, all interleaved
// as they are in a module.
//
// Per read: the least check any safe __index makes (a size and a mark),
// the key's text (a string, or an integer as its decimal digits), child;
// then a number's to_text read with std::from_chars, a string's to_text
// unescaped and pushed, a boolean's bool_value, null as nil, or for a
// container a new userdata holding a host record with a copy of the member
// (floor_hold), released by its __gc. What a sound module adds is left out:
// a list of the records for the finalizers Lua drops, checks of replaced
// slots, collector hints, keys of other types, zero bytes in strings, and
// every error but the C++ exceptions' (raised after their scope). It paces
// the collector as treedoc does (see json_pace): Lua 5.3 lets objects with
// a finalizer pile up in a loop that makes them, and a full collection now
// and then is what makes a walk of many containers fast, so a floor
// without it would be no least.
#include <lua.hpp>

#include <charconv>
#include <cstring>

#include "floor_parts.h"
#include "kes_core.h"
#include "kes_lua_glue.h"
#include "kes_nodes.h"

namespace {

struct Reader {
  const void* mark;  // &kReaderMark: a reader is told by its size and mark
  FloorRecord* record;
};

const char kReaderMark = 0;

// The readers alive in the state, and the figures of the last collection
// pace() ran: upvalue 2 of the functions below.
struct Pace {
  size_t live;
  size_t live_after_collect;
  size_t other_heap;
};

Pace* pace_of(lua_State* L) { return static_cast<Pace*>(lua_touserdata(L, lua_upvalueindex(2))); }

// json_pace's rule, before a reader is made: a full collection once the
// readers alive have doubled since the last one and make at least half of
// the heap.
void pace(lua_State* L, Pace* p) {
  constexpr size_t kFirstBatch = 4096;
  constexpr size_t kReaderBytes = 40 + sizeof(Reader);
  if (p->live < p->live_after_collect) p->live_after_collect = p->live;
  if (p->live < 2 * p->live_after_collect + kFirstBatch) return;
  const size_t readers = p->live * kReaderBytes;
  if (readers < 2 * p->other_heap) {
    const size_t heap = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024;
    const size_t other = heap > readers ? heap - readers : 0;
    if (other >= p->other_heap) return;
    p->other_heap = other;
    if (readers < 2 * other) return;
  }
  if (!lua_gc(L, LUA_GCISRUNNING, 0)) return;
  const size_t before = p->live;
  lua_gc(L, LUA_GCCOLLECT, 0);
  p->live_after_collect = p->live;
  const size_t finalized = (before - p->live) * kReaderBytes;
  const size_t heap = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024;
  p->other_heap = heap > finalized ? heap - finalized : 0;
}

// The least check that tells a reader from any other value: a full
// userdata of a reader's size that starts with the mark (no metatable read).
Reader* checked_reader(lua_State* L) {
  auto* reader = static_cast<Reader*>(lua_touserdata(L, 1));
  if (reader == nullptr || lua_rawlen(L, 1) != sizeof(Reader) || reader->mark != &kReaderMark ||
      reader->record == nullptr) {
    luaL_error(L, "not a reader");
  }
  return reader;
}

Reader* push_reader(lua_State* L) {
  pace(L, pace_of(L));
  auto* reader = static_cast<Reader*>(lua_newuserdata(L, sizeof(Reader)));
  reader->mark = &kReaderMark;
  reader->record = nullptr;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_setmetatable(L, -2);
  return reader;
}

// What a read found, taken out of the C++ scope before any Lua call.
struct Found {
  JNodeKind kind;
  bool failed;
  bool boolean;
  double number;
  size_t length;
  JNode* member;        // a container, copied once its userdata is made
  char bytes[64];       // a string's first bytes, as floor_string_of copies them
};

int reader_index(lua_State* L) {
  Reader* reader = checked_reader(L);
  char digits[24];
  const char* name = nullptr;
  if (lua_type(L, 2) == LUA_TSTRING) {
    name = lua_tostring(L, 2);
  } else if (lua_isinteger(L, 2)) {
    *std::to_chars(digits, digits + sizeof digits - 1, lua_tointeger(L, 2)).ptr = 0;
    name = digits;
  } else {
    return luaL_error(L, "a reader's key is a string or an integer");
  }
  Found found;  // each field set before it is read: no clearing of its bytes
  found.kind = JNodeKind::Null;
  found.failed = false;
  try {
    JNode& member = reader->record->node->child(name);
    found.kind = member.kind();
    switch (found.kind) {
      case JNodeKind::Number: found.number = floor_number_of(member); break;
      case JNodeKind::String: found.length = floor_string_of(member, found.bytes); break;
      case JNodeKind::Boolean: found.boolean = member.bool_value(); break;
      case JNodeKind::Array:
      case JNodeKind::Object: found.member = &member; break;
      default: break;
    }
  } catch (...) {
    found.failed = true;
  }
  if (found.failed) return luaL_error(L, "the read failed");
  switch (found.kind) {
    case JNodeKind::Number: lua_pushnumber(L, found.number); break;
    case JNodeKind::String: lua_pushlstring(L, found.bytes, found.length); break;
    case JNodeKind::Boolean: lua_pushboolean(L, found.boolean); break;
    case JNodeKind::Array:
    case JNodeKind::Object: {
      // The userdata first, which may raise; then the copy it holds. The
      // member stays where child found it: the document is in slot 1.
      Reader* result = push_reader(L);
      try {
        result->record = floor_hold(*found.member);
      } catch (...) {
        found.failed = true;
      }
      if (found.failed) return luaL_error(L, "the read failed");
      ++pace_of(L)->live;
      break;
    }
    default: lua_pushnil(L); break;
  }
  return 1;
}

// A read of #doc: child_count, as any module's __len.
int reader_len(lua_State* L) {
  const Reader* reader = checked_reader(L);
  lua_pushinteger(L, static_cast<lua_Integer>(reader->record->node->child_count()));
  return 1;
}

int reader_gc(lua_State* L) {
  auto* reader = static_cast<Reader*>(lua_touserdata(L, 1));
  if (reader != nullptr && lua_rawlen(L, 1) == sizeof(Reader) && reader->record != nullptr) {
    floor_release(reader->record);
    reader->record = nullptr;
    --pace_of(L)->live;
  }
  return 0;
}

// upvalue 1: the readers' metatable; argument 1: the JSON text.
int reader_new(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  Reader* reader = push_reader(L);
  FloorRecord* record = nullptr;
  try {
    JNode* node = jn_parse(text);
    try {
      record = static_cast<FloorRecord*>(host_alloc(sizeof(FloorRecord)));
    } catch (...) {
      jn_delete(node);
      throw;
    }
    // The record holds the parsed node by a copy in place: one release path.
    record->node = new (record->held) JNode(*node);
    jn_delete(node);
  } catch (...) {
    record = nullptr;
  }
  if (record == nullptr) return luaL_error(L, "no document made");
  reader->record = record;
  ++pace_of(L)->live;
  return 1;
}

}  // namespace

// Adds reader(text) to the module table on top of the stack.
void floor_add_reader(lua_State* L) {
  auto* p = static_cast<Pace*>(lua_newuserdata(L, sizeof(Pace)));
  *p = Pace{0, 0, 0};
  const int pace_slot = lua_gettop(L);
  lua_createtable(L, 0, 3);
  const struct {
    const char* name;
    lua_CFunction fn;
  } methods[] = {{"__gc", reader_gc}, {"__index", reader_index}, {"__len", reader_len}};
  for (const auto& m : methods) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, pace_slot);
    lua_pushcclosure(L, m.fn, 2);
    lua_setfield(L, -2, m.name);
  }
  lua_pushvalue(L, pace_slot);
  lua_pushcclosure(L, reader_new, 2);  // the metatable and the pace
  lua_setfield(L, pace_slot - 1, "reader");
  lua_pop(L, 1);  // the pace, held by the closures
}
