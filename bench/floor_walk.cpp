// The contract operations of a sequence of member reads, timed in C++ with
// no Lua in between: the part of a decode + read that a module on the host
// contract must do beyond its Lua calls.
//
// read_ops(text, parent, name, child, n) parses text once (untimed), then
// times n walks of the reads the three arrays describe and returns the
// seconds per walk. Read j is the member name[j] of container parent[j]
// (1: the root), and child[j] is the container number it gives (0 for a
// value); a container is read before its members. Per read: child(name);
// then a number's to_text parsed with std::from_chars and released, a
// string's to_text unescaped and released, a boolean's bool_value, or for a
// container a host record (host_alloc) holding a copy of the member,
// released with it at the end of the walk, as a handle's finalizer would.
#include "floor_parts.h"

#include <charconv>
#include <cstring>
#include <new>
#include <vector>

#include "kes_core.h"
#include "kes_nodes.h"

namespace {

struct Step {
  const char* name;  // a string of the `name` array, kept alive by it
  int parent;
  int child;
};

// One walk of the steps from root; the sink takes what each read gives.
void walk(JNode* root, const std::vector<Step>& steps, std::vector<FloorRecord*>& records, double* sink) {
  char bytes[64];
  for (const Step& s : steps) {
    JNode* parent = s.parent == 1 ? root : (records[s.parent] ? records[s.parent]->node : nullptr);
    if (parent == nullptr) continue;
    JNode& member = parent->child(s.name);
    switch (member.kind()) {
      case JNodeKind::Number: *sink += floor_number_of(member); break;
      case JNodeKind::String: *sink += static_cast<double>(floor_string_of(member, bytes)); break;
      case JNodeKind::Boolean: *sink += member.bool_value() ? 1 : 0; break;
      case JNodeKind::Array:
      case JNodeKind::Object:
        if (s.child > 0) records[static_cast<size_t>(s.child)] = floor_hold(member);
        break;
      default: break;
    }
  }
  for (FloorRecord*& record : records) {
    floor_release(record);
    record = nullptr;
  }
}

}  // namespace

int floor_read_ops(lua_State* L) {
  const char* text = luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  luaL_checktype(L, 3, LUA_TTABLE);
  luaL_checktype(L, 4, LUA_TTABLE);
  const lua_Integer n = luaL_checkinteger(L, 5);
  const lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, 3));
  // Every Lua value is read before any C++ object exists: the steps go into
  // a userdata, names pointing into the strings the `name` array keeps.
  auto* raw = static_cast<Step*>(lua_newuserdata(L, sizeof(Step) * static_cast<size_t>(count + 1)));
  int containers = 1;
  for (lua_Integer j = 1; j <= count; ++j) {
    lua_rawgeti(L, 2, j);
    lua_rawgeti(L, 3, j);
    lua_rawgeti(L, 4, j);
    Step& s = raw[j - 1];
    s.parent = static_cast<int>(luaL_checkinteger(L, -3));
    if (lua_type(L, -2) != LUA_TSTRING) luaL_error(L, "name %d is not a string", static_cast<int>(j));
    s.name = lua_tostring(L, -2);
    s.child = static_cast<int>(luaL_checkinteger(L, -1));
    if (s.child > containers) containers = s.child;
    if (s.parent > containers) containers = s.parent;
    lua_pop(L, 3);
  }
  double seconds = -1;
  try {
    std::vector<Step> steps(raw, raw + count);
    std::vector<FloorRecord*> records(static_cast<size_t>(containers) + 1, nullptr);
    JNode* root = jn_parse(text);
    if (root != nullptr) {
      double sink = 0;
      seconds = floor_seconds_per(n, [&] { walk(root, steps, records, &sink); });
      volatile double keep = sink;
      (void)keep;
      jn_delete(root);
    }
  } catch (...) {
  }
  if (seconds < 0) return luaL_error(L, "the contract reads failed");
  lua_pushnumber(L, seconds);
  return 1;
}

double floor_number_of(const JNode& member) {
  char* text = member.to_text();
  double value = 0;
  std::from_chars(text, text + std::strlen(text), value);
  host_free(text);
  return value;
}

size_t floor_string_of(const JNode& member, char* out) {
  char* text = member.to_text();
  size_t length = floor_unescape(text);
  if (length > 64) length = 64;
  std::memcpy(out, text, length);
  host_free(text);
  return length;
}

FloorRecord* floor_hold(const JNode& member) {
  auto* record = static_cast<FloorRecord*>(host_alloc(sizeof(FloorRecord)));
  record->node = new (record->held) JNode(member);
  return record;
}

void floor_release(FloorRecord* record) noexcept {
  if (record == nullptr) return;
  record->node->~JNode();
  host_free(record);
}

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
