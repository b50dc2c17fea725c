#!/usr/bin/env bash
# The bash completion of vm3d, driven the way readline drives it: a command
# line up to the cursor in, the offered words out. It must offer every
# command and option that the tool's own help lists.
#   completion_test.sh COMPLETION_FILE VM3D
set -u
source "$1"
vm3d=$(realpath "$2")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" && mkdir rec && touch rec/a.pgm coded.pgm out.png notes.txt rx73.cal.json

failures=0
expect() {  # expect LINE WORDS...: the offered words, in any order
    local line=$1
    shift
    COMP_LINE=$line
    COMP_POINT=${#line}
    _vm3d
    local got want
    got=$(printf '[%s]\n' "${COMPREPLY[@]}" | sort | tr -d '\n')
    want=$(printf '[%s]\n' "$@" | sort | tr -d '\n')
    ((${#COMPREPLY[@]} == 0)) && got=""
    (($# == 0)) && want=""
    if [[ "$got" != "$want" ]]; then
        echo "'$line': offered $got, expected $want"
        failures=$((failures + 1))
    fi
}

expect "vm3d " "info " "get " "set " "scan " "calibrate " "cloud " "record " "zerlin " "view " "help " "--help " "--version "
expect "vm3d sc" "scan "
expect "vm3d help re" "record "
expect "vm3d record --" "--frames " "--timeout " "--help "
expect "vm3d scan --pe" "--peak "
expect "vm3d scan --peak " "0 " "1 "
expect "vm3d zerlin in.pgm out.png --threads 1" "1 "
expect "vm3d scan " "file:" "sim:" "gige:"
expect "vm3d scan --frames 5 f" "file:"
# Readline replaces the text after the last ':', so replies start there.
expect "vm3d info file:r" "rec/"
expect "vm3d info file:rec/" "rec/a.pgm:"
expect "vm3d scan sim:CameraName=RX"
expect "vm3d scan --out " "rec/"
expect "vm3d view --calibration " "rec/" "rx73.cal.json "
expect "vm3d zerlin " "rec/" "coded.pgm "
expect "vm3d zerlin coded.pgm " "rec/" "coded.pgm " "out.png "
expect "vm3d record sim:x --frames 3 " "rec/" "coded.pgm "
expect "vm3d record sim:x --frames=3 " "rec/" "coded.pgm "
expect "vm3d scan --calibration " "rec/" "rx73.cal.json "
expect "vm3d calibrate --target " "sawtooth:"
expect "vm3d calibrate --out " "rec/" "rx73.cal.json "
expect "vm3d calibrate --report " "rec/"
expect "vm3d calibrate s" "sim:"
expect "vm3d calibrate --target sawtooth:8,4 --camera f" "file:"
expect "vm3d cloud " "rec/" "out.png "
expect "vm3d cloud out.png --calibration r" "rec/" "rx73.cal.json "

# Every command the tool lists, and every option of its synopsis.
offered() {  # offered LINE WORD: WORD is among the words offered for LINE
    COMP_LINE=$1
    COMP_POINT=${#1}
    _vm3d
    [[ " ${COMPREPLY[*]} " == *" $2 "* ]]
}
for command in $("$vm3d" --help | sed -n 's/^  \([a-z][a-z0-9-]*\)  .*/\1/p'); do
    offered "vm3d " "$command" || { echo "command '$command' not offered"; failures=$((failures + 1)); }
    for option in $("$vm3d" "$command" --help | sed '/^$/q' | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
        offered "vm3d $command --" "$option" ||
            { echo "option '$option' of '$command' not offered"; failures=$((failures + 1)); }
    done
done

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
