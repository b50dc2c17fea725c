#!/usr/bin/env bash
# vm3d(1) renders without a single warning, and it documents every command
# the tool lists, with every option of the command's synopsis.
# Its header names the kit's version.
#   manpage_test.sh VM3D MANPAGE VERSION
set -u
vm3d=$1
page=$2
version=$3
failures=0
fail() { echo "$*"; failures=$((failures + 1)); }

grep -q "^\.TH VM3D 1 [0-9-]* \"vm3dkit $version\"" "$page" || fail "the .TH line does not say vm3dkit $version"

warnings=$(groff -ww -z -man "$page" 2>&1)
[[ -z "$warnings" ]] || fail "groff warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || fail "man warns: $warnings"
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)

# The commands are the indented words of the usage's command list.
commands=$("$vm3d" --help | sed -n 's/^  \([a-z][a-z0-9-]*\)  .*/\1/p')
[[ -n "$commands" ]] || fail "no commands in 'vm3d --help'"
for command in $commands; do
    grep -q "^\.SS \"$command\b" "$page" || fail "no section for command '$command'"
    grep -q "^ *vm3d $command\b" <<<"$text" || fail "command '$command' missing from the synopsis"
    # The command's own section, from its .SS to the next, with \- as -.
    section=$(awk -v c="$command" '/^\.S[SH] /{inside = index($0, ".SS \"" c) == 1} inside' "$page" |
              sed 's/\\-/-/g')
    for option in $("$vm3d" "$command" --help | sed '/^$/q' | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
        grep -q -- "$option\b" <<<"$section" || fail "option '$option' of '$command' is not in its section"
    done
done
for option in --version --help; do
    grep -q -- "$option" <<<"$text" || fail "option '$option' is not described"
done

if ((failures)); then
    echo "$failures problem(s) with $page"
    exit 1
fi
echo "$page: renders cleanly, documents $(wc -w <<<"$commands") commands"
