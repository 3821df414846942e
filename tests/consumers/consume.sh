#!/bin/sh
# Installs the build tree into a temporary prefix, as a user would, and
# checks one way of using the installed library from outside the source
# tree: its whole standard output against the expected transcript, an empty
# standard error and exit status 0.
#
# Usage: consume.sh KIND CMAKE BUILD_DIR LIBDIR DEMODIR SOURCE_DIR [DECOY READELF]
#   c             builds c/consumer.c as C11 with warnings as errors, through
#                 pkg-config
#   cxx           configures and builds the project in cxx/, through
#                 find_package
#   demos         moves the installed prefix elsewhere, asks pkg-config for it
#                 there (with --define-prefix and without), and runs the demos installed in DEMODIR (relative to
#                 the prefix, as LIBDIR is) without LD_LIBRARY_PATH,
#                 from another working directory; checks with READELF that
#                 no run path of an installed program or library has an
#                 entry relative to the working directory, and that every
#                 installed program runs the same from a working directory
#                 that holds a copy of the shared object DECOY under the
#                 name of each library it needs
#   library_only  configures SOURCE_DIR on its own with neither the demos nor
#                 the tests, builds and installs it, and builds c/consumer.c
#                 on that prefix as c does
#   subdirectory  builds the project in subproject/, which builds velkthread
#                 from SOURCE_DIR with add_subdirectory
#   fetchcontent  the same with FetchContent, from a git repository made of
#                 SOURCE_DIR as it is now (exit status 77, a skip, without git)
# The first three install BUILD_DIR into a temporary prefix first. The
# consumers are built with the compilers and flags of the build under test,
# given as CC, CXX, CFLAGS, CXXFLAGS and LDFLAGS (which CMake reads too).
set -eu

kind=$1 cmake=$2 build_dir=$3 libdir=$4 demodir=$5 source_dir=$6 decoy=${7:-} readelf=${8:-readelf}
here=$(cd "$(dirname "$0")" && pwd)
golden=$here/../golden

