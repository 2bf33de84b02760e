#!/bin/bash
# The output volume fills up during the whole default collection on a staged machine, at
# QN_SWEEP_POINTS volume sizes (3 by default; 50 by hand) spread evenly up to a tenth above
# a complete run's output (archive and log). At each size: status 1 and the
# archive-failure last line (or, where the run had room after all, status 0 and a complete
# archive); the archive closes, quarrion-verify finds no problem in it and 7-Zip tests it;
# once the first records fitted, summary/incomplete.json says the archive's file failed; and
# the entries written before the failure are all there: every definition collected before
# the one the record names has exactly the complete run's entries (by folder: names carry
# per-run ids), and nothing comes from a definition after it.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"
source "$root/tests/e2e/lib_stage.sh"
points="${QN_SWEEP_POINTS:-3}"

work="$(qn_e2e_workdir sweep_disk_full)"
cd "$work" || qn_fail "cd $work"
probe="$work/probe"; mkdir -p "$probe"
if ! mount -t tmpfs -o size=64k tmpfs "$probe" 2>/dev/null; then
    echo "SKIP: cannot mount a small tmpfs here (needs root)"
    exit 77
fi
umount "$probe"

mounted=""
qn_pid=""
cleanup() {
    [ -n "$qn_pid" ] && kill -9 "$qn_pid" 2>/dev/null
    qn_stage_cleanup
    [ -n "$mounted" ] && umount "$mounted" 2>/dev/null
}
trap cleanup EXIT
qn_stage_machine "$root/build/wine-sweep-disk.$$" "$work" || qn_fail "cannot stage a Wine prefix"

qn_reference_run
n="$qn_whole_n"
# The sizes spread up to a tenth above the complete run's output: the writer holds room for
# its close at the end of the archive, so a run needs more room than it leaves, and the last
# definitions are reached only on a volume about that much larger.
whole_bytes=$(( $(stat -c %s "$qn_whole_zip") + $(stat -c %s whole/*.log) ))
top=$(( whole_bytes * 11 / 10 ))
echo "the complete run's output (archive and log): $whole_bytes bytes; sizes up to $top"

fails=0
for i in $(seq 1 "$points"); do
    kb=$(( (top * i / (points + 1) + 1023) / 1024 ))
    [ "$kb" -ge 8 ] || kb=8
    p="p$i-${kb}k"
    out="$work/$p"; mkdir -p "$out"
    mount -t tmpfs -o size=${kb}k tmpfs "$out" || qn_fail "mount ${kb}k"
    mounted="$out"
    qn_run_start "$p" "$out"
    qn_run_finish "$p"
    rc="$qn_rc"
    zip="$(ls "$out"/*.zip 2>/dev/null | head -1)"
    [ -n "$zip" ] && cp "$zip" "$p.zip"
    umount "$out"; mounted=""
    problems=()
    if [ -z "$zip" ]; then
        problems+=("no archive")
        entries=0; verdict="-"
    else
        zip="$p.zip"
        qn_names "$zip" | qn_norm_names > "$p.names"
        entries=$(wc -l < "$p.names")
        verdict="$(qn_verify_ok "$zip" 2>"$p.verify")" || problems+=("quarrion-verify: $verdict $(head -3 "$p.verify")")
        verdict="$(qn_short "$verdict")"
        why="$(qn_7z_test "$zip")" || problems+=("7-Zip: $why")
        last="$(tail -1 "$p.err")"
        if [ "$rc" = 0 ]; then
            # The volume had room after all: then nothing may be missing.
            grep -qx "summary/incomplete.json" "$p.names" && problems+=("exit 0 with summary/incomplete.json")
            qn_compare_runs whole.names "$p.names" whole.out "$((n + 1))" >/dev/null 2>"$p.compare" ||
                problems+=("$(head -3 "$p.compare")")
            verdict="$verdict; the volume had room for the whole run"
        else
            [ "$rc" = 1 ] || problems+=("exit status $rc, want 1")
            case "$last" in
                "quarrion: the collection ended with an error ("*"is incomplete - the entry being written was left out"*) ;;
                *) problems+=("last line: $last") ;;
            esac
            k=""
            # A volume too small for the first records ends the run before the collection.
            if grep -qx "artifacts/_config/artifacts.json" "$p.names"; then
                if ! grep -qx "summary/incomplete.json" "$p.names"; then
                    problems+=("no summary/incomplete.json")
                else
                    stop="$(qn_incomplete_field "$zip" stop)"
                    [ "$stop" = "the archive's own file failed" ] || problems+=("incomplete.json stop: $stop")
                    case "$last" in *"(summary/incomplete.json)") ;; *) problems+=("the last line does not point to the record") ;; esac
                    k="$(qn_incomplete_index "$zip")"
                fi
            fi
            at="$(qn_compare_runs whole.names "$p.names" whole.out "$k" 0 2>"$p.compare")" ||
                problems+=("$(head -3 "$p.compare")")
            verdict="$verdict; stopped in definition ${k:-?}, last with entries ${at% *}"
        fi
    fi
    if [ ${#problems[@]} = 0 ]; then
        echo "${kb}k: exit $rc, $entries entries, $verdict: ok"
    else
        fails=$((fails + 1))
        echo "${kb}k: exit $rc, $entries entries, $verdict: FAILED"
        printf '%s\n' "${problems[@]}" | sed 's/^/    /'
    fi
done
[ "$fails" = 0 ] || qn_fail "$fails of $points sizes failed (kept in $work)"
echo "ok"
