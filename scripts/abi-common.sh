# shellcheck shell=bash
# Shared by scripts/abi-check and scripts/abi-update (sourced, not run).
# The ABI of a library is what abidw reads from its debug information:
# exported functions and variables and the types they reach, as far as the
# public headers (include/) define them; internals are left out.

abi_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
abi_libraries=(acquire vlmpeakfinder vm3dcam vmZerlin vm3dcal)
abi_suppressions=$abi_root/abi/suppressions

# abi_build_folder PRESET / abi_word_size PRESET
abi_build_folder() {
    case $1 in
        default) echo "$abi_root/build" ;;
        i386) echo "$abi_root/build-i386" ;;
        *) echo "no ABI baselines for preset '$1' (default or i386)" >&2; return 2 ;;
    esac
}
abi_word_size() {
    case $1 in
        default) echo x86_64 ;;
        i386) echo i386 ;;
    esac
}

# Builds the preset's libraries (with debug information: both presets are
# RelWithDebInfo) if needed.
abi_build() {
    local preset=$1 build
    build=$(abi_build_folder "$preset")
    "$abi_root/scripts/setup" "$preset" >/dev/null
    [[ -f "$build/CMakeCache.txt" ]] || cmake --preset "$preset" >/dev/null
    local targets=() name
    for name in "${abi_libraries[@]}"; do
        targets+=("$(abi_target "$build" "$name")")
    done
    cmake --build "$build" -j "${VM_JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null
}

# abi_target BUILD NAME: the target of the library as shipped. A library whose
# build-tree copy carries test support has its shipped build in <name>_shipped.
abi_target() {
    if ninja -C "$1" -t query "${2}_shipped" >/dev/null 2>&1; then
        echo "${2}_shipped"
    else
        echo "$2"
    fi
}

# abi_library BUILD NAME: the library file that programs load (libX.so.N), as
# shipped (lib/shipped/ holds the shipped build of a library with test support).
abi_library() {
    local dir=$1/lib
    [[ -e "$dir/shipped/lib$2.so" ]] && dir=$dir/shipped
    local lib=$dir/lib$2.so
    [[ -e "$lib" ]] || { echo "no $lib: build first" >&2; return 2; }
    local soname
    soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    echo "$dir/$soname"
}

abi_has_debug_info() {
    local sections
    sections=$(readelf -S "$1") || return 2
    grep -q '\.debug_info' <<<"$sections" ||
        { echo "$1 has no debug information: build it with -g (RelWithDebInfo)" >&2; return 2; }
}

# abi_dump LIBRARY HEADERS OUT
abi_dump() {
    abi_has_debug_info "$1" || return 2
    abidw --exported-interfaces-only --headers-dir "$2" --drop-private-types \
        --suppressions "$abi_suppressions" \
        --no-show-locs --short-locs --no-corpus-path --no-comp-dir-path --no-elf-needed --type-id-style hash \
        --out-file "$3" "$1"
}

# abi_compare OLD NEW [HEADERS]: OLD a baseline, NEW a library (then HEADERS
# are its public headers) or another baseline. Prints abidiff's report and
# returns 0 when the ABIs are the same, 10 when NEW only adds to OLD, 11 for
# any other change (a break, or a change that might be one), 12 when the
# version nodes break their rule (abi_node_check), 2 when the comparison
# failed.
abi_compare() {
    local old=$1 new=$2 headers=${3:-} report rc=0 dump="" nodes=0
    # A library is compared in the form of its baseline: the same reading
    # (abi_dump), so both sides leave out the same internals.
    if [[ -n "$headers" ]]; then
        dump=$(mktemp)
        abi_dump "$new" "$headers" "$dump" || { rm -f "$dump"; return 2; }
        new=$dump
    fi
    report=$(abidiff --suppressions "$abi_suppressions" "$old" "$new" 2>&1) || rc=$?
    abi_node_check "$old" "$new" || nodes=$?
    [[ -n "$dump" ]] && rm -f "$dump"
    [[ -n "$report" && $rc -ne 0 ]] && echo "$report"
    ((rc & 3)) && return 2
    ((rc & 8)) && return 11
    ((nodes)) && return 12
    ((rc == 0)) && return 0
    # abidiff marks additions and sub-type changes alike: an addition is a
    # report whose every summary counts no removal and no change.
    local line others=0
    while IFS= read -r line; do
        if [[ "$line" =~ changes\ summary:\ ([0-9]+)\ Removed[^,]*,\ ([0-9]+)\ Changed[^,]*,\ ([0-9]+)\ Added ]]; then
            ((BASH_REMATCH[1] + BASH_REMATCH[2] == 0)) || others=1
        fi
    done <<<"$report"
    grep -q "changes summary:" <<<"$report" || others=1
    ((others)) && return 11
    return 10
}

