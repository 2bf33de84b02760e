#!/bin/bash
# The drive inventory on Wine's real calls: a staged NTFS data drive E: (its device an
# NTFS image), a network drive F: and a CD-ROM G:. summary/drives.json reads C and E,
# names E an NTFS data drive, and leaves F and G unread with their reasons; nothing of F
# or G is in the archive.
# From Wine: the drive strings, DOS devices, drive types (set through
# HKLM\Software\Wine\Drives) and volume GUIDs. Wine answers "NTFS" for every fixed drive
# and a SCSI bus for all; it has no storage dependencies and cannot list \Device: those
# rules are covered by the unit tests over the fake volume layer.
set -uo pipefail
exe="$1"; root="$2"
source "$root/tests/e2e/lib.sh"

work="$(qn_e2e_workdir drives)"
cd "$work"
mkdir -p out e-root f-root g-root
dd if=/dev/zero of=e.img bs=1M count=8 status=none
mkntfs -F -Q -q e.img >/dev/null 2>&1 || qn_fail "mkntfs"
printf 'on the share' > f-root/share-file.txt
printf 'on the disc' > g-root/disc-file.txt
# A prefix and wineserver of their own: Wine's mount manager takes the drives in when it
# starts, and the other scenarios must not see these.
qn_wine_new_prefix "$root/build/wine-drives.$$" || qn_fail "cannot make a Wine prefix"
cleanup() { qn_wine_stop; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
dd="$WINEPREFIX/dosdevices"
ln -sfn "$work/e-root" "$dd/e:"
ln -sfn "$work/e.img" "$dd/e::"
ln -sfn "$work/f-root" "$dd/f:"
ln -sfn "$work/g-root" "$dd/g:"
qn_wine reg add 'HKLM\Software\Wine\Drives' /v f: /d network /f >/dev/null 2>&1 || qn_fail "reg add f:"
qn_wine reg add 'HKLM\Software\Wine\Drives' /v g: /d cdrom /f >/dev/null 2>&1 || qn_fail "reg add g:"
# Restart the server so that its mount manager sees the staged drives.
qn_wine_stop
"$WINESERVER" -p >/dev/null 2>&1 </dev/null

qn_wine "$exe" -o 'Z:'"$(echo "$work/out" | tr / '\\')" >stdout.txt 2>stderr.txt
rc=$?
[ "$rc" = 0 ] || qn_fail "exit status $rc: $(tail -3 stderr.txt)"
zip="$(ls out/*.zip | head -1)"
pw="$(cat "$root/tests/data/test-archive-password")"
7z x -y -p"$pw" "$zip" -oex >/dev/null 2>&1 || qn_fail "7z cannot extract $zip"
[ -f ex/summary/drives.json ] || qn_fail "no summary/drives.json"
python3 - ex/summary/drives.json <<'PY' || qn_fail "drives.json: see above"
import json, sys
r = json.load(open(sys.argv[1]))
d = {x["drive"]: x for x in r["drives"]}
def want(cond, what):
    if not cond:
        print("drives.json:", what, json.dumps(r, indent=1)[:3000], file=sys.stderr)
        sys.exit(1)
want(r["drive_list"]["source"] == "GetLogicalDriveStringsW", "drive list source")
for k in "CEFG":
    want(k in d, "drive %s listed" % k)
want(d["C"]["contents_read"] and d["C"]["in_drive_list"], "C read")
want(not d["C"]["ntfs_data_drive"] and d["C"]["not_ntfs_data_drive"].startswith("the system drive"), "C not a data drive")
want(d["E"]["contents_read"] and d["E"]["type"] == "fixed", "E read, fixed")
want(d["E"]["ntfs_data_drive"] is True and "not_ntfs_data_drive" not in d["E"], "E an NTFS data drive")
want(d["F"]["type"] == "remote" and not d["F"]["in_drive_list"] and not d["F"]["contents_read"], "F remote, not read")
want(d["F"]["reason"] == "network drive (DRIVE_REMOTE): shares are not read (issue #102)", "F reason")
want(d["G"]["type"] == "cdrom" and d["G"]["in_drive_list"], "G a CD-ROM in the list")
want(d["G"]["not_ntfs_data_drive"].startswith("not a fixed disk (cdrom)"), "G not a data drive")
PY
grep -q "drive F: not read, network drive (DRIVE_REMOTE)" out/*.log || qn_fail "the log does not say F is not read"
if find ex/files -path '*/F/*' -o -path '*/G/*' 2>/dev/null | grep -q .; then qn_fail "files of F or G in the archive"; fi
grep -rq "share-file.txt\|disc-file.txt" ex/ && qn_fail "a file of F or G is named in the archive"
echo "ok"
