#!/bin/bash
# Ctrl-C on the real program under Wine (Wine turns SIGINT into CTRL_C_EVENT):
# one interrupt closes the archive normally (status 1, interrupted record, no last line);
# a second one while the collection is blocked cuts it short (status 130, cut record).
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"
pw="$(cat "$root/tests/data/test-archive-password")"
held="WindowsNTFSMetadataFiles"

# A prefix and wineserver of its own: Wine hands a console's Ctrl-C to the other processes
# of the same server, which would hit the tests running beside this one.
qn_wine_new_prefix "$root/build/wine-interrupt.$$" || qn_fail "cannot make a Wine prefix"
cleanup_prefix() {
    [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null
    qn_wine_stop
    rm -rf "$root/build/wine-interrupt.$$"
}
trap cleanup_prefix EXIT

# Starts the program in the background; waits until stdout shows $1.
start_and_wait() {
    local want="$1"
    "$WINELOADER" "$exe" -o 'Z:'"$(echo "$PWD/out" | tr / '\\')" </dev/null >stdout.txt 2>stderr.txt &
    pid=$!
    for _ in $(seq 1 600); do
        grep -q "$want" stdout.txt 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || qn_fail "the program ended before \"$want\": $(tail -3 stderr.txt)"
        sleep 0.1
    done
    kill -9 "$pid"; qn_fail "no \"$want\" within 60 s"
}

finish() {  # waits for the program, at most $1 seconds (90); sets rc
    local limit="${1:-90}"
    for _ in $(seq 1 $(( limit * 10 ))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; qn_fail "the program did not end within $limit s"; }
    wait "$pid"; rc=$?
}

# One interrupt.
work="$(qn_e2e_workdir interrupt_once)"; cd "$work"; mkdir out
export QN_TEST_HOLD_DEFINITION="$held"
start_and_wait "Collecting $held"
kill -INT "$pid"
finish
unset QN_TEST_HOLD_DEFINITION
[ "$rc" = 1 ] || qn_fail "one interrupt: exit status $rc, want 1"
grep -q "^received interrupt: stopping the running command and closing the archive$" stdout.txt \
    || qn_fail "no 'received interrupt' line: $(tail -5 stdout.txt)"
grep -q "^quarrion: " stderr.txt && qn_fail "a last line after a normal close: $(grep '^quarrion: ' stderr.txt)"
zip="$(ls out/*.zip)"
7z x -y -p"$pw" "$zip" -oex >/dev/null 2>&1 || qn_fail "7z cannot extract the interrupted archive"
qn_verify "$zip" > verify.txt || qn_fail "quarrion-verify: $(tail -5 verify.txt)"
grep -q "; incomplete: the collection was interrupted by SIGINT" verify.txt || qn_fail "quarrion-verify: $(tail -1 verify.txt)"
grep -q '"reason": "the collection was interrupted by SIGINT (interrupt): it stopped' ex/summary/incomplete.json \
    || qn_fail "incomplete.json: $(head -5 ex/summary/incomplete.json)"
grep -q '"cut_short": false' ex/summary/incomplete.json || qn_fail "cut_short should be false"
# The log file has every line, the archive's log stops before the close.
grep -q "Collection done" "${zip%.zip}.log" && qn_fail "an interrupted run says Collection done"
head -1 ex/logs/collect.log | grep -q ": quarrion v" || qn_fail "the archive's log does not begin with the version line"

# Two interrupts while the collection is blocked in a call that does not return.
sleep 1  # let Wine finish delivering the first run's console event
work="$(qn_e2e_workdir interrupt_twice)"; cd "$work"; mkdir out
export QN_TEST_BLOCK_DEFINITION="$held"
start_and_wait "Collecting $held"
kill -INT "$pid"
for _ in $(seq 1 100); do grep -q "^received interrupt" stdout.txt && break; sleep 0.1; done
kill -INT "$pid"
# The cut must come within a minute of the second interrupt, however the collection hangs.
finish 60
unset QN_TEST_BLOCK_DEFINITION
[ "$rc" = 130 ] || qn_fail "two interrupts: exit status $rc, want 130; $(tail -3 stderr.txt)"
grep -q "^quarrion: the archive is complete for what was collected: " stderr.txt \
    || qn_fail "no complete-cut last line: $(cat stderr.txt)"
zip="$(ls out/*.zip)"
7z x -y -p"$pw" "$zip" -oex >/dev/null 2>&1 || qn_fail "7z cannot extract the cut archive"
qn_verify "$zip" > verify.txt || qn_fail "quarrion-verify on the cut archive: $(tail -5 verify.txt)"
grep -q '"cut_short": true' ex/summary/incomplete.json || qn_fail "cut record: $(head -5 ex/summary/incomplete.json)"
grep -q '"cut_after": "received interrupt again"' ex/summary/incomplete.json || qn_fail "cut_after"
[ -f ex/summary/sizes.json ] || qn_fail "the cut wrote no size summary"
echo ok