# abi_soname BASELINE: the SONAME a baseline records.
abi_soname() {
    sed -n "s/.*<abi-corpus .*soname='\([^']*\)'.*/\1/p" "$1" | head -1
}

# ---- version nodes ----------------------------------------------------------
# A node is released once packaging/changelog holds a released entry (any
# distribution but UNRELEASED) of its version: VM3DCAM_1.0 with 1.0.0-1.
# A released node never changes; functions added later go into a node of
# their own (VM3DCAM_1.1), whose version the kit's version must have reached.
# VM_ABI_RELEASED and VM_ABI_VERSION stand in for the changelog and the
# project version (tests).

# abi_released: MAJOR.MINOR of the latest released version, 0.0 for none.
abi_released() {
    if [[ -n "${VM_ABI_RELEASED:-}" ]]; then
        echo "$VM_ABI_RELEASED"
        return
    fi
    local version
    version=$(sed -n 's/^[a-z0-9.+-]* (\([^)]*\)) \([^;]*\);.*/\1 \2/p' "$abi_root/packaging/changelog" |
        awk '$2 != "UNRELEASED" { print $1; exit }')
    [[ -n "$version" ]] || { echo 0.0; return; }
    version=${version%-*}
    echo "${version%.*}"
}

# abi_kit_version: MAJOR.MINOR of the kit's version (project(VERSION)).
abi_kit_version() {
    local version=${VM_ABI_VERSION:-$(sed -n 's/^project(vm3dkit VERSION \([0-9.]*\).*/\1/p' "$abi_root/CMakeLists.txt")}
    echo "${version%.*}"
}

# abi_version_le A B: MAJOR.MINOR A is at most B.
abi_version_le() {
    local a=$1 b=$2
    ((${a%.*} < ${b%.*} || (${a%.*} == ${b%.*} && ${a#*.} <= ${b#*.})))
}

# abi_symbols BASELINE: "name node" for every exported symbol.
abi_symbols() {
    sed -n "s/.*<elf-symbol name='\([^']*\)'\( version='\([^']*\)'\)\{0,1\}.*/\1 \3/p" "$1" | sort -u
}

# abi_node_check OLD NEW: OLD a baseline, NEW a baseline or a library's dump.
# Prints what breaks the rule and returns 12, or returns 0: no symbol moved
# to another node, no released node grew, no node is newer than the kit.
abi_node_check() {
    local released kit name node old_node version failures=0
    released=$(abi_released)
    kit=$(abi_kit_version)
    declare -A before=()
    while read -r name node; do before[$name]=$node; done < <(abi_symbols "$1")
    while read -r name node; do
        if [[ -n "${before[$name]+set}" ]]; then
            old_node=${before[$name]}
            if [[ "$old_node" != "$node" ]]; then
                echo "$name moved from ${old_node:-no node} to ${node:-no node}"
                failures=$((failures + 1))
            fi
            continue
        fi
        version=""
        [[ "$node" =~ _([0-9]+\.[0-9]+)$ ]] && version=${BASH_REMATCH[1]}
        if [[ -z "$node" ]]; then
            echo "$name carries no version node"
        elif [[ -z "$version" ]] || abi_version_le "$version" "$released"; then
            echo "$name added to $node, released with $released: new functions go into a node of their own"
        elif ! abi_version_le "$version" "$kit"; then
            echo "$name is in $node, newer than the kit's version $kit: raise project(VERSION)"
        else
            continue
        fi
        failures=$((failures + 1))
    done < <(abi_symbols "$2")
    ((failures == 0)) || return 12
}

# abi_package_check PACKAGE LIBRARY...: the runtime package holds every
# library, so it is named after their one SONAME major (libvm3dcam.so.1:
# lib...1). Prints what disagrees and returns 13, or returns 0.
abi_package_check() {
    local package=$1 lib soname major="" failures=0
    shift
    for lib in "$@"; do
        soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
        if [[ ! "$soname" =~ \.so\.([0-9]+)$ ]]; then
            echo "$(basename "$lib"): SONAME '$soname' carries no major number"
            failures=$((failures + 1))
        elif [[ -z "$major" ]]; then
            major=${BASH_REMATCH[1]}
        elif [[ "${BASH_REMATCH[1]}" != "$major" ]]; then
            echo "$soname: major ${BASH_REMATCH[1]}, the other libraries $major: one package cannot hold both"
            failures=$((failures + 1))
        fi
    done
    if [[ -n "$major" && ! "$package" =~ [^0-9]${major}$ ]]; then
        echo "package $package holds libraries of SONAME major $major: name it after it (...$major)"
        failures=$((failures + 1))
    fi
    ((failures == 0)) || return 13
}