work=$(mktemp -d "${TMPDIR:-/tmp}/velkthread-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# run_logged LOG COMMAND...: the command's output goes to LOG, shown if it fails.
run_logged() {
    log=$1
    shift
    "$@" >"$log" 2>&1 || {
        cat "$log" >&2
        echo "failed: $*" >&2
        exit 1
    }
}

# same_folder A B: whether the two paths name the same folder, whatever
# ".." or links they go through.
same_folder() {
    [ -d "$1" ] && [ -d "$2" ] && [ "$(cd "$1" && pwd -P)" = "$(cd "$2" && pwd -P)" ]
}

install_build() {
    run_logged "$work/install.log" "$cmake" --install "$build_dir" --prefix "$prefix"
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

# subproject WHERE...: configures subproject/ with the cache entries WHERE,
# checks that velkthread, built for a parent, left the parent's build type
# alone and brought no tests, demos or benchmarks, then builds and runs the
# consumer.
subproject() {
    run_logged "$work/configure.log" "$cmake" -S "$here/subproject" -B "$work/build" "$@"
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$work/build/CMakeCache.txt")
    if [ -n "$build_type" ]; then
        echo "velkthread set the parent's build type to $build_type" >&2
        exit 1
    fi
    "$cmake" --build "$work/build" --target help >"$work/targets"
    for target in velkthread_tests yield_loop velkthread_bench; do
        if grep -qx "\.\.\. $target" "$work/targets"; then
            echo "velkthread, built for a parent, defines its target $target" >&2
            exit 1
        fi
    done
    run_logged "$work/build.log" "$cmake" --build "$work/build"
    expect_run "$here/cxx/expected.out" "$work/build/consumer"
}

# check_run_path FILE: each entry of its run paths is absolute or starts at
# $ORIGIN; an empty entry (as in "a::b" or "a:") means the working directory.
check_run_path() {
    paths=$("$readelf" --dynamic --wide "$1" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || return 0
    bad=no
    for path in $paths; do
        rest=$path:
        while [ -n "$rest" ]; do
            entry=${rest%%:*}
            rest=${rest#*:}
            case $entry in
            /* | '$ORIGIN' | '$ORIGIN'/* | '${ORIGIN}' | '${ORIGIN}'/*) ;;
            *)
                echo "run path [$path] of $1 has the entry \"$entry\", relative to the working directory" >&2
                bad=yes
                ;;
            esac
        done
    done
    [ "$bad" = no ]
}

# runs_among_decoys PROGRAM: the program, run without arguments, shows the
# same output, error output and status from an empty working directory and
# from one holding a decoy under the name of each library it needs (and of
# libvelkthread.so.1).
runs_among_decoys() {
    rm -rf "$work/empty" "$work/planted"
    mkdir "$work/empty" "$work/planted"
    for name in $("$readelf" --dynamic --wide "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p') \
        libvelkthread.so.1; do
        cp "$decoy" "$work/planted/$name"
    done
    for where in empty planted; do
        status=0
        (cd "$work/$where" && "$1" >"$work/$where.out" 2>"$work/$where.err") || status=$?
        echo "$status" >"$work/$where.status"
    done
    for part in out err status; do
        if ! diff -u "$work/empty.$part" "$work/planted.$part"; then
            echo "$1 shows another $part among decoys in its working directory" >&2
            return 1
        fi
    done
}

# build_c_consumer: c/consumer.c built through pkg-config on the prefix, and
# its run checked.
build_c_consumer() {
    PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    export PKG_CONFIG_PATH
    named=$(pkg-config --variable=libdir velkthread)
    if ! same_folder "$named" "$prefix/$libdir"; then
        echo "pkg-config names the library folder $named, not $prefix/$libdir" >&2
        exit 1
    fi
    # The program finds the library through the libdir that pkg-config names.
    # shellcheck disable=SC2046,SC2086 # the flags are meant to split
    "${CC:-cc}" -std=c11 -Wall -Wextra -Wpedantic -Werror ${CFLAGS:-} $(pkg-config --cflags velkthread) \
        -o "$work/consumer" "$here/c/consumer.c" ${LDFLAGS:-} \
        $(pkg-config --libs velkthread) -Wl,-rpath,"$(pkg-config --variable=libdir velkthread)"
    expect_run "$here/c/expected.out" "$work/consumer"
}

case $kind in
c)
    install_build
    build_c_consumer
    ;;
library_only)
    run_logged "$work/configure.log" "$cmake" -S "$source_dir" -B "$work/build" -DVELKTHREAD_BUILD_DEMOS=OFF \
        -DVELKTHREAD_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir"
    run_logged "$work/build.log" "$cmake" --build "$work/build"
    run_logged "$work/install.log" "$cmake" --install "$work/build"
    build_c_consumer
    ;;
cxx)
    install_build
    "$cmake" -S "$here/cxx" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" || {
        cat "$work/configure.log"
        exit 1
    }
    "$cmake" --build "$work/build"
    expect_run "$here/cxx/expected.out" "$work/build/consumer"
    ;;
demos)
    install_build
    mv "$prefix" "$work/moved"
    # pkg-config finds the moved prefix from where its file now lies, with
    # --define-prefix or without.
    for define in "" --define-prefix; do
        named=$(PKG_CONFIG_PATH=$work/moved/$libdir/pkgconfig pkg-config $define --variable=libdir velkthread)
        if ! same_folder "$named" "$work/moved/$libdir"; then
            echo "after the move pkg-config $define names $named, not $work/moved/$libdir" >&2
            exit 1
        fi
    done
    mkdir "$work/elsewhere"
    cd "$work/elsewhere"
    unset LD_LIBRARY_PATH
    ok=yes
    for file in "$work/moved/bin/"* "$work/moved/$demodir/"* "$work/moved/$libdir/"*; do
        if [ -L "$file" ] || ! "$readelf" -h "$file" >/dev/null 2>&1; then
            continue  # a link to a file checked anyway, or no ELF file
        fi
        if ! check_run_path "$file"; then
            ok=no
        fi
    done
    for program in "$work/moved/bin/"* "$work/moved/$demodir/"*; do
        if ! runs_among_decoys "$program"; then
            ok=no
        fi
    done
    [ "$ok" = yes ]
    expect_run "$golden/deadlock.out" "$work/moved/$demodir/deadlock"
    expect_run "$golden/yield_loop_2.out" "$work/moved/$demodir/yield_loop" 2
    ;;
subdirectory)
    subproject -DVELKTHREAD_SOURCE_DIR="$source_dir"
    ;;
fetchcontent)
    if ! command -v git >/dev/null; then
        echo "git is not installed, and FetchContent clones with it" >&2
        exit 77
    fi
    # The source as it is now, uncommitted changes included, without its
    # history or build folders, committed into a repository of its own.
    repository=$work/repository
    mkdir "$repository"
    (cd "$source_dir" && tar --exclude=./.git --exclude=./build --exclude='./build-*' -cf - .) |
        tar -xf - -C "$repository"
    git -C "$repository" init -q
    git -C "$repository" add -A
    git -C "$repository" -c user.name=velkthread -c user.email=velkthread@localhost commit -qm "the source under test"
    subproject -DVELKTHREAD_GIT_REPOSITORY="$repository" -DVELKTHREAD_GIT_TAG="$(git -C "$repository" rev-parse HEAD)"
    ;;
*)
    echo "consume.sh: unknown kind $kind" >&2
    exit 2
    ;;
esac
