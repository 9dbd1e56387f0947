#!/usr/bin/env bash
# Checks from the compiler's own dependency records that each Lua module
# (treedoc, toolstrip) was compiled from nothing but its own folder, the
# published contract headers (build/include/contract: kes_core.h,
# kes_nodes.h, kes_app.h), host/lua (kes_lua_glue.h, kes_compiler.h, kes_text.h), Lua's headers and the
# compiler's and C++ library's system headers. A private or extension
# header of a host library fails the check however it was reached -- an
# include path, or a relative "../host/nodes/nodes_internal.h".
#   bash tests/imports/check_headers.sh SOURCE_DIR BUILD_DIR SYSTEM_DIRS
# SYSTEM_DIRS: the folders outside the project a module may read headers
# from, separated by ':' (the compiler's implicit include folders and Lua's,
# which may be inside BUILD_DIR).
# Reads `ninja -t deps` under Ninja, the objects' .d files otherwise.
set -euo pipefail
export LC_ALL=C
source_dir=$(realpath "${1:?usage: check_headers.sh SOURCE_DIR BUILD_DIR SYSTEM_DIRS}")
build_dir=$(realpath "${2:?usage: check_headers.sh SOURCE_DIR BUILD_DIR SYSTEM_DIRS}")
IFS=: read -r -a system_dirs <<<"${3:?usage: check_headers.sh SOURCE_DIR BUILD_DIR SYSTEM_DIRS}"
contract=$build_dir/include/contract
glue=$source_dir/host/lua

deps_of() {  # deps_of OBJECT : the files the object was compiled from, one a line
  local object=$1 rel=${1#"$build_dir"/}
  if [ -f "$build_dir/build.ninja" ]; then
    local out
    out=$(cd "$build_dir" && ninja -t deps "$rel")
    case $out in
      *"(VALID)"*) ;;
      *"deps not found"*) echo "no dependency record for $rel" >&2; return 1 ;;
      *) echo "the dependency record of $rel is out of date: build first" >&2; return 1 ;;
    esac
    tail -n +2 <<<"$out" | sed -e 's/^ *//' -e '/^$/d'
  elif [ -f "$object.d" ]; then
    sed -e 's/\\$//' "$object.d" | tr ' ' '\n' | sed -e '/^$/d' -e '/:$/d'
  else
    echo "no dependency record for $rel (neither ninja's nor $object.d)" >&2
    return 1
  fi
}

allowed() {  # allowed MODULE FILE : the file is a header the module may read
  local module=$1 file=$2 dir
  case $file in
    "$source_dir/$module"/*) return 0 ;;
    "$contract"/*) return 0 ;;
    "$glue/kes_lua_glue.h" | "$glue/kes_compiler.h" | "$glue/kes_text.h") return 0 ;;
  esac
  # A system folder may lie inside the build folder (the checked Lua of
  # tools/checked_lua.sh: BUILD_DIR/lua/include); one that holds the source
  # or build folder itself would let everything through and is ignored.
  for dir in "${system_dirs[@]}"; do
    [ -n "$dir" ] || continue
    dir=$(realpath -m "$dir")
    case $source_dir/ in "$dir"/*) continue ;; esac
    case $build_dir/ in "$dir"/*) continue ;; esac
    case $file in "$dir"/*) return 0 ;; esac
  done
  return 1
}

status=0
for module in treedoc toolstrip; do
  objects_dir=$build_dir/$module/CMakeFiles/$module.dir
  mapfile -t objects < <(find "$objects_dir" -name '*.o' 2>/dev/null | sort)
  if [ ${#objects[@]} -eq 0 ]; then
    echo "headers: no objects of $module in $objects_dir (is it built?)"; status=1; continue
  fi
  bad=""
  for object in "${objects[@]}"; do
    if ! deps=$(deps_of "$object"); then status=1; bad=x; continue; fi
    while IFS= read -r file; do
      case $file in /*) ;; *) file=$build_dir/$file ;; esac
      file=$(realpath -m "$file")
      if ! allowed "$module" "$file"; then
        echo "headers: ${object#"$build_dir"/} reads ${file#"$source_dir"/}, which a module may not include"
        bad=x
      fi
    done <<<"$deps"
  done
  if [ -z "$bad" ]; then
    echo "headers: $module (${#objects[@]} objects) reads only its own files, the contract headers, host/lua, Lua and the system"
  else
    status=1
  fi
done
exit $status
