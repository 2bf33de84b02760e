#!/bin/bash
# Locked files and NTFS metadata read from the raw volume, under Wine: E: is an NTFS image
# (its device the image file, its folder an ntfs-3g mount of it, read-only during the run).
# A file held open without sharing is copied through our own NTFS reader with the right
# SHA-256 and its read_via label; E:\$MFT is collected byte for byte as it lies on the volume
# (ntfscat's copy with the update sequence numbers it takes out of each record put back).
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"
hold="$(dirname "$exe")/tests/qn_hold.exe"
[ -f "$hold" ] || qn_fail "no $hold"
command -v ntfs-3g >/dev/null && [ -e /dev/fuse ] || { echo "ntfs-3g with FUSE is needed"; exit 77; }

work="$(qn_e2e_workdir raw_ntfs)"
cd "$work"
mkdir -p out e-root
dd if=/dev/zero of=e.img bs=1M count=32 status=none
mkntfs -F -Q -q e.img >/dev/null 2>&1 || qn_fail "mkntfs"
ntfs-3g e.img e-root || { echo "cannot mount an ntfs-3g image here"; exit 77; }
bin='e-root/$Recycle.Bin/S-1-5-21-1111-2222-3333-1001'
mkdir -p "$bin"
head -c 300000 /dev/urandom > "$bin/\$IHELD01.txt"
printf 'not held' > "$bin/\$IFREE01.txt"
fusermount -u e-root || umount e-root
ntfs-3g -o ro e.img e-root || qn_fail "read-only mount"

qn_wine_new_prefix "$root/build/wine-raw.$$" || qn_fail "cannot make a Wine prefix"
cleanup() { touch "$work/stop"; sleep 1; qn_wine_stop; fusermount -u "$work/e-root" 2>/dev/null; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
dd="$WINEPREFIX/dosdevices"
ln -sfn "$work/e-root" "$dd/e:"
ln -sfn "$work/e.img" "$dd/e::"
qn_wine_stop
"$WINESERVER" -p >/dev/null 2>&1 </dev/null

win() { echo "Z:$1" | tr / '\\'; }
held='E:\$Recycle.Bin\S-1-5-21-1111-2222-3333-1001\$IHELD01.txt'
"$root/scripts/wine-exec" "$hold" "$held" "$(win "$work/ready")" "$(win "$work/stop")" </dev/null &
for _ in $(seq 1 300); do [ -f ready ] && break; sleep 0.1; done
[ -f ready ] || qn_fail "the holder did not take the file"

qn_wine "$exe" -o "$(win "$work/out")" >stdout.txt 2>stderr.txt
rc=$?
touch stop
[ "$rc" = 0 ] || qn_fail "exit status $rc: $(tail -3 stderr.txt)"
zip="$(ls out/*.zip | head -1)"
pw="$(cat "$root/tests/data/test-archive-password")"
7z x -y -p"$pw" "$zip" -oex >/dev/null 2>&1 || qn_fail "7z cannot extract $zip"

want_sha="$(ntfscat -f e.img '/$Recycle.Bin/S-1-5-21-1111-2222-3333-1001/$IHELD01.txt' | sha256sum | cut -c1-64)"
ntfscat -f e.img '$MFT' > mft.ntfscat || qn_fail "ntfscat \$MFT"
python3 - ex "$want_sha" mft.ntfscat <<'PY' || qn_fail "records: see above"
import glob, hashlib, json, os, sys
ex, want_sha, mft = sys.argv[1:4]
recs = {}
for p in glob.glob(os.path.join(ex, "artifacts", "*", "*.json")):
    r = json.load(open(p))
    path = r.get("origin", {}).get("path") if isinstance(r, dict) else None
    if path:
        recs[path] = r
def fail(what):
    print(what, file=sys.stderr)
    sys.exit(1)
held = recs.get("E/$Recycle.Bin/S-1-5-21-1111-2222-3333-1001/$IHELD01.txt")
if not held:
    fail("no record of the held file; records: %s" % sorted(recs)[:40])
a = held.get("attributes", {})
if a.get("read_via") != "raw_ntfs" or a.get("read_via_check") != "ntfs_name":
    fail("held file not labelled as read raw: %s" % json.dumps(held))
if held.get("hashes", {}).get("SHA-256") != want_sha:
    fail("held file digest %s, ntfscat's %s" % (held.get("hashes"), want_sha))
entry = os.path.join(ex, held["export_path"])
if hashlib.sha256(open(entry, "rb").read()).hexdigest() != want_sha:
    fail("stored bytes differ from ntfscat's")
m = recs.get("E/$MFT")
if not m or m.get("attributes", {}).get("read_via") != "raw_ntfs_only":
    fail("E/$MFT not collected raw: %s" % json.dumps(m))
# ntfscat applies each record's fixups; the volume holds the update sequence number at the
# end of every sector instead.
want = bytearray(open(mft, "rb").read())
for at in range(0, len(want) - 1023, 1024):
    if want[at:at + 4] != b"FILE":
        continue
    usa = int.from_bytes(want[at + 4:at + 6], "little")
    usn = want[at + usa:at + usa + 2]
    for sector in range(2):
        end = at + sector * 512 + 510
        want[end:end + 2] = usn
got = open(os.path.join(ex, m["export_path"]), "rb").read()
if got != bytes(want):
    fail("E/$MFT differs from the volume's bytes (%d and %d bytes)" % (len(got), len(want)))
if m.get("hashes", {}).get("SHA-256") != hashlib.sha256(got).hexdigest():
    fail("E/$MFT digest does not match its entry")
free = recs.get("E/$Recycle.Bin/S-1-5-21-1111-2222-3333-1001/$IFREE01.txt")
if not free or free.get("attributes", {}).get("read_via"):
    fail("a file Windows opens must not be read raw: %s" % json.dumps(free))
PY
# The log beside the archive says what the raw reads' pages held at most: some, and no more
# than the 64 pages of 1 MiB of the one volume read raw.
pages="$(grep -ao 'Raw NTFS page cache at its largest: [0-9.]* MiB' out/*.log | head -1 | sed 's/.*: \([0-9.]*\) MiB/\1/')"
[ -n "$pages" ] || qn_fail "the log does not say what the raw NTFS pages held"
python3 -c "import sys; v=float(sys.argv[1]); sys.exit(0 if 0 < v <= 64 else 1)" "$pages" ||
    qn_fail "raw NTFS pages held $pages MiB"
echo "ok"
