#!/bin/sh
# Compares the symbols a shared library defines in its dynamic symbol table
# (type and name) with a list, in any order; prints the difference.
# Usage: check_exports.sh LIBRARY EXPECTED_LIST
set -eu
library=$1 expected=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/velkthread-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

grep -v '^#' "$expected" | sort >"$work/expected"
# Columns: Num Value Size Type Bind Vis Ndx Name. Undefined symbols (Ndx UND)
# are what the library uses; the LOCAL entry 0 is no symbol at all; an
# AddressSanitizer build adds one __odr_asan indicator per exported variable,
# and Clang's -fsanitize=function the weak type information (_ZTI, _ZTS) of
# every function type whose calls it checks (_ZTIFvPvE: void(void *)).
readelf --dyn-syms --wide "$library" |
    awk '$1 ~ /^[0-9]+:$/ && $7 != "UND" && $5 != "LOCAL" && $8 !~ /^__odr_asan/ &&
         !($5 == "WEAK" && $8 ~ /^_ZT[IS]F/) { print $4, $8 }' |
    sort >"$work/actual"
if ! diff -u "$work/expected" "$work/actual"; then
    echo "$library: exported symbols differ from $expected (- missing, + not meant to be exported)" >&2
    exit 1
fi
