#!/bin/sh
# The demos preset's target, run-demos, in a built tree: it runs every
# demonstration program, then every worked example, each once and in that
# order (its headings name them), and ends with status 0.
#
# Usage: run_demos_test.sh CMAKE BUILD_DIR DEMOS EXAMPLES
#   DEMOS, EXAMPLES  the programs' names, each list one argument, blank
#                    between names
set -eu
if [ $# -ne 4 ]; then
    echo "usage: run_demos_test.sh CMAKE BUILD_DIR DEMOS EXAMPLES" >&2
    exit 2
fi
cmake=$1 build_dir=$2 demos=$3 examples=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/velkthread-run-demos.XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
"$cmake" --build "$build_dir" --target run-demos >"$work/out" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$work/out" >&2
    echo "run-demos ended with status $status" >&2
    exit 1
fi
# A heading is "$ BINDIR/PROGRAM [ARGUMENT...]".
sed -n 's|^\$ [^ ]*/\([^/ ]*\).*$|\1|p' "$work/out" >"$work/ran"
# shellcheck disable=SC2086 # the lists are meant to split
printf '%s\n' $demos $examples >"$work/expected"
if ! diff -u "$work/expected" "$work/ran"; then
    echo "run-demos ran other programs than the demos, then the worked examples (- expected, + run)" >&2
    exit 1
fi
