#!/usr/bin/env bash
# The ABI check fires: a scratch library is built as a baseline and then
# changed in the ways that break programs built against it, in ways that
# only add, and in its internals; its version nodes are changed against
# their rule; its SONAME is changed against the runtime package's name. The
# check must report exactly the breaks, the addition that comes without a
# new baseline, and every breach of the rules.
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
#ifdef FLUSHED
int scratch_flush(scratch_handle handle);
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
#ifdef FLUSHED
int scratch_flush(scratch_handle handle) { return handle->x + 1; }
#endif
C
# Version scripts: the released node 1.0 and what later versions add.
map() {  # map NAME "1.0 symbols" ["1.1 symbols"]
    {
        printf 'SCRATCH_1.0 { global: %s local: *; };\n' "$2"
        [[ -z "${3:-}" ]] || printf 'SCRATCH_1.1 { global: %s } SCRATCH_1.0;\n' "$3"
    } >"$dir/$1.map"
}
map released "scratch_read; scratch_open;"
map grown_in_released "scratch_read; scratch_open; scratch_close;"
map new_node "scratch_read; scratch_open;" "scratch_close;"
map new_node_grown "scratch_read; scratch_open;" "scratch_close; scratch_flush;"
map moved "scratch_read;" "scratch_open;"

build() {  # build NAME MAP SONAME [DEFINE...]
    local name=$1 map=$2 soname=$3 defines=()
    shift 3
    for define in "$@"; do defines+=("-D$define"); done
    "${cc[@]}" -g -O2 -shared -fPIC "${defines[@]}" -I"$dir/include" \
        -Wl,--version-script="$dir/$map.map" -Wl,-soname,"$soname" "$dir/scratch.c" \
        -o "$dir/$name.so" || exit 1
}
build baseline released libscratch.so.1
build grown released libscratch.so.1 GROWN
build removed released libscratch.so.1 REMOVED
build internal released libscratch.so.1 INTERNAL
build added new_node libscratch.so.1 ADDED
build added_grown new_node_grown libscratch.so.1 ADDED FLUSHED
build added_to_released grown_in_released libscratch.so.1 ADDED
build moved moved libscratch.so.1
build soname2 released libscratch.so.2
for name in baseline added added_grown added_to_released; do
    "$src/scripts/abi-update" --dump "$dir/$name.so" "$dir/include" "$dir/$name.abi" || exit 1
done

# Node 1.0 is released; the kit is at 1.1.0, so node 1.1 may still grow.
export VM_ABI_RELEASED=1.0 VM_ABI_VERSION=1.1.0
failures=0
expect() {  # expect STATUS WHAT scripts/abi-check ARGUMENTS...
    local want=$1 what=$2 rc=0
    shift 2
    out=$("$src/scripts/abi-check" "$@" 2>&1) || rc=$?
    if ((rc != want)); then
        echo "$what: status $rc, expected $want"
        echo "$out"
        failures=$((failures + 1))
    fi
}
says() {  # says TEXT WHAT: the last check's report holds TEXT
    if ! grep -qF -- "$1" <<<"$out"; then
        echo "$2: the report does not say \"$1\""
        echo "$out"
        failures=$((failures + 1))
    fi
}
compare() {  # compare STATUS BASELINE LIBRARY WHAT
    expect "$1" "$4" --compare "$dir/$2.abi" "$dir/$3.so" "$dir/include"
}
compare 0 baseline baseline "the same library"
compare 11 baseline grown "a public struct grown"
compare 11 baseline removed "a function removed"
compare 10 baseline added "a function added in a new node, baseline not updated"
compare 0 added added "a function added in a new node with its baseline"
compare 0 baseline internal "an internal struct grown"
compare 12 baseline added_to_released "a function added to the released node"
says "scratch_close added to SCRATCH_1.0, released with 1.0" "a function added to the released node"
# A moved symbol is a removal of its old version as well; the check says so.
compare 11 baseline moved "a function moved to another node"
says "scratch_open moved from SCRATCH_1.0 to SCRATCH_1.1" "a function moved to another node"

# A baseline that changed since the previous commit.
changed() {  # changed STATUS OLD NEW WHAT
    expect "$1" "$4" --baselines "$dir/$2.abi" "$dir/$3.abi"
}
changed 0 baseline added "the baseline grew by a new node"
changed 0 added added_grown "the unreleased node grew"
changed 12 baseline added_to_released "the baseline grew in the released node"
VM_ABI_RELEASED=1.1 changed 12 added added_grown "node 1.1 grew once 1.1 was released"
VM_ABI_VERSION=1.0.0 changed 12 baseline added "a node newer than the kit's version"

# The runtime package is named after the libraries' one SONAME major.
package() {  # package STATUS NAME WHAT LIBRARY...
    local want=$1 name=$2 what=$3 libs=()
    shift 3
    for lib in "$@"; do libs+=("$dir/$lib.so"); done
    expect "$want" "$what" --package "$name" "${libs[@]}"
}
package 0 libscratch1 "the package follows the SONAME" baseline added
package 13 libscratch1 "one library's SONAME changed, the package name did not" baseline soname2
package 13 libscratch1 "every SONAME changed, the package name did not" soname2
package 0 libscratch2 "the package name followed the SONAME" soname2

if ((failures)); then
    echo "$failures ABI case(s) wrong"
    exit 1
fi
echo "the ABI check reports breaks, unrecorded additions and breaches of the node and package rules, and only those"
