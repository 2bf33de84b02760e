#!/bin/bash
# A hardware fault while collecting one definition (an access violation, then a stack
# overflow) on the real program under Wine: the fault handler cuts the archive short, so
# the archive opens, holds what was collected before and summary/incomplete.json naming
# the fault and the definition, standard error ends with a "quarrion: " line, and the
# process ends with status 1.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"
pw="$(cat "$root/tests/data/test-archive-password")"
# The fourth definition of the default collection; the third collects the staged file.
faulted="WindowsAMCacheHveFile"
staged="FAULT.EXE-0BD30981.pf"

# A prefix of its own: the file staged here must not show up in other scenarios' archives.
qn_wine_new_prefix "$root/build/wine-fault.$$" || qn_fail "cannot make a Wine prefix"
cleanup_prefix() {
    qn_wine_stop
    rm -rf "$root/build/wine-fault.$$"
}
trap cleanup_prefix EXIT
prefetch="$WINEPREFIX/drive_c/windows/Prefetch"
mkdir -p "$prefetch"
printf 'prefetch data before the fault %s' "$$" > "$prefetch/$staged"
want_sha="$(sha256sum < "$prefetch/$staged" | cut -d' ' -f1)"

image_base="$(x86_64-w64-mingw32-objdump -p "$exe" | awk '$1 == "ImageBase" { print $2 }')"
[ -n "$image_base" ] || qn_fail "no ImageBase in $exe"
# The functions at quarrion.exe+<offset>, inlined callers included.
functions_at() {
    local off="$1"
    x86_64-w64-mingw32-addr2line -f -i -C -e "$exe" "$(printf '0x%x' $((0x$image_base + off)))" | sed -n 'p;n'
}

