#!/usr/bin/env bash
# Fetches Debian's lua5.3 source package with apt-get source, through an apt
# configuration private to WORK (the machine's own apt state stays
# untouched), unpacks its upstream tarball in WORK/src and prints the path of
# the unpacked folder. A tarball fetched before is used again.
#   bash tools/lua_source.sh WORK
# The package comes from the Debian mirror that the machine's own apt
# sources name; with none named there it stops, since there is nowhere else
# to ask.
set -euo pipefail
work=$(realpath -m "${1:?usage: tools/lua_source.sh WORK}")
apt=$work/apt

orig=$(ls "$work"/src/lua5.3_*.orig.tar.* 2>/dev/null | head -n1 || true)
if [ -z "$orig" ]; then
  # The mirror this machine already uses for Debian, as a deb-src entry of our own.
  mirror=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -E '/debian/?$' | head -n1 || true)
  if [ -z "$mirror" ]; then
    mirror=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
               | awk '{for (i = 2; i <= NF; i++) if ($i !~ /^\[/) {print $i; break}}' \
               | grep -E '/debian/?$' | head -n1 || true)
  fi
  if [ -z "$mirror" ]; then
    echo "lua: no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/;" \
         "cannot fetch the lua5.3 source package (add the machine's Debian source to apt first)" >&2
    exit 1
  fi
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ -z "$suite" ]; then
    echo "lua: /etc/os-release names no VERSION_CODENAME; cannot tell which Debian suite to fetch from" >&2
    exit 1
  fi
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg

  rm -rf "$apt" "$work/src"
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
  echo "lua: fetching the lua5.3 source package from $mirror ($suite)" >&2
  apt-get "${aptopts[@]}" -qq update >&2
  (cd "$work/src" && apt-get "${aptopts[@]}" -qq source --download-only lua5.3 >/dev/null)
  orig=$(ls "$work"/src/lua5.3_*.orig.tar.* | head -n1)
fi

# The upstream tarball, without Debian's packaging patches: they change the
# build system, the default module search paths and the headers' C++
# linkage, none of the interpreter's code.
rm -rf "$work"/src/lua-5.3*/
tar -xf "$orig" -C "$work/src"
ls -d "$work"/src/lua-5.3*/ | head -n1 | sed 's|/$||'
