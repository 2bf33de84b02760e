#!/bin/bash
# Two definitions name the same tool in the Public profile: the archive holds one copy and
# the later record points at it. A file over its source's max_size is not stored, and its
# record carries the file's own SHA-256; the source leaves its size-cap record.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"

work="$(qn_e2e_workdir copy_once)"
cd "$work"
mkdir out
public="$WINEPREFIX/drive_c/users/Public"
mkdir -p "$public"
printf 'tunnel tool %s' "$$" > "$public/ngrok.exe"
# 16 MiB and one byte: over the temporary-folder source's max_size (sparse, then one byte).
truncate -s 16777216 "$public/dropper.exe"
printf 'X' >> "$public/dropper.exe"
cleanup() { rm -f "$public/ngrok.exe" "$public/dropper.exe"; }
trap cleanup EXIT

qn_wine "$exe" -o 'Z:'"$(echo "$work/out" | tr / '\\')" >stdout.txt 2>stderr.txt
rc=$?
[ "$rc" = 0 ] || qn_fail "exit status $rc: $(tail -3 stderr.txt)"
zip="$(ls out/*.zip | head -1)"
qn_verify "$zip" > verify.txt || qn_fail "quarrion-verify: $(tail -5 verify.txt)"
pw="$(cat "$root/tests/data/test-archive-password")"
7z x -y -p"$pw" "$zip" -oex >/dev/null 2>&1 || qn_fail "7z cannot extract $zip"

copies="$(find ex/files -iname ngrok.exe | wc -l)"
[ "$copies" = 1 ] || qn_fail "ngrok.exe is stored $copies times"
recs="$(grep -l '"name":"ngrok.exe"' ex/artifacts/*/file--*.json)"
[ "$(echo "$recs" | wc -l)" -ge 2 ] || qn_fail "ngrok.exe has fewer than two records: $recs"
want="$(sha256sum < "$public/ngrok.exe" | cut -d' ' -f1)"
for r in $recs; do
    grep -q "\"SHA-256\":\"$want\"" "$r" || qn_fail "record without the file's hash: $(cat "$r")"
done
dup="$(grep -l '"duplicate_of"' $recs | head -1)"
[ -n "$dup" ] || qn_fail "no record says duplicate_of: $recs"
first="$(grep -L '"duplicate_of"' $recs | head -1)"
entry="$(sed -n 's/.*"export_path":"\([^"]*\)".*/\1/p' "$first")"
grep -q "\"export_path\":\"$entry\"" "$dup" || qn_fail "the duplicate names another entry: $(cat "$dup")"
[ -f "ex/$entry" ] || qn_fail "the entry $entry is not in the archive"

[ -z "$(find ex/files -iname dropper.exe)" ] || qn_fail "a file over max_size was stored"
big="$(grep -l '"name":"dropper.exe"' ex/artifacts/*/file--*.json | head -1)"
[ -n "$big" ] || qn_fail "no record for dropper.exe"
want_big="$(sha256sum < "$public/dropper.exe" | cut -d' ' -f1)"
grep -q '"size_cap":"max_size"' "$big" || qn_fail "dropper.exe record: $(cat "$big")"
grep -q "\"hash_withheld\":{\"status\":\"hashed\",\"bytes_hashed\":16777217,\"sha256\":\"$want_big\"}" "$big" ||
    qn_fail "dropper.exe hash: $(cat "$big")"
cap="$(grep -l '"type":"size_cap"' "$(dirname "$big")"/*.json | head -1)"
[ -n "$cap" ] || qn_fail "no size-cap record beside $big"
grep -q '"over_max_size":1,' "$cap" || qn_fail "size-cap record: $(cat "$cap")"
echo "ok"