# Runs one faulting collection; $1 the fault kind, $2 its name, $3 its code.
check_fault() {
    local kind="$1" name="$2" code="$3"
    local work; work="$(qn_e2e_workdir "fault_$kind")"
    cd "$work" || qn_fail "cd $work"
    mkdir out
    QN_TEST_FAULT_DEFINITION="$faulted" QN_TEST_FAULT_KIND="$kind" timeout 300 "$WINELOADER" "$exe" \
        -o 'Z:'"$(echo "$work/out" | tr / '\\')" </dev/null >stdout.txt 2>stderr.txt
    local rc=$?
    [ "$rc" = 1 ] || qn_fail "$kind: exit status $rc, want 1; $(tail -3 stderr.txt)"
    grep -q "^Collecting $faulted " stdout.txt || qn_fail "$kind: the collection never reached $faulted"

    # The last line names the fault; nothing follows it.
    local last; last="$(tail -n 1 stderr.txt)"
    [[ "$last" == "quarrion: "* ]] || qn_fail "$kind: last line of standard error: $last"
    [[ "$last" == "quarrion: the archive is complete for what was collected: "*"; the collection was cut short by a hardware fault ($name ($code) at quarrion.exe+0x"*"), see summary/incomplete.json; "* ]] \
        || qn_fail "$kind: last line: $last"

    local zip; zip="$(ls out/*.zip)"
    [ -f "$zip" ] || qn_fail "$kind: no archive"
    7z t -p"$pw" "$zip" >7z-test.txt 2>&1 || qn_fail "$kind: 7z t fails: $(tail -5 7z-test.txt)"
    grep -q "^Everything is Ok" 7z-test.txt || qn_fail "$kind: 7z t: $(tail -5 7z-test.txt)"
    grep -Eqi "warning|error" 7z-test.txt && qn_fail "$kind: 7z t reports: $(grep -Ei 'warning|error' 7z-test.txt)"
    python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$zip" >names.txt \
        || qn_fail "$kind: zipfile cannot read the archive: $(tail -3 names.txt)"
    for e in summary/incomplete.json summary/sizes.json logs/collect.log artifacts/_config/definitions.json; do
        grep -qx "$e" names.txt || qn_fail "$kind: zipfile does not list $e"
    done
    grep -q "/Prefetch/$staged\$" names.txt || qn_fail "$kind: the file collected before the fault is not listed"
    [ -z "$(sort names.txt | uniq -d)" ] || qn_fail "$kind: names listed twice: $(sort names.txt | uniq -d)"

    7z x -y -p"$pw" "$zip" -oex >/dev/null 2>&1 || qn_fail "$kind: 7z cannot extract the archive"
    # What was collected before the fault is whole: the staged file and its record's hash.
    local copy; copy="$(find ex/files -name "$staged" | head -1)"
    [ -n "$copy" ] && [ "$(sha256sum < "$copy" | cut -d' ' -f1)" = "$want_sha" ] \
        || qn_fail "$kind: the staged file is not in the archive whole"
    grep -l "\"SHA-256\":\"$want_sha\"" ex/artifacts/WindowsPrefetchFiles/file--*.json >/dev/null 2>&1 \
        || qn_fail "$kind: no record with the staged file's SHA-256"
    [ -d "ex/artifacts/WindowsAppCompatCache" ] && qn_fail "$kind: a definition after the fault was collected"

    # The record: cut short by the fault, in the definition, with the fault as the
    # critical error that ended the collection.
    python3 - "$name" "$code" "$faulted" ex/summary/incomplete.json <<'EOF' || qn_fail "$kind: summary/incomplete.json"
import json, re, sys
name, code, faulted, path = sys.argv[1:]
r = json.load(open(path))
fault = re.escape(f"{name} ({code}) at quarrion.exe+0x") + "[0-9a-f]+"
def need(ok, what):
    if not ok:
        sys.exit(f"{what}: {json.dumps(r, indent=2)}")
need(r["incomplete"] is True and r["cut_short"] is True, "cut_short")
need(re.fullmatch(f"a hardware fault \\({fault}\\)", r["stop"]), "stop")
need(re.fullmatch(f"the collection was cut short: a hardware fault \\({fault}\\) ended it \\(panics\\); "
                  f"it was collecting {faulted} \\(4 of [0-9]+\\); the archive is closed with what was collected",
                  r["reason"]), "reason")
need(r["artifact"] == faulted and r["artifact_index"] == 4 and r["phase"] == "collecting", "progress")
need(r["cut_after"] == "the thread that faulted cannot go on, so the collection cannot close the archive",
     "cut_after")
need(r["last_log_line"].endswith(f"Collecting {faulted} (4/{r['artifact_count']})"), "last_log_line")
p = r["panics"]
need(len(p) == 1 and p[0]["ended"] == "the collection" and p[0]["artifact"] == faulted, "panics")
# The site is the innermost frame of our own code on the faulting thread's stack.
need(re.fullmatch(r".*(raiseFaultForTest|recurse|testSeamHold|collectArtifact)\S* \((fault|driver)\.cpp:\d+\)",
                  p[0].get("at", "")), "at: " + p[0].get("at", "(none)"))
value = p[0]["value"]
need(re.fullmatch(fault + ("( \\(writing address 0x0\\))" if name == "access violation" else ""), value), "value")
EOF
    local off; off="$(python3 -c 'import json,re,sys; print(re.search("quarrion.exe\\+0x([0-9a-f]+)", json.load(open(sys.argv[1]))["stop"]).group(1))' ex/summary/incomplete.json)"
    # The offset is the faulting instruction of the program: in the test seam's fault.
    local fn; fn="$(functions_at "0x$off")"
    case "$kind" in
        access) echo "$fn" | grep -q "raiseFaultForTest" || qn_fail "$kind: quarrion.exe+0x$off is in: $fn" ;;
        overflow) echo "$fn" | grep -q "recurse" || qn_fail "$kind: quarrion.exe+0x$off is in: $fn" ;;
    esac

    # The log beside the archive has the critical error and the cut; its stack goes back
    # through the driver.
    local log; log="$(ls out/*.log)"
    grep -q "A critical error occurred (a panic, issue #209): $name ($code) at quarrion.exe+0x$off" "$log" \
        || qn_fail "$kind: the log lacks the critical error"
    grep -q "COLLECTION CUT SHORT: the collection was cut short: a hardware fault ($name" "$log" \
        || qn_fail "$kind: the log lacks the cut"
    grep -q "Collection cut short. Archive entries: " "$log" || qn_fail "$kind: the log lacks the cut's close"
    if [ "$kind" = access ]; then
        local frames=""
        while read -r f; do
            frames+="$(functions_at "0x${f#quarrion.exe+0x}") "
        done < <(grep -o '^  quarrion\.exe+0x[0-9a-f]*$' "$log" | sed 's/^  //')
        echo "$frames" | grep -q "collectArtifact" || qn_fail "$kind: the logged stack does not reach the driver: $frames"
    fi
    cd "$root" || true
}

check_fault access "access violation" 0xC0000005
check_fault overflow "stack overflow" 0xC00000FD
echo ok
