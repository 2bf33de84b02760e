#!/bin/bash
# Ctrl-C (SIGINT to the Wine process) at QN_SWEEP_POINTS moments (3 by default; 20 by hand)
# spread over the whole default collection on a staged machine: the middles of equal slices
# of a complete run's collection time, each taken as an offset after the start of the
# definition the complete run was collecting then (qn_moment), so that a slower or faster run
# is hit at the same place. At each moment: status 1, the "received interrupt" line and no
# last line; the archive closes, quarrion-verify finds no problem in it and 7-Zip tests it;
# summary/incomplete.json is the interrupted record; the definition it names is not before
# the one the console showed when the signal was sent; every definition before it has the
# complete run's entries, and nothing comes from more than one definition after it (the
# collection may have just begun the next one when the signal was noted). A signal that lands
# while the program holds the C library's malloc lock (inside malloc, or forking a command's
# process) deadlocks Wine's own SIGINT handling (qn_wine_signal_deadlock): that moment is tried
# again, up to three times, and the point line says so.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"
source "$root/tests/e2e/lib_stage.sh"
points="${QN_SWEEP_POINTS:-3}"

work="$(qn_e2e_workdir sweep_interrupt)"
cd "$work" || qn_fail "cd $work"
# A prefix and wineserver of its own: Wine hands a console's Ctrl-C to the other processes
# of the same server.
qn_pid=""
cleanup() {
    [ -n "$qn_pid" ] && kill -9 "$qn_pid" 2>/dev/null
    qn_stage_cleanup
}
trap cleanup EXIT
qn_stage_machine "$root/build/wine-sweep-int.$$" "$work" || qn_fail "cannot stage a Wine prefix"
qn_reference_run
n="$qn_whole_n"

fails=0
for i in $(seq 1 "$points"); do
    read -r j delay name _ <<<"$(qn_moment "$i" "$points")"
    p="p$i"
    deadlocks=0
    for _ in 1 2 3; do
        sleep 1  # let Wine finish delivering the last run's console event
        rm -rf "${p:?}" "$p".*
        qn_run_start "$p" "$work/$p"
        qn_run_wait_line "$p" "^Collecting .* ($j/[0-9]*)\$" || break
        sleep "$delay"
        cp "$p.out" "$p.at-signal"
        kill -INT "$qn_pid"
        qn_wine_signal_deadlock "$p" || break
        # Wine's fault, not the program's: try the same moment again.
        deadlocks=$((deadlocks + 1))
        kill -9 "$qn_pid"
        "$WINESERVER" -k >/dev/null 2>&1
        qn_run_finish "$p"
    done
    problems=()
    if [ "$deadlocks" = 3 ]; then
        echo "moment $i: no \"received\" line within 20 s of the signal, three times (qn_wine_signal_deadlock): FAILED"
        fails=$((fails + 1)); continue
    fi
    qn_run_finish "$p"
    if [ ! -f "$p.at-signal" ]; then
        echo "moment $i: exit $qn_rc before definition $j: FAILED"; tail -3 "$p.err" | sed 's/^/    /'
        fails=$((fails + 1)); continue
    fi
    rc="$qn_rc"
    case "$rc" in hung*) problems+=("no end after the signal; the log ends: $(tail -1 "$p"/*.log | cut -c1-160)") ;; esac
    seen="$(sed -n 's/^Collecting .* (\([0-9]*\)\/[0-9]*)$/\1/p' "$p.at-signal" | tail -1)"
    zip="$(ls "$p"/*.zip 2>/dev/null | head -1)"
    entries=0; verdict="-"; k=""
    if [ -z "$zip" ]; then
        problems+=("no archive")
    else
        qn_names "$zip" | qn_norm_names > "$p.names"
        entries=$(wc -l < "$p.names")
        verdict="$(qn_verify_ok "$zip" 2>"$p.verify")" || problems+=("quarrion-verify: $verdict $(head -3 "$p.verify")")
        verdict="$(qn_short "$verdict")"
        why="$(qn_7z_test "$zip")" || problems+=("7-Zip: $why")
    fi
    grep -q "^quarrion: " "$p.err" && problems+=("a last line: $(grep '^quarrion: ' "$p.err" | tail -1)")
    if [ "$rc" = 0 ] && grep -q "^Collected [0-9]* bytes" "$p.at-signal"; then
        # The signal came after the collection had ended: a complete archive is right.
        [ -n "$zip" ] && { qn_compare_runs whole.names "$p.names" whole.out "$((n + 1))" >/dev/null 2>"$p.compare" ||
            problems+=("$(head -3 "$p.compare")"); }
        verdict="$verdict; the signal came after the collection"
    elif [ -n "$zip" ]; then
        [ "$rc" = 1 ] || problems+=("exit status $rc, want 1: $(tail -2 "$p.err")")
        grep -q "^received interrupt: stopping the running command and closing the archive$" "$p.out" ||
            problems+=("no 'received interrupt' line")
        if ! grep -qx "summary/incomplete.json" "$p.names"; then
            problems+=("no summary/incomplete.json")
        else
            reason="$(qn_incomplete_field "$zip" reason)"
            case "$reason" in
                "the collection was interrupted by SIGINT (interrupt): it stopped at the next path, command or artifact and closed the archive normally"*) ;;
                *) problems+=("incomplete.json reason: $reason") ;;
            esac
            [ "$(qn_incomplete_field "$zip" cut_short)" = False ] || problems+=("cut_short is not false")
            [ "$(qn_incomplete_field "$zip" stop)" = "SIGINT (interrupt)" ] || problems+=("stop: $(qn_incomplete_field "$zip" stop)")
            k="$(qn_incomplete_index "$zip")"
            [ -n "$k" ] && [ "$k" -ge "${seen:-0}" ] ||
                problems+=("the record names definition ${k:-none}, the console had shown ${seen:-none} before the signal")
        fi
        at="$(qn_compare_runs whole.names "$p.names" whole.out "$k" 1 2>"$p.compare")" ||
            problems+=("$(head -3 "$p.compare")")
        verdict="$verdict; interrupted in definition ${k:-?}, last with entries ${at% *}"
    fi
    line="moment $i: ${delay}s after $name ($j/$n) began, showing ${seen:-?} at the signal: exit $rc, $entries entries, $verdict"
    [ "$deadlocks" = 0 ] || line="$line (after $deadlocks Wine deadlock(s) on the signal, tried again)"
    if [ ${#problems[@]} = 0 ]; then
        echo "$line: ok"
    else
        fails=$((fails + 1))
        echo "$line: FAILED"
        printf '%s\n' "${problems[@]}" | sed 's/^/    /'
    fi
done
[ "$fails" = 0 ] || qn_fail "$fails of $points moments failed (kept in $work)"
echo "ok"
