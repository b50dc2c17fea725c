#!/usr/bin/env bash
# The ABI check fires: a scratch library is built as a baseline and then
# changed in the ways that break programs built against it, in a way that
# only adds, and in its internals; the check must report exactly the
# breaks and the addition that comes without a new baseline.
#   abi_check_test.sh SOURCE_DIR [C compiler and flags...]
set -u
src=$1
shift
cc=("$@")
((${#cc[@]})) || cc=(cc)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/include"

cat >"$dir/include/scratch.h" <<'H'
typedef struct scratch_record {
    int a;
    int b;
#ifdef GROWN
    int c;
#endif
} scratch_record;
typedef struct scratch_object* scratch_handle;
int scratch_read(scratch_record* record);
#ifndef REMOVED
int scratch_open(scratch_handle* handle);
#endif
#ifdef ADDED
int scratch_close(scratch_handle handle);
#endif
H
cat >"$dir/scratch.c" <<'C'
#include "scratch.h"
struct scratch_object {
    int x;
#ifdef INTERNAL
    int y;
#endif
};
int scratch_read(scratch_record* record) { return record->a; }
#ifndef REMOVED
int scratch_open(scratch_handle* handle) { return (*handle)->x; }
#endif
#ifdef ADDED
int scratch_close(scratch_handle handle) { return handle->x; }
#endif
C
echo 'SCRATCH_1.0 { global: scratch_*; local: *; };' >"$dir/scratch.map"

build() {  # build NAME [DEFINE]
    "${cc[@]}" -g -O2 -shared -fPIC ${2:+-D$2} -I"$dir/include" -Wl,--version-script="$dir/scratch.map" \
        -Wl,-soname,libscratch.so.1 "$dir/scratch.c" -o "$dir/$1.so" || exit 1
}
build baseline
build grown GROWN
build removed REMOVED
build added ADDED
build internal INTERNAL
"$src/scripts/abi-update" --dump "$dir/baseline.so" "$dir/include" "$dir/baseline.abi" || exit 1
"$src/scripts/abi-update" --dump "$dir/added.so" "$dir/include" "$dir/added.abi" || exit 1

failures=0
expect() {  # expect STATUS BASELINE LIBRARY WHAT
    local out rc=0
    out=$("$src/scripts/abi-check" --compare "$dir/$2.abi" "$dir/$3.so" "$dir/include" 2>&1) || rc=$?
    if ((rc != $1)); then
        echo "$4: status $rc, expected $1"
        echo "$out"
        failures=$((failures + 1))
    fi
}
expect 0 baseline baseline "the same library"
expect 11 baseline grown "a public struct grown"
expect 11 baseline removed "a function removed"
expect 10 baseline added "a function added, baseline not updated"
expect 0 added added "a function added with its baseline"
expect 0 baseline internal "an internal struct grown"

if ((failures)); then
    echo "$failures ABI case(s) wrong"
    exit 1
fi
echo "the ABI check reports breaks and unrecorded additions, and only those"
