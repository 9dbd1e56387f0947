#!/usr/bin/env bash
# Builds lua53.dll and lua.exe for 64-bit Windows from Debian's own lua5.3
# source package, fetched with apt-get source through an apt configuration
# private to the build folder (the machine's own apt state stays untouched).
#   bash win/lua.sh BUILD_DIR    -> BUILD_DIR/lua/{bin,include,lib}
set -euo pipefail
build=$(realpath -m "${1:?usage: win/lua.sh BUILD_DIR}")
triple=x86_64-w64-mingw32
prefix=$build/lua
work=$build/lua-work
apt=$work/apt

if [ -f "$prefix/bin/lua53.dll" ] && [ -f "$prefix/bin/lua.exe" ] && [ -f "$prefix/include/lua.hpp" ]; then
  exit 0
fi

# The mirror this machine already uses, as a deb-src entry of our own.
mirror=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -E '/debian/?$' | head -n1 || true)
if [ -z "$mirror" ]; then
  mirror=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{for (i = 2; i <= NF; i++) if ($i !~ /^\[/) {print $i; break}}' \
             | grep -E '/debian/?$' | head -n1 || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

rm -rf "$work"
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$work/src"
: >"$apt/sources.list"
{
  echo "Types: deb-src"
  echo "URIs: $mirror"
  echo "Suites: $suite"
  echo "Components: main"
  [ -f "$keyring" ] && echo "Signed-By: $keyring"
} >"$apt/sources.list.d/lua-src.sources"

aptopts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/sources.list.d"
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
echo "lua: fetching the lua5.3 source package from $mirror ($suite)"
apt-get "${aptopts[@]}" -qq update
(cd "$work/src" && apt-get "${aptopts[@]}" -qq source --download-only lua5.3 >/dev/null)

# The upstream tarball, without Debian's packaging patches: its makefile has
# the mingw target, driven here with the cross tools.
orig=$(ls "$work"/src/lua5.3_*.orig.tar.* | head -n1)
tar -xf "$orig" -C "$work/src"
srcdir=$(ls -d "$work"/src/lua-5.3*/ | head -n1)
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
