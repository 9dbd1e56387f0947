#!/usr/bin/env bash
# Compares the symbols each Lua module takes from our host libraries
# (kes_core, kes_nodes, kes_app) with the allowlist kept for it here,
# MODULE.txt, so that a new dependency on the host -- or one that went away
# -- is a reviewed change (docs/host-integration.md says what each means).
# Every name a module imports, and every name its allowlist holds, must be
# in contract.txt: what every host's libraries provide, nothing of ours
# beyond it. Each module must also take luaL_checkversion_ from Lua (its
# entry point checks the interpreter it runs in).
#   bash tests/imports/check_imports.sh linux SCRIPTS_DIR     MODULE.so, nm -D
#   bash tests/imports/check_imports.sh windows SCRIPTS_DIR   MODULE.dll, objdump -p
#
# Names are compared demangled, with std::basic_string_view<char, ...>
# written std::string_view, and on Windows the 64-bit integer types written
# as on Linux (int64_t and size_t are long long there, long here). An
# allowlist line is one name; "linux: NAME" or "windows: NAME" holds on that
# platform only; "#" starts a comment. contract.txt, and any line of an
# allowlist that is a linker name (_Z...), is compared demangled as well.
set -euo pipefail
export LC_ALL=C  # one collation for sort and comm
here=$(cd "$(dirname "$0")" && pwd)
platform=${1:?usage: check_imports.sh linux|windows SCRIPTS_DIR}
scripts=${2:?usage: check_imports.sh linux|windows SCRIPTS_DIR}

normalise() {
  sed -e 's/std::basic_string_view<char, std::char_traits<char> >/std::string_view/g' "$@"
}
demangle=c++filt

case $platform in
  linux)
    suffix=.so
    command -v nm >/dev/null || { echo "imports: nm (binutils) is missing"; exit 1; }
    # What the host libraries export, but not the instances of the C++
    # library's templates that they happen to carry (a name of namespace
    # std, or a 'u' unique symbol), which a module may hold weakly too.
    defined_names() {  # defined_names FILE... : demangled exported names
      nm -DC --defined-only "$@" | awk '$2 != "u" { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
        sed 's/@.*//' | awk '{ head = $0; i = index(head, "("); if (i) head = substr(head, 1, i - 1) }
                             head !~ /(^|[ <,])(std|__gnu_cxx)::/' | sort -u
    }
    host_libs=("$scripts"/libkes_*.so)
    [ -e "${host_libs[0]}" ] || { echo "imports: no libkes_*.so in $scripts"; exit 1; }
    host=$(defined_names "${host_libs[@]}")
    lua_imports_of() {  # the names the module takes from the interpreter library
      nm -D --undefined-only "$1" | awk '{ print $NF }' | sed 's/@.*//' | grep -E '^luaL?_' || true
    }
    imports_of() {
      # What the module leaves to the loader, plus what it defines only
      # weakly and a host library exports: the type information and vtable
      # of a host class the module throws, which the loader binds to the
      # host library's copy.
      {
        nm -DC --undefined-only "$1" | awk '{ $1 = ""; sub(/^ /, ""); print }' | sed 's/@.*//'
        nm -DC --defined-only "$1" | awk '$2 == "V" || $2 == "W" { $1 = ""; $2 = ""; sub(/^  /, ""); print }'
      } | sort -u | comm -12 - <(echo "$host") | normalise
    }
    ;;
  windows)
    suffix=.dll
    objdump=x86_64-w64-mingw32-objdump
    cxxfilt=x86_64-w64-mingw32-c++filt
    command -v "$objdump" >/dev/null || { echo "imports: $objdump is missing"; exit 1; }
    command -v "$cxxfilt" >/dev/null || { echo "imports: $cxxfilt is missing"; exit 1; }
    demangle=$cxxfilt
    lua_imports_of() {
      "$objdump" -p "$1" |
        awk '/^\tDLL Name: / { dll = tolower($3); next }
             /^$/ { dll = "" }
             dll == "lua53.dll" && /^\t[0-9a-f]+\t/ { print $NF }'
    }
    imports_of() {  # the names imported from kes_*.dll, one a line
      "$objdump" -p "$1" |
        awk '/^\tDLL Name: / { dll = tolower($3); next }
             /^$/ { dll = "" }
             dll ~ /^kes_.*\.dll$/ && /^\t[0-9a-f]+\t/ { print $NF }' |
        "$cxxfilt" | sed -e 's/long long/long/g' | normalise
    }
    ;;
  *)
    echo "usage: check_imports.sh linux|windows SCRIPTS_DIR" >&2
    exit 2
    ;;
esac

allowed_on() {  # allowed_on FILE : the names the allowlist has for this platform
  sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e 's/^[[:space:]]*//' "$1" | awk -v p="$platform" '
    NF == 0 { next }
    /^(linux|windows): / { if (index($0, p ": ") == 1) print substr($0, length(p) + 3); next }
    { print }' | sort -u
}

# contract.txt: library, linker name, comment; compared by the demangled name.
contract=$(awk '!/^[[:space:]]*(#|$)/ { print $2 }' "$here/contract.txt" | "$demangle" | normalise | sort -u)
[ -n "$contract" ] || { echo "imports: contract.txt lists nothing"; exit 1; }

status=0
for list in "$here"/*.txt; do
  module=$(basename "$list" .txt)
  [ "$module" = contract ] && continue
  expected=$(allowed_on "$list" | "$demangle" | normalise | sort -u)
  beyond=$(comm -23 <(echo "$expected") <(echo "$contract"))
  if [ -n "$beyond" ]; then
    status=1
    echo "imports: tests/imports/$module.txt allows names that are not the host libraries' contract (contract.txt):"
    sed 's/^/  ! /' <<<"$beyond"
  fi
  binary=$scripts/$module$suffix
  if [ ! -f "$binary" ]; then
    echo "imports: $binary is missing"; status=1; continue
  fi
  actual=$(imports_of "$binary" | sort -u)
  beyond=$(comm -23 <(echo "$actual") <(echo "$contract"))
  if [ -n "$beyond" ]; then
    status=1
    echo "imports: $module$suffix imports names that are not the host libraries' contract (contract.txt):"
    sed 's/^/  ! /' <<<"$beyond"
  fi
  if ! lua_imports_of "$binary" | grep -qx 'luaL_checkversion_'; then
    status=1
    echo "imports: $module$suffix does not import luaL_checkversion_ (the entry point checks the interpreter)"
  fi
  if [ -z "$actual" ]; then
    echo "imports: found no host imports in $module$suffix (is it linked against the host libraries?)"
    status=1
    continue
  fi
  added=$(comm -23 <(echo "$actual") <(echo "$expected"))
  gone=$(comm -13 <(echo "$actual") <(echo "$expected"))
  if [ -z "$added" ] && [ -z "$gone" ]; then
    echo "imports: $module$suffix takes $(wc -l <<<"$actual") host symbols, as tests/imports/$module.txt lists"
    continue
  fi
  status=1
  echo "imports: $module$suffix does not match tests/imports/$module.txt ($platform):"
  [ -n "$added" ] && sed 's/^/  + (new, not in the allowlist) /' <<<"$added"
  [ -n "$gone" ] && sed 's/^/  - (listed, no longer imported) /' <<<"$gone"
  echo "  A meant change updates tests/imports/$module.txt and docs/host-integration.md."
done
exit $status
