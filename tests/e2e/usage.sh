#!/bin/bash
# The command line: -h and unknown options print the usage and exit 2 before any
# file is created; so does a stray argument (a path meant for -o).
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"

work="$(qn_e2e_workdir usage)"
cd "$work"
for args in "-h" "-x" "-o" "outdir -o elsewhere"; do
    qn_wine "$exe" $args >out.txt 2>err.txt
    rc=$?
    [ "$rc" = 2 ] || qn_fail "quarrion $args exited $rc, want 2"
    grep -q "^Usage of " err.txt || qn_fail "quarrion $args printed no usage: $(cat err.txt)"
    grep -q "Output directory for dossier and log file" err.txt || qn_fail "usage lacks the -o help"
    [ ! -s out.txt ] || qn_fail "quarrion $args wrote to standard output: $(cat out.txt)"
done
qn_wine "$exe" -x 2>err.txt; head -1 err.txt | grep -qx "flag provided but not defined: -x" \
    || qn_fail "unexpected first line: $(head -1 err.txt)"
left="$(ls | grep -v -e '^out.txt$' -e '^err.txt$' || true)"
[ -z "$left" ] || qn_fail "files created by a bad command line: $left"
echo "ok"
