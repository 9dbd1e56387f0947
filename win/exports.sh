#!/usr/bin/env bash
# Checks the module DLLs as the host's loader sees them: each exports exactly
# its unmangled luaopen_ entry point and nothing else, and takes the
# interpreter from lua53.dll instead of carrying one of its own; and our
# kes_nodes.dll (in Program/, beside Scripts/) exports exactly the contract
# of tests/imports/contract.txt, as a host's node library would.
#   bash win/exports.sh SCRIPTS_DIR
set -euo pipefail
export LC_ALL=C  # one collation for sort and comm
scripts=${1:?usage: win/exports.sh SCRIPTS_DIR}
objdump=x86_64-w64-mingw32-objdump
status=0

exports_of() {  # the names in the export name table, one a line
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                             on && NF == 0 {on = 0}
                             on {print $NF}'
}

for module in treedoc toolstrip; do
  dll=$scripts/$module.dll
  if [ ! -f "$dll" ]; then
    echo "exports: $dll is missing"; status=1; continue
  fi
  bad=0
  names=$(exports_of "$dll" | tr '\n' ' ' | sed 's/ $//')
  if [ "$names" != "luaopen_$module" ]; then
    echo "exports: $module.dll exports '${names}', expected exactly 'luaopen_$module'"; bad=1
  fi
  headers=$("$objdump" -p "$dll")
  if ! grep -qx $'\tDLL Name: lua53.dll' <<<"$headers"; then
    echo "exports: $module.dll does not import lua53.dll"; bad=1
  fi
  if [ $bad -eq 0 ]; then
    echo "exports: $module.dll exports luaopen_$module only and imports lua53.dll"
  else
    status=1
  fi
done
nodes=$scripts/../Program/kes_nodes.dll
contract=$(dirname "$0")/../tests/imports/contract.txt
if [ ! -f "$nodes" ]; then
  echo "exports: $nodes is missing"; status=1
else
  extra=$(comm -3 <(exports_of "$nodes" | sort -u) <(awk '$1 == "kes_nodes" { print $2 }' "$contract" | sort -u))
  if [ -n "$extra" ]; then
    echo "exports: kes_nodes.dll differs from the contract (< exported only, > listed only):"
    sed -e 's/^\t/  > /' -e 's/^\([^ ]\)/  < \1/' <<<"$extra"
    status=1
  else
    echo "exports: kes_nodes.dll exports the contract alone"
  fi
fi
exit $status
