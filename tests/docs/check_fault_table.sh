#!/usr/bin/env bash
# The table of fault scenarios in docs/testing.md against the scenario list
# of tests/host/faults_test.cpp (kScenarios): every scenario has a row, and
# every row names a scenario. Prints what is missing on either side.
#   bash tests/docs/check_fault_table.sh [REPOSITORY_ROOT]
set -euo pipefail
root=${1:-$(dirname "$0")/../..}
test_file=$root/tests/host/faults_test.cpp
doc=$root/docs/testing.md

# Entries of kScenarios start a line as {"name", R"lua(
in_test=$(sed -n 's/^[[:space:]]*{"\([A-Za-z0-9_]*\)",[[:space:]]*R"lua(.*/\1/p' "$test_file" | sort)
# The rows of the table whose header starts with "| scenario |", up to the
# first line that is not a table row.
in_doc=$(awk '/^\| scenario \|/ { on = 1; next }
              on && !/^\|/ { exit }
              on && !/^\| *---/ { split($0, cell, "|"); gsub(/[ `]/, "", cell[2]); print cell[2] }' "$doc" | sort)

if [ -z "$in_test" ]; then echo "no scenarios found in $test_file"; exit 1; fi
if [ -z "$in_doc" ]; then echo "no table of fault scenarios found in $doc"; exit 1; fi
missing=$(comm -23 <(echo "$in_test") <(echo "$in_doc"))
extra=$(comm -13 <(echo "$in_test") <(echo "$in_doc"))
status=0
for name in $missing; do echo "docs/testing.md: no row for the scenario $name of faults_test.cpp"; status=1; done
for name in $extra; do echo "docs/testing.md: the row $name names no scenario of faults_test.cpp"; status=1; done
[ $status -eq 0 ] && echo "docs/testing.md lists the $(echo "$in_test" | wc -l) fault scenarios of faults_test.cpp"
exit $status
