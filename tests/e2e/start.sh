#!/bin/bash
# A normal start under Wine: the version line first, then the start line; the log and
# the archive land in the -o directory under the run's name.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"

work="$(qn_e2e_workdir start)"
cd "$work"
mkdir out
qn_wine "$exe" -o 'Z:'"$(echo "$work/out" | tr / '\\')" >stdout.txt 2>stderr.txt
rc=$?
# Wine itself may print notes of its own (disk statistics); our lines are the ones
# that start with the program's words.
ours="$(grep -v '^NOTE: ' stdout.txt)"
line1="$(echo "$ours" | sed -n 1p)"
line2="$(echo "$ours" | sed -n 2p)"
[[ "$line1" == "quarrion v"*" (commit "*", edition xp, windows/amd64, gcc "*")" ]] || qn_fail "first line: $line1"
[ "$line2" = "Start to collect forensic artifacts. This might take a while." ] || qn_fail "second line: $line2"
log="$(ls out/*.log 2>/dev/null | head -1)"
[ -n "$log" ] || qn_fail "no log in out/: $(ls out)"
name="$(basename "$log" .log)"
[[ "$name" =~ ^[A-Za-z0-9._-]+_[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}$ ]] || qn_fail "run name: $name"
[ -f "out/$name.zip" ] || qn_fail "no archive beside the log"
# Every log line: date, time, source position, message.
bad="$(grep -Ev '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [a-z_]+\.cpp:[0-9]+: ' "$log" | head -3)"
[ -z "$bad" ] || qn_fail "malformed log lines: $bad"
head -1 "$log" | grep -q ": $line1\$" || qn_fail "the log does not begin with the version line"
# The archive opens with the test password and holds the run's first records.
pw="$(cat "$root/tests/data/test-archive-password")"
7z t -p"$pw" "out/$name.zip" >7z-test.txt 2>&1 || qn_fail "7z cannot test the archive: $(tail -5 7z-test.txt)"
7z x -y -p"$pw" "out/$name.zip" -oextracted >/dev/null 2>&1 || qn_fail "7z cannot extract the archive"
for e in artifacts/_config/definitions.json artifacts/_config/artifacts.json \
         summary/collector_environment.txt summary/collector_version.txt logs/collect.log; do
    [ -f "extracted/$e" ] || qn_fail "the archive lacks $e"
done
[ "$(cat extracted/artifacts/_config/artifacts.json)" = '["DefaultCollection1"]' ] || qn_fail "artifacts record"
head -1 extracted/logs/collect.log | grep -q ": $line1\$" || qn_fail "the archive's log does not begin with the version line"
grep -q '^product: quarrion$' extracted/summary/collector_version.txt || qn_fail "version record"
echo "ok (exit status $rc)"
