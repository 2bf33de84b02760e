#!/bin/bash
# The output volume fills up during the run, at every size from a few KB to the whole
# run: the archive still closes with every entry complete before the failure, 7-Zip tests
# it without a warning, Python's zipfile reads its directory, and (once the volume had
# room for the first records) summary/incomplete.json says why it is incomplete.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"

work="$(qn_e2e_workdir full_disk)"
cd "$work"
pw="$(cat "$root/tests/data/test-archive-password")"
probe="$work/probe"; mkdir -p "$probe"
if ! mount -t tmpfs -o size=64k tmpfs "$probe" 2>/dev/null; then
    echo "SKIP: cannot mount a small tmpfs here (needs root)"
    exit 77
fi
umount "$probe"

mounted=""
cleanup() { [ -n "$mounted" ] && umount "$mounted" 2>/dev/null; true; }
trap cleanup EXIT

# One complete run first: its archive's size bounds the table.
mkdir -p whole
qn_wine "$exe" -o 'Z:'"$(echo "$work/whole" | tr / '\\')" >whole.out 2>whole.err
whole_kb=$(( $(stat -c %s whole/*.zip) / 1024 ))
echo "a whole run's archive: ${whole_kb} KB"

for kb in 8 24 64 100 130 160 220 $(( whole_kb + whole_kb / 2 + 64 )); do
    out="$work/out-$kb"; mkdir -p "$out"
    mount -t tmpfs -o size=${kb}k tmpfs "$out" || qn_fail "mount ${kb}k"
    mounted="$out"
    qn_wine "$exe" -o 'Z:'"$(echo "$out" | tr / '\\')" >"stdout-$kb.txt" 2>"stderr-$kb.txt"
    rc=$?
    zip="$(ls "$out"/*.zip 2>/dev/null | head -1)"
    [ -n "$zip" ] || qn_fail "${kb}k: no archive (exit $rc)"
    cp "$zip" "archive-$kb.zip"
    umount "$out"; mounted=""
    zip="archive-$kb.zip"
    7z t -p"$pw" "$zip" >"7z-$kb.txt" 2>&1 || qn_fail "${kb}k: 7-Zip cannot test the archive: $(tail -5 "7z-$kb.txt")"
    grep -qi -e warning -e "headers error" -e "error" "7z-$kb.txt" && qn_fail "${kb}k: 7-Zip warns: $(grep -i -e warn -e error "7z-$kb.txt")"
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).namelist()' "$zip" \
        || qn_fail "${kb}k: Python's zipfile cannot read the archive"
    names="$(7z l -slt -p"$pw" "$zip" | sed -n 's/^Path = //p')"
    last="$(tail -1 "stderr-$kb.txt")"
    if [ "$rc" = 0 ]; then
        echo "${kb}k: the run fitted ($(echo "$names" | wc -l) entries)"
        continue
    fi
    [ "$rc" = 1 ] || qn_fail "${kb}k: exit status $rc, want 1"
    case "$last" in
        "quarrion: the collection ended with an error ("*"is incomplete - the entry being written was left out"*) ;;
        *) qn_fail "${kb}k: last line: $last" ;;
    esac
    # A volume too small for the first records ends the run before the collection: no record.
    if echo "$names" | grep -qx "artifacts/_config/artifacts.json"; then
        echo "$names" | grep -qx "summary/incomplete.json" || qn_fail "${kb}k: no summary/incomplete.json in: $names"
        7z x -so -p"$pw" "$zip" summary/incomplete.json 2>/dev/null | grep -q '"stop": "the archive'"'"'s own file failed"' \
            || qn_fail "${kb}k: incomplete.json does not name the archive failure"
        echo "$last" | grep -q "(summary/incomplete.json)" || qn_fail "${kb}k: the last line does not point to the record"
    fi
    echo "${kb}k: closed after the disk filled ($(echo "$names" | wc -l) entries): $last"
done
echo "ok"
