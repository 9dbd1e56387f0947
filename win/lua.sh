#!/usr/bin/env bash
# Builds lua53.dll and lua.exe for 64-bit Windows from Debian's own lua5.3
# source package, fetched by tools/lua_source.sh with apt-get source through
# an apt configuration private to the build folder (the machine's own apt
# state stays untouched).
#   bash win/lua.sh BUILD_DIR    -> BUILD_DIR/lua/{bin,include,lib}
set -euo pipefail
build=$(realpath -m "${1:?usage: win/lua.sh BUILD_DIR}")
triple=x86_64-w64-mingw32
prefix=$build/lua
work=$build/lua-work

if [ -f "$prefix/bin/lua53.dll" ] && [ -f "$prefix/bin/lua.exe" ] && [ -f "$prefix/include/lua.hpp" ]; then
  exit 0
fi

srcdir=$(bash "$(dirname "$0")/../tools/lua_source.sh" "$work")
# The upstream makefile has the mingw target, driven here with the cross tools.
echo "lua: building $(basename "$srcdir") with $triple"
cc=$triple-gcc-posix
make -s -C "$srcdir/src" -j "$(nproc)" \
  CC="$cc" \
  AR="$cc -shared -Wl,--out-implib,liblua53.dll.a -o" \
  RANLIB="$triple-strip --strip-unneeded" \
  LUA_A=lua53.dll LUA_T=lua.exe \
  SYSCFLAGS="-DLUA_BUILD_AS_DLL" SYSLIBS= SYSLDFLAGS= \
  lua.exe

mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include"
cp "$srcdir/src/lua53.dll" "$srcdir/src/lua.exe" "$prefix/bin/"
cp "$srcdir/src/liblua53.dll.a" "$prefix/lib/"
cp "$srcdir"/src/{lua.h,luaconf.h,lualib.h,lauxlib.h,lua.hpp} "$prefix/include/"
echo "lua: $prefix/bin/lua53.dll and lua.exe"
