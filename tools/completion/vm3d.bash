# bash completion of vm3d: commands, each command's options and their
# values, camera-name prefixes (file:, sim:, gige:) and files. Plain bash, so
# it works with or without the bash-completion package. A new command needs
# an entry in _vm3d_options and, for its arguments, in _vm3d.

_vm3d_commands="info get set scan calibrate cloud record zerlin view help"

_vm3d_options() {
    case $1 in
        scan) echo "--frames --out --peak --scale-x --scale-y --scale-z --timeout --ply --calibration --grid --help" ;;
        calibrate) echo "--target --pose --heights --out --window-x --camera --frames --timeout --report --help" ;;
        cloud) echo "--calibration --y-pitch --grid --out --help" ;;
        record) echo "--frames --timeout --help" ;;
        zerlin) echo "--color --colour --threads --help" ;;
        view) echo "--listen --out --rate --calibration --help" ;;
        info | get | set) echo "--help" ;;
    esac
}

# Options whose value is the next word.
_vm3d_takes_value() {
    case $1 in
        --frames | --out | --peak | --scale-x | --scale-y | --scale-z | --timeout | --threads | --ply | --listen | --rate | --calibration) return 0 ;;
        --grid | --target | --pose | --heights | --window-x | --camera | --report | --y-pitch) return 0 ;;
    esac
    return 1
}

# Files starting with $1 that match one of the glob patterns after it (any
# file without patterns), and folders to walk into.
_vm3d_files() {
    local cur=$1 f p
    shift
    local IFS=$'\n'
    for f in $(compgen -d -- "$cur"); do COMPREPLY+=("$f/"); done
    for f in $(compgen -f -- "$cur"); do
        [[ -d $f ]] && continue
        if (($# == 0)); then
            COMPREPLY+=("$f")
            continue
        fi
        for p in "$@"; do
            # shellcheck disable=SC2053
            if [[ $f == $p ]]; then
                COMPREPLY+=("$f")
                break
            fi
        done
    done
}

_vm3d_camera() {
    local cur=$1
    if [[ $cur == file:* ]]; then
        local before=${#COMPREPLY[@]} i
        _vm3d_files "${cur#file:}" "*.pgm"
        # A recording goes on with ":WIDTHxHEIGHT".
        for ((i = before; i < ${#COMPREPLY[@]}; ++i)); do
            [[ ${COMPREPLY[i]} == */ ]] || COMPREPLY[i]+=":"
            COMPREPLY[i]="file:${COMPREPLY[i]}"
        done
    elif [[ $cur != *:* ]]; then
        local p
        for p in file: sim: gige:; do [[ $p == "$cur"* ]] && COMPREPLY+=("$p"); done
    fi
}

_vm3d() {
    # Whole words up to the cursor: readline splits at ':' and '=', which
    # camera names and options contain.
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -r -a words <<<"$line"
    [[ $line == *[[:space:]] ]] && words+=("")
    local cword=$((${#words[@]} - 1)) cur=${words[-1]} prev=${words[-2]:-}
    COMPREPLY=()
    compopt -o nospace 2>/dev/null

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$_vm3d_commands --help --version" -- "$cur"))
    elif [[ ${words[1]} == help ]]; then
        ((cword == 2)) && COMPREPLY=($(compgen -W "$_vm3d_commands" -- "$cur"))
    elif _vm3d_takes_value "$prev"; then
        case $prev in
            --out)
                if [[ ${words[1]} == calibrate ]]; then
                    _vm3d_files "$cur" "*.json"
                else
                    local IFS=$'\n' d
                    for d in $(compgen -d -- "$cur"); do COMPREPLY+=("$d/"); done
                fi ;;
            --report)
                local IFS=$'\n' d
                for d in $(compgen -d -- "$cur"); do COMPREPLY+=("$d/"); done ;;
            --calibration) _vm3d_files "$cur" "*.json" ;;
            --target) COMPREPLY=($(compgen -W "sawtooth:" -- "$cur")) ;;
            --camera) _vm3d_camera "$cur" ;;
            --peak) COMPREPLY=($(compgen -W "0 1" -- "$cur")) ;;
            --ply) COMPREPLY=($(compgen -W "binary ascii" -- "$cur")) ;;
            --threads) COMPREPLY=($(compgen -W "0 1 2 3 4" -- "$cur")) ;;
        esac
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_vm3d_options "${words[1]}")" -- "$cur"))
    else
        # Which positional argument the cursor is on.
        local i n=0
        for ((i = 2; i < cword; ++i)); do
            if [[ ${words[i]} == -* ]]; then
                [[ ${words[i]} != *=* ]] && _vm3d_takes_value "${words[i]}" && ((++i))
            else
                ((++n))
            fi
        done
        case ${words[1]} in
            zerlin) if ((n == 0)); then _vm3d_files "$cur" "*.pgm"; else _vm3d_files "$cur" "*.pgm" "*.png"; fi ;;
            record) if ((n == 0)); then _vm3d_camera "$cur"; else _vm3d_files "$cur" "*.pgm"; fi ;;
            info | get | set | scan | view | calibrate) ((n == 0)) && _vm3d_camera "$cur" ;;
            cloud) ((n == 0)) && _vm3d_files "$cur" "*.png" ;;
        esac
    fi

    # Words end in a space unless they go on (folders, camera prefixes).
    for ((i = 0; i < ${#COMPREPLY[@]}; ++i)); do
        [[ ${COMPREPLY[i]} == */ || ${COMPREPLY[i]} == *: ]] || COMPREPLY[i]+=" "
    done
    # Readline replaces only the text after the last ':' or '='.
    if [[ $cur == *[:=]* ]]; then
        local cut=${cur%"${cur##*[:=]}"}
        for ((i = 0; i < ${#COMPREPLY[@]}; ++i)); do COMPREPLY[i]=${COMPREPLY[i]#"$cut"}; done
    fi
}

complete -F _vm3d vm3d
