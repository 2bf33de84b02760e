#!/bin/bash
# SIGKILL of the Wine process running the collection (then wineserver -k, as when the machine
# loses power under the collector) at QN_SWEEP_POINTS moments (3 by default; 20 by hand)
# spread over the whole default collection on a staged machine, placed as sweep_interrupt.sh
# places its signals. The archive left behind has no central directory, so 7-Zip cannot list
# it as it is; quarrion-verify --salvage writes an archive of every complete entry, which
# quarrion-verify (the same call) and 7-Zip pass. Once the file left behind reaches past the
# complete run's first entry, something is salvaged; every salvaged name is in the complete
# run's listing (by folder: names carry per-run ids) and every definition before the last
# one salvaged has all its entries.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"
source "$root/tests/e2e/lib_stage.sh"
points="${QN_SWEEP_POINTS:-3}"
qn_verifier >/dev/null || qn_fail "quarrion-verify is not built"

work="$(qn_e2e_workdir sweep_kill)"
cd "$work" || qn_fail "cd $work"
# A prefix of its own: wineserver -k ends every process of the prefix's server.
qn_pid=""
cleanup() {
    [ -n "$qn_pid" ] && kill -9 "$qn_pid" 2>/dev/null
    qn_stage_cleanup
}
trap cleanup EXIT
qn_stage_machine "$root/build/wine-sweep-kill.$$" "$work" || qn_fail "cannot stage a Wine prefix"
qn_reference_run
n="$qn_whole_n"
# Where the complete run's second entry begins: data at least this long holds one entry.
first_end="$(python3 -c 'import sys, zipfile
print(sorted(i.header_offset for i in zipfile.ZipFile(sys.argv[1]).infolist())[1])' "$qn_whole_zip")"

fails=0
for i in $(seq 1 "$points"); do
    read -r j delay name _ <<<"$(qn_moment "$i" "$points")"
    p="p$i"
    qn_run_start "$p" "$work/$p"
    problems=()
    if ! qn_run_wait_line "$p" "^Collecting .* ($j/[0-9]*)\$"; then
        qn_run_finish "$p"
        echo "moment $i: exit $qn_rc before definition $j: FAILED"; tail -3 "$p.err" | sed 's/^/    /'
        fails=$((fails + 1)); continue
    fi
    sleep "$delay"
    cp "$p.out" "$p.at-kill"
    killed=""
    kill -9 "$qn_pid" 2>/dev/null && killed=yes
    "$WINESERVER" -k >/dev/null 2>&1
    qn_run_finish "$p"
    rc="$qn_rc"
    seen="$(sed -n 's/^Collecting .* (\([0-9]*\)\/[0-9]*)$/\1/p' "$p.at-kill" | tail -1)"
    zip="$(ls "$p"/*.zip 2>/dev/null | head -1)"
    salvaged=0; verdict="-"; size=0; data=0
    if [ -z "$killed" ]; then
        # The run had ended by itself before the kill: then its archive is complete.
        [ "$rc" = 0 ] || problems+=("the program had ended before the kill with status $rc")
        verdict="$(qn_verify_ok "$zip" 2>"$p.verify")" || problems+=("quarrion-verify: $verdict")
        verdict="$(qn_short "$verdict"); the run had ended before the kill"
    elif [ -z "$zip" ]; then
        problems+=("no archive left behind")
    else
        size="$(stat -c %s "$zip")"
        7z l -p"$(cat "$root/tests/data/test-archive-password")" "$zip" >"$p.7z-list" 2>&1 &&
            ! grep -qi -e "error" -e "warning" "$p.7z-list" &&
            problems+=("7-Zip lists the archive left behind without complaint")
        qn_salvage "$p.salvaged.zip" "$zip" >"$p.salvage" 2>&1; src=$?
        verdict="$(tail -1 "$p.salvage")"
        [ "$src" = 0 ] || problems+=("salvage: exit $src: $(grep -v '^salvaged ' "$p.salvage" | head -3)")
        said="$(grep "^salvaged [0-9]* entries ([0-9]* bytes) of " "$p.salvage")"
        [ -n "$said" ] || problems+=("salvage: no 'salvaged' line: $(head -3 "$p.salvage")")
        salvaged="$(echo "$said" | sed -n 's/^salvaged \([0-9]*\) entries.*/\1/p')"
        echo "$verdict" | grep -q "^${salvaged:-x} entries, [0-9]* records checked, 0 problems; " ||
            problems+=("salvage: verdict $verdict")
        if [ -f "$p.salvaged.zip" ]; then
            again="$(qn_verify_ok "$p.salvaged.zip" 2>"$p.verify")" || problems+=("quarrion-verify of the salvaged archive: $again")
            why="$(qn_7z_test "$p.salvaged.zip")" || problems+=("7-Zip, the salvaged archive: $why")
            qn_names "$p.salvaged.zip" | qn_norm_names > "$p.names"
            [ "$(wc -l < "$p.names")" = "${salvaged:-x}" ] ||
                problems+=("7-Zip lists $(wc -l < "$p.names") entries, the salvage said ${salvaged:-?}")
            at="$(qn_compare_runs whole.names "$p.names" whole.out "" 2>"$p.compare")" ||
                problems+=("$(head -3 "$p.compare")")
            verdict="$(qn_short "$verdict"); last definition salvaged ${at% *}"
        else
            problems+=("no salvaged archive")
        fi
        # The writer holds room for its close with zeros at the end of the file.
        data="$(python3 -c 'import sys; print(len(open(sys.argv[1], "rb").read().rstrip(b"\0")))' "$zip")"
        if [ "$data" -ge "$first_end" ] && [ "${salvaged:-0}" -lt 1 ]; then
            problems+=("nothing salvaged from $data bytes of data (the first entry ends at $first_end)")
        fi
    fi
    line="moment $i: ${delay}s after $name ($j/$n) began, showing ${seen:-?} at the kill: exit $rc, $size bytes left (${data:-0} of data), $salvaged entries salvaged, $verdict"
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
