#!/bin/bash
# Files staged in the Wine prefix are collected into the archive under files/<host>/C/...,
# each with a record whose SHA-256 is the staged content's.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"

work="$(qn_e2e_workdir collect_files)"
cd "$work"
mkdir out
# Each scenario stages into the run's own prefix (a copy of the template).
prefetch="$WINEPREFIX/drive_c/windows/Prefetch"
mkdir -p "$prefetch"
printf 'prefetch data %s' "$$" > "$prefetch/CMD.EXE-0BD30981.pf"
printf 'caf\xc3\xa9 %s' "$$" > "$prefetch/CAFÉ.EXE-12345678.pf"
printf '' > "$prefetch/EMPTY.EXE-00000000.pf"
printf '%s' "not a prefetch file" > "$prefetch/notes.txt"

qn_wine "$exe" -o 'Z:'"$(echo "$work/out" | tr / '\\')" >stdout.txt 2>stderr.txt
rc=$?
rm -rf "$prefetch"
[ "$rc" = 0 ] || qn_fail "exit status $rc: $(tail -3 stderr.txt)"
zip="$(ls out/*.zip | head -1)"
qn_verify "$zip" > verify.txt || qn_fail "quarrion-verify: $(tail -5 verify.txt)"
pw="$(cat "$root/tests/data/test-archive-password")"
7z x -y -p"$pw" "$zip" -oex >/dev/null 2>&1 || qn_fail "7z cannot extract $zip"
host="$(ls ex/files)"
[ -n "$host" ] || qn_fail "no files/ in the archive"
for f in "CMD.EXE-0BD30981.pf" "CAFÉ.EXE-12345678.pf"; do
    p="ex/files/$host/C/windows/Prefetch/$f"
    [ -f "$p" ] || p="$(find ex/files -path "*/Prefetch/$f" | head -1)"
    [ -n "$p" ] && [ -f "$p" ] || qn_fail "$f is not in the archive"
done
[ -z "$(find ex/files -name notes.txt)" ] || qn_fail "notes.txt matched *.pf"
[ -z "$(find ex/files -name "EMPTY.EXE-00000000.pf")" ] || qn_fail "an empty file has no content entry"
# The records name each file with the content's hash.
rec_dir=ex/artifacts/WindowsPrefetchFiles
[ -d "$rec_dir" ] || qn_fail "no records for WindowsPrefetchFiles"
want="$(printf 'prefetch data %s' "$$" | sha256sum | cut -d' ' -f1)"
grep -l "\"SHA-256\":\"$want\"" "$rec_dir"/file--*.json >/dev/null || qn_fail "no record with the staged SHA-256"
empty_rec="$(grep -l '"name":"EMPTY.EXE-00000000.pf"' "$rec_dir"/file--*.json | head -1)"
[ -n "$empty_rec" ] || qn_fail "no record for the empty file"
grep -q '"stat_size":0' "$empty_rec" || qn_fail "empty file record: $(cat "$empty_rec")"
grep -q '"export_path"' "$empty_rec" && qn_fail "the empty file's record names an export path: $(cat "$empty_rec")"
# Wine's powershell.exe is a stub that prints nothing and exits 0: its sources' records say
# exactly that, with an empty output entry and no error.
ps="$(grep -l '"name":"powershell.exe"' ex/artifacts/*/process--*.json | head -1)"
[ -n "$ps" ] || qn_fail "no PowerShell command record"
grep -q '"errors"' "$ps" && qn_fail "PowerShell record with errors: $(cat "$ps")"
out="$(sed -n 's/.*"stdout_path":"\([^"]*\)".*/\1/p' "$ps")"
[ -f "ex/$out" ] && [ ! -s "ex/$out" ] || qn_fail "PowerShell stdout entry $out: $(ls -l "ex/$out" 2>&1)"
grep -q '"program":"C:\\\\windows\\\\[Ss]ystem32\\\\WindowsPowerShell' "$ps" || qn_fail "PowerShell program: $(cat "$ps")"
# Wine's service manager has LanmanServer stopped and disabled: both readings say so.
srv=ex/summary/server_service.json
[ -f "$srv" ] || qn_fail "no summary/server_service.json"
[ "$(grep -c '"state": "stopped"' "$srv")" = 2 ] || qn_fail "server service readings: $(cat "$srv")"
grep -q '"start_type": "disabled"' "$srv" && grep -q '"changed": false' "$srv" || qn_fail "server service: $(cat "$srv")"
grep -q 'Server service (LanmanServer) at the start of the collection: stopped (start type disabled)' out/*.log ||
    qn_fail "no start line in the log"
echo "ok"
