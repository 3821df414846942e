#!/bin/sh
# Installs the build tree into a temporary prefix, as a user would, and
# checks one way of using the installed library from outside the source
# tree: its whole standard output against the expected transcript, an empty
# standard error and exit status 0.
#
# Usage: consume.sh KIND CMAKE BUILD_DIR LIBDIR
#   c      builds c/consumer.c as C11 with warnings as errors, through pkg-config
#   cxx    configures and builds the project in cxx/, through find_package
#   demos  moves the installed prefix elsewhere and runs installed demos
#          without LD_LIBRARY_PATH, from another working directory
# The consumers are built with the compilers and flags of the build under
# test, given as CC, CXX, CFLAGS, CXXFLAGS and LDFLAGS (which CMake reads too).
set -eu

kind=$1 cmake=$2 build_dir=$3 libdir=$4
here=$(cd "$(dirname "$0")" && pwd)
golden=$here/../golden

work=$(mktemp -d "${TMPDIR:-/tmp}/velkthread-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log"
    exit 1
}

# expect_run EXPECTED_FILE PROGRAM [ARGUMENT...]
expect_run() {
    expected=$1
    shift
    status=0
    "$@" >"$work/out" 2>"$work/err" || status=$?
    ok=yes
    if ! diff -u "$expected" "$work/out"; then
        echo "standard output of $* differs from $expected" >&2
        ok=no
    fi
    if [ -s "$work/err" ]; then
        echo "unexpected standard error of $*:" >&2
        cat "$work/err" >&2
        ok=no
    fi
    if [ "$status" -ne 0 ]; then
        echo "$* exited with status $status" >&2
        ok=no
    fi
    [ "$ok" = yes ]
}

case $kind in
c)
    PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    export PKG_CONFIG_PATH
    # The program finds the library through the libdir that pkg-config names.
    # shellcheck disable=SC2046,SC2086 # the flags are meant to split
    "${CC:-cc}" -std=c11 -Wall -Wextra -Wpedantic -Werror ${CFLAGS:-} $(pkg-config --cflags velkthread) \
        -o "$work/consumer" "$here/c/consumer.c" ${LDFLAGS:-} \
        $(pkg-config --libs velkthread) -Wl,-rpath,"$(pkg-config --variable=libdir velkthread)"
    expect_run "$here/c/expected.out" "$work/consumer"
    ;;
cxx)
    "$cmake" -S "$here/cxx" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" || {
        cat "$work/configure.log"
        exit 1
    }
    "$cmake" --build "$work/build"
    expect_run "$here/cxx/expected.out" "$work/build/consumer"
    ;;
demos)
    mv "$prefix" "$work/moved"
    mkdir "$work/elsewhere"
    cd "$work/elsewhere"
    unset LD_LIBRARY_PATH
    expect_run "$golden/deadlock.out" "$work/moved/bin/deadlock"
    expect_run "$golden/yield_loop_2.out" "$work/moved/bin/yield_loop" 2
    ;;
*)
    echo "consume.sh: unknown kind $kind" >&2
    exit 2
    ;;
esac
