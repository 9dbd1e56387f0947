#!/usr/bin/env bash
# Builds a checked Lua 5.3 for Linux from Debian's lua5.3 source package:
# API checks on (LUA_USE_APICHECK: every misuse of the C API is an assertion
# failure), a full collection at every allocation that grows memory
# (HARDMEMTESTS), and ASan and UBSan. A shared liblua and a lua interpreter
# linked to it, so that the modules built against it share the one copy.
#   bash tools/checked_lua.sh BUILD_DIR   -> BUILD_DIR/lua/{bin/lua,lib/liblua.so,include}
# A second run with the same flags does nothing.
set -euo pipefail
build=$(realpath -m "${1:?usage: tools/checked_lua.sh BUILD_DIR}")
prefix=$build/lua
work=$build/lua-work

cc=${CC:-gcc}
checks="-DLUA_USE_APICHECK -DHARDMEMTESTS"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# As Debian builds it (LUA_COMPAT_5_2), for POSIX with dlopen and without readline.
cflags="-std=gnu99 -O1 -g -fPIC -Wall -Wextra -DLUA_COMPAT_5_2 -DLUA_USE_POSIX -DLUA_USE_DLOPEN $checks $sanitize"
stamp="$cc $cflags"

if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp" ] &&
   [ -x "$prefix/bin/lua" ] && [ -f "$prefix/lib/liblua.so" ]; then
  exit 0
fi

srcdir=$(bash "$(dirname "$0")/lua_source.sh" "$work")/src
echo "lua: building $(basename "$(dirname "$srcdir")") checked (APICHECK, HARDMEMTESTS, ASan, UBSan)"
rm -rf "$prefix"
mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include" "$work/obj"
srcs=() objs=()
for c in "$srcdir"/*.c; do
  case $(basename "$c") in lua.c|luac.c) continue ;; esac
  srcs+=("$c")
  objs+=("$work/obj/$(basename "$c" .c).o")
done
compile() { $cc $cflags -c "$1" -o "$work/obj/$(basename "$1" .c).o"; }
export -f compile
export cc cflags work
jobs=$(nproc); ((jobs <= 6)) || jobs=6
printf '%s\n' "${srcs[@]}" | xargs -P "$jobs" -n 1 bash -c 'compile "$1"' _
$cc $sanitize -shared -Wl,-soname,liblua.so -o "$prefix/lib/liblua.so" "${objs[@]}" -lm -ldl
$cc $cflags -o "$prefix/bin/lua" "$srcdir/lua.c" -L"$prefix/lib" -llua -Wl,-rpath,'$ORIGIN/../lib' -lm -ldl
cp "$srcdir"/{lua.h,luaconf.h,lualib.h,lauxlib.h,lua.hpp} "$prefix/include/"
echo "$stamp" >"$prefix/stamp"
echo "lua: $prefix/bin/lua and $prefix/lib/liblua.so"
