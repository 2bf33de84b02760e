# Sourced by scenarios after lib.sh (with $exe and $root set): a staged Wine machine that
# the whole default collection has something to find on, and the checks of an archive
# shared by the fault sweeps.
#
# qn_stage_machine PREFIX WORK makes a prefix of its own (with its own wineserver) and stages:
#   - a profile known only from ProfileList (SID $qn_stage_sid, C:\users\qnsweep) with an
#     NTUSER.DAT-like hive and its log, a Chrome History database, a Firefox places.sqlite,
#     and a Run value in its HKEY_USERS hive;
#   - a Run value under HKLM;
#   - event logs under C:\windows\system32\winevt\Logs;
#   - files over size caps (sparse): a 300 MB event log (max_size 256 MB), a 5 MB cookie
#     file (max_size 4 MB), a 20 MB program in the user's Temp (max_size 16 MB, hashed
#     without being stored);
#   - with ntfs-3g and FUSE, drive E: on an NTFS image (its device the image file) with a
#     Recycle Bin index file held open without sharing, so that it can only be read from
#     the raw volume.
# qn_stage_ready before each run; qn_stage_check EXDIR checks that a complete run's extracted
# archive holds all of that, under the definitions of the default collection that name it.

qn_stage_sid='S-1-5-21-1604126741-2718390213-3016624470-1001'
qn_stage_held='E:\$Recycle.Bin\'"$qn_stage_sid"'\$IQNHELD.txt'
qn_stage_ntfs=""     # "yes" once E: is staged
qn_stage_work=""
qn_stage_prefix=""   # the prefix made here: the only one qn_stage_cleanup stops and removes
qn_stage_hold_pid=""

qn_winpath() { echo "Z:$1" | tr / '\\'; }

qn_stage_reg_add() {
    qn_wine reg add "$@" /f >/dev/null 2>&1 || { echo "staging: reg add $* failed" >&2; return 1; }
}

# Random content after a file type's magic (a printf format), so that the archive grows with
# what is collected.
qn_stage_random_file() {  # bytes, path, magic
    mkdir -p "$(dirname "$2")"
    { printf "$3"; head -c "$1" /dev/urandom; } > "$2"
}

qn_stage_machine() {
    local prefix="$1" work="$2"
    qn_stage_work="$work"
    qn_wine_new_prefix "$prefix" || return 1
    qn_stage_prefix="$prefix"
    local c="$WINEPREFIX/drive_c" sid="$qn_stage_sid"
    local p="$c/users/qnsweep"
    local roaming="$p/AppData/Roaming" local_="$p/AppData/Local"
    qn_stage_reg_add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList\'"$sid" /v ProfileImagePath \
        /t REG_EXPAND_SZ /d 'C:\users\qnsweep' || return 1
    qn_stage_reg_add 'HKLM\Software\Microsoft\Windows\CurrentVersion\Run' /v QnSweepUpdater \
        /d 'C:\ProgramData\QnSweep\updater.exe --silent' || return 1

    qn_stage_random_file 262144 "$p/NTUSER.DAT" 'regf'
    qn_stage_random_file 65536 "$p/NTUSER.DAT.LOG1" 'DIRT'
    qn_stage_random_file 200000 "$local_/Google/Chrome/User Data/Default/History" 'SQLite format 3\0'
    qn_stage_random_file 150000 "$roaming/Mozilla/Firefox/Profiles/q1n2s3w4.default-release/places.sqlite" 'SQLite format 3\0'
    local logs="$c/windows/system32/winevt/Logs"
    qn_stage_random_file 131072 "$logs/System.evtx" 'ElfFile\0'
    qn_stage_random_file 131072 "$logs/Security.evtx" 'ElfFile\0'
    qn_stage_random_file 65536 "$logs/Application.evtx" 'ElfFile\0'
    qn_stage_random_file 65536 "$logs/Microsoft-Windows-PowerShell%4Operational.evtx" 'ElfFile\0'
    # Over the caps: sparse, so they cost no disk and read fast when hashed.
    printf 'ElfFile\0' > "$logs/Microsoft-Windows-QnSweep%4Operational.evtx"
    truncate -s 300M "$logs/Microsoft-Windows-QnSweep%4Operational.evtx"
    mkdir -p "$roaming/Microsoft/Windows/Cookies" "$local_/Temp"
    printf 'cookie' > "$roaming/Microsoft/Windows/Cookies/qnsweep@example[1].txt"
    truncate -s 5M "$roaming/Microsoft/Windows/Cookies/qnsweep@example[1].txt"
    printf 'MZ' > "$local_/Temp/qnsweep-setup.exe"
    truncate -s 20M "$local_/Temp/qnsweep-setup.exe"

    if command -v ntfs-3g >/dev/null && [ -e /dev/fuse ] && [ -f "$(dirname "$exe")/tests/qn_hold.exe" ]; then
        qn_stage_ntfs_drive || return 1
    else
        echo "staging: no NTFS drive E: (needs ntfs-3g, FUSE and tests/qn_hold.exe)"
    fi
}

qn_stage_ntfs_drive() {
    local w="$qn_stage_work" bin
    mkdir -p "$w/e-root"
    dd if=/dev/zero of="$w/e.img" bs=1M count=32 status=none
    mkntfs -F -Q -q "$w/e.img" >/dev/null 2>&1 || { echo "staging: mkntfs failed" >&2; return 1; }
    if ! ntfs-3g "$w/e.img" "$w/e-root" 2>/dev/null; then
        echo "staging: no NTFS drive E: (cannot mount an ntfs-3g image here)"
        return 0
    fi
    bin="$w/e-root/\$Recycle.Bin/$qn_stage_sid"
    mkdir -p "$bin"
    head -c 300000 /dev/urandom > "$bin/\$IQNHELD.txt"
    printf 'not held' > "$bin/\$IQNFREE.txt"
    fusermount -u "$w/e-root" 2>/dev/null || umount "$w/e-root"
    # Read-only during the runs, so that the raw reader sees on the image what the mount shows.
    ntfs-3g -o ro "$w/e.img" "$w/e-root" || { echo "staging: read-only mount failed" >&2; return 1; }
    ln -sfn "$w/e-root" "$WINEPREFIX/dosdevices/e:"
    ln -sfn "$w/e.img" "$WINEPREFIX/dosdevices/e::"
    # The server reads the drive mapping when it starts.
    qn_wine_stop
    "$WINESERVER" -p >/dev/null 2>&1 </dev/null
    qn_stage_ntfs=yes
}

# Makes the machine ready for a run; call it before each one. The prefix's server keeps
# HKEY_USERS\<SID> only while it runs (as Windows keeps a hive only while it is loaded) and
# the holder is one of its processes (Ctrl-C in the prefix and wineserver -k end it), so both
# are set up again: the server up, the user's Run value, and E:'s staged file held open
# without sharing until qn_stage_hold_stop.
qn_stage_ready() {
    "$WINESERVER" -p >/dev/null 2>&1 </dev/null
    qn_stage_reg_add 'HKU\'"$qn_stage_sid"'\Software\Microsoft\Windows\CurrentVersion\Run' /v QnSweepSync \
        /d 'C:\users\qnsweep\AppData\Local\Temp\qnsweep-setup.exe /sync' || return 1
    [ "$qn_stage_ntfs" = yes ] || return 0
    qn_stage_hold_stop
    local w="$qn_stage_work"
    rm -f "$w/hold-ready" "$w/hold-stop"
    "$WINELOADER" "$(dirname "$exe")/tests/qn_hold.exe" "$qn_stage_held" \
        "$(qn_winpath "$w/hold-ready")" "$(qn_winpath "$w/hold-stop")" </dev/null >/dev/null 2>&1 &
    qn_stage_hold_pid=$!
    for _ in $(seq 1 300); do [ -f "$w/hold-ready" ] && return 0; sleep 0.1; done
    echo "staging: the holder did not take $qn_stage_held" >&2
    return 1
}

qn_stage_hold_stop() {
    [ -n "$qn_stage_hold_pid" ] || return 0
    touch "$qn_stage_work/hold-stop"
    for _ in $(seq 1 50); do kill -0 "$qn_stage_hold_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$qn_stage_hold_pid" 2>/dev/null
    wait "$qn_stage_hold_pid" 2>/dev/null
    qn_stage_hold_pid=""
}

qn_stage_cleanup() {
    qn_stage_hold_stop
    if [ -n "$qn_stage_prefix" ] && [ "${WINEPREFIX:-}" = "$qn_stage_prefix" ]; then
        qn_wine_stop
        rm -rf "$qn_stage_prefix"
    fi
    if [ "$qn_stage_ntfs" = yes ]; then
        fusermount -u "$qn_stage_work/e-root" 2>/dev/null || umount "$qn_stage_work/e-root" 2>/dev/null
    fi
    [ -n "$qn_stage_work" ] && rm -f "$qn_stage_work/e.img"
}

# Checks an extracted complete archive against what was staged: each staged file is in it
# byte for byte with a record of the definition that names it, each file over a cap has a
# record that withholds it, the Run values are recorded and the held file was read raw.
qn_stage_check() {
    local ex="$1"
    python3 - "$ex" "$WINEPREFIX/drive_c" "$qn_stage_sid" "$qn_stage_ntfs" "$qn_stage_work" <<'PY'
import glob, hashlib, json, os, sys
ex, c, sid, ntfs, work = sys.argv[1:6]
recs = []
for p in glob.glob(os.path.join(ex, "artifacts", "*", "*.json")):
    try:
        r = json.load(open(p, encoding="utf-8"))
    except ValueError:
        continue
    if isinstance(r, dict):
        recs.append(r)
by_path = {}
for r in recs:
    path = (r.get("origin") or {}).get("path")
    if path:
        by_path.setdefault(path.lower(), []).append(r)
bad = []
def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for b in iter(lambda: f.read(1 << 20), b""):
            h.update(b)
    return h.hexdigest()
def copied(rel, definition):
    want = sha(os.path.join(c, rel))
    rs = [r for r in by_path.get(("C/" + rel).lower(), []) if r.get("artifact") == definition]
    if not rs:
        bad.append("no %s record of C/%s" % (definition, rel)); return
    for r in rs:
        if r.get("hashes", {}).get("SHA-256") != want:
            bad.append("%s record of C/%s: hashes %s" % (definition, rel, r.get("hashes")))
        elif r.get("export_path"):
            if sha(os.path.join(ex, r["export_path"])) != want:
                bad.append("C/%s: the stored bytes differ" % rel)
        elif not r.get("duplicate_of"):
            bad.append("%s record of C/%s has no content: %s" % (definition, rel, json.dumps(r)))
def withheld(rel, definition, cap, hashed):
    rs = [r for r in by_path.get(("C/" + rel).lower(), []) if r.get("artifact") == definition]
    if not rs:
        bad.append("no %s record of C/%s" % (definition, rel)); return
    for r in rs:
        a = r.get("attributes", {})
        if r.get("export_path") or a.get("size_cap") != cap or not a.get("content_withheld"):
            bad.append("C/%s not withheld by %s: %s" % (rel, cap, json.dumps(r)))
        if hashed and a.get("hash_withheld", {}).get("sha256") != sha(os.path.join(c, rel)):
            bad.append("C/%s withheld without its hash: %s" % (rel, json.dumps(r)))
    for r in by_path.get(("C/" + rel).lower(), []):
        if r.get("export_path"):
            bad.append("C/%s over its cap was stored by %s" % (rel, r.get("artifact")))
u = "users/qnsweep/"
copied(u + "NTUSER.DAT", "WindowsUserRegistryHiveFiles")
copied(u + "NTUSER.DAT.LOG1", "WindowsUserRegistryHiveFiles")
copied(u + "AppData/Local/Google/Chrome/User Data/Default/History", "ChromiumBasedBrowsersHistoryDatabaseFile")
copied(u + "AppData/Roaming/Mozilla/Firefox/Profiles/q1n2s3w4.default-release/places.sqlite", "FirefoxHistoryFile")
for log in ("System", "Security", "Application", "Microsoft-Windows-PowerShell%4Operational"):
    copied("windows/system32/winevt/Logs/%s.evtx" % log, "WindowsEventLogAllFiles")
withheld("windows/system32/winevt/Logs/Microsoft-Windows-QnSweep%4Operational.evtx", "WindowsEventLogAllFiles", "max_size", False)
withheld(u + "AppData/Roaming/Microsoft/Windows/Cookies/qnsweep@example[1].txt", "InternetExplorerCookiesFile", "max_size", False)
withheld(u + "AppData/Local/Temp/qnsweep-setup.exe", "TempHiddenFiles", "max_size", True)
keys = {}
for r in recs:
    if r.get("type") == "windows-registry-key" and r.get("artifact") == "WindowsRunKeys":
        keys[r.get("key", "").lower()] = json.dumps(r)
for key, value in (("HKEY_USERS\\%s\\Software\\Microsoft\\Windows\\CurrentVersion\\Run" % sid, "QnSweepSync"),
                   ("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "QnSweepUpdater")):
    if value not in keys.get(key.lower(), ""):
        bad.append("no WindowsRunKeys record of %s with %s" % (key, value))
if ntfs == "yes":
    held = by_path.get(("E/$Recycle.Bin/%s/$IQNHELD.txt" % sid).lower(), [])
    if not held:
        bad.append("no record of the held file on E:")
    for r in held:
        if r.get("attributes", {}).get("read_via") != "raw_ntfs":
            bad.append("the held file was not read raw: %s" % json.dumps(r))
        elif r.get("hashes", {}).get("SHA-256") != sha(os.path.join(work, "e-root", "$Recycle.Bin", sid, "$IQNHELD.txt")):
            bad.append("the held file's hash differs: %s" % json.dumps(r))
for b in bad:
    print("staged: " + b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}

# The archive's entry names, in the order of its central directory (7-Zip's listing).
qn_names() {
    7z l -slt -p"$(cat "$root/tests/data/test-archive-password")" "$1" 2>/dev/null |
        sed -n '/^----------$/,$ s/^Path = //p'
}

# Entry names with the per-run ids taken out: "artifacts/D/file--<uuid>.json" becomes
# "artifacts/D/file--*.json", so two runs' listings compare by folder and kind.
qn_norm_names() {
    sed -E 's/--[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/--*/'
}

# 7-Zip's own test of every entry (AES authentication code and CRC-32); prints what it says
# when it finds anything wrong.
qn_7z_test() {
    local out
    out="$(7z t -p"$(cat "$root/tests/data/test-archive-password")" "$1" 2>&1)"
    local rc=$?
    if [ $rc != 0 ] || echo "$out" | grep -qi -e warning -e error; then
        echo "$out" | grep -i -e warn -e error -e "^Is not" | head -8
        return 1
    fi
}

# The archive verifier: the native build's, else the Windows build's beside quarrion.exe.
qn_verifier() {
    if [ -x "$root/build/linux/quarrion-verify" ]; then
        echo "$root/build/linux/quarrion-verify"
    elif [ -f "$(dirname "$exe")/quarrion-verify.exe" ]; then
        echo "$(dirname "$exe")/quarrion-verify.exe"
    else
        return 1
    fi
}

# qn_verify ARCHIVE: quarrion-verify's output on stdout, its exit status as the status
# (lib.sh may define it already).
declare -F qn_verify >/dev/null || qn_verify() {
    local v pwf="$root/tests/data/test-archive-password"
    v="$(qn_verifier)" || { echo "quarrion-verify is not built"; return 2; }
    case "$v" in
        *.exe) qn_wine "$v" --password-file "$(qn_winpath "$pwf")" "$(qn_winpath "$(realpath "$1")")" ;;
        *) "$v" --password-file "$pwf" "$1" ;;
    esac
}

# qn_salvage OUT ARCHIVE: quarrion-verify --salvage.
qn_salvage() {
    local v pwf="$root/tests/data/test-archive-password"
    v="$(qn_verifier)" || { echo "quarrion-verify is not built"; return 2; }
    case "$v" in
        *.exe) qn_wine "$v" --salvage "$(qn_winpath "$(realpath -m "$1")")" --password-file "$(qn_winpath "$pwf")" \
            "$(qn_winpath "$(realpath "$2")")" ;;
        *) "$v" --salvage "$1" --password-file "$pwf" "$2" ;;
    esac
}

# qn_verify_ok ARCHIVE: quarrion-verify finds no problem (exit 0 and a last line that says
# "0 problems"); prints its last line, and its other lines on stderr when it fails.
qn_verify_ok() {
    local out rc
    qn_verifier >/dev/null || { echo "quarrion-verify is not built"; return 1; }
    out="$(qn_verify "$1" 2>&1)"; rc=$?
    echo "$out" | tail -1
    [ $rc = 0 ] || { echo "$out" | head -20 >&2; return 1; }
    echo "$out" | tail -1 | grep -q " 0 problems; " || return 1
}

# qn_compare_runs WHOLE RUN STDOUT [K [AHEAD]]: compares a stopped run's entry names (RUN,
# normalized) with a complete run's (WHOLE) on the same machine; STDOUT is the complete run's
# console output, which gives the definitions' order. Entries are written in collection order,
# so with L the last definition (by that order) that has an entry in RUN:
#   - every name of RUN is in WHOLE at least as often (summary/incomplete.json aside);
#   - every definition before L, and before K when the incomplete record names the K-th as the
#     one being collected when the run stopped, has as many entries in artifacts/<name>/ and
#     process/<name>/ as in WHOLE (its collection had finished);
#   - with K, L is at most K + AHEAD (nothing after the stop, AHEAD definitions of slack).
# Prints "L n"; problems go to stderr and make the status 1. The folders of definitions that
# provide parameters (in library/, collected whenever a parameter is first needed, and again
# in their own turn) are only held to the first rule.
qn_compare_runs() {
    python3 - "$root/library" "$@" <<'PY'
import collections, glob, os, re, sys
providers = set()
for f in glob.glob(os.path.join(sys.argv.pop(1), "*.yaml")):
    name = None
    for line in open(f, encoding="utf-8"):
        m = re.match(r"^- name: *(\S+)", line)
        if m:
            name = m.group(1)
        elif name and re.match(r"^\s+provides:", line):
            providers.add(name)
whole = [l.rstrip("\n") for l in open(sys.argv[1])]
run = [l.rstrip("\n") for l in open(sys.argv[2])]
order = []
for line in open(sys.argv[3], errors="replace"):
    m = re.match(r"^Collecting (\S+) \((\d+)/(\d+)\)$", line.rstrip("\r\n"))
    if m:
        order.append(m.group(1))
k = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else None
ahead = int(sys.argv[5]) if len(sys.argv) > 5 else 0
n = len(order)
bad = []
cw, cr = collections.Counter(whole), collections.Counter(run)
for name, c in sorted(cr.items()):
    if name != "summary/incomplete.json" and c > cw[name]:
        bad.append("%s: %d in this run, %d in the complete run" % (name, c, cw[name]))
def folders(names):
    f = collections.Counter()
    for x in names:
        parts = x.split("/")
        if len(parts) >= 3 and parts[0] in ("artifacts", "process"):
            f[(parts[1], parts[0])] += 1
    return f
fw, fr = folders(whole), folders(run)
last = 0
for i, d in enumerate(order, 1):
    if d not in providers and (fr[(d, "artifacts")] or fr[(d, "process")]):
        last = i
below = max(last, k or 0)
for i, d in enumerate(order[:max(below - 1, 0)], 1):
    if d in providers:
        continue
    for kind in ("artifacts", "process"):
        if fr[(d, kind)] != fw[(d, kind)]:
            bad.append("%s/%s (definition %d, finished before %d): %d entries, %d in the complete run"
                       % (kind, d, i, below, fr[(d, kind)], fw[(d, kind)]))
if k is not None and last > k + ahead:
    bad.append("entries of definition %d (%s), after the one the record names (%d)" % (last, order[last - 1], k))
for b in bad[:20]:
    print("compare: " + b, file=sys.stderr)
if len(bad) > 20:
    print("compare: ... and %d more" % (len(bad) - 20), file=sys.stderr)
print(last, n)
sys.exit(1 if bad else 0)
PY
}

# The incomplete record's field, from an archive (empty when it is not there).
qn_incomplete_field() {
    7z x -so -p"$(cat "$root/tests/data/test-archive-password")" "$1" summary/incomplete.json 2>/dev/null |
        python3 -c 'import json, sys
try:
    v = json.load(sys.stdin).get(sys.argv[1], "")
except ValueError:
    v = ""
print(v)' "$2"
}

# One run of the collection in the background, its console output in $qn_stage_work/NAME.out
# and NAME.err. qn_run_start NAME OUTDIR sets qn_pid (the Wine process's); the program runs
# under a subshell that waits for it, so that bash has no job of its own to report when a
# sweep kills it. qn_run_wait_line NAME REGEX waits at most 5 minutes for such a line (fails
# when the program ends first). qn_run_finish NAME waits at most 4 minutes, which covers a
# cut, and sets qn_rc (a text when the program had to be killed).
qn_run_start() {
    qn_stage_ready || qn_fail "cannot make the machine ready"
    mkdir -p "$2"
    local pidfile="$qn_stage_work/$1.pid"
    rm -f "$pidfile"
    (
        "$WINELOADER" "$exe" -o "$(qn_winpath "$2")" </dev/null >"$qn_stage_work/$1.out" 2>"$qn_stage_work/$1.err" &
        echo $! > "$pidfile.new" && mv "$pidfile.new" "$pidfile"
        wait $!
    ) 2>/dev/null &
    qn_waiter=$!
    for _ in $(seq 1 100); do [ -s "$pidfile" ] && break; sleep 0.05; done
    qn_pid="$(cat "$pidfile" 2>/dev/null)"
    [ -n "$qn_pid" ] || qn_fail "$1: the program did not start"
}
qn_run_wait_line() {
    for _ in $(seq 1 6000); do
        grep -q "$2" "$qn_stage_work/$1.out" 2>/dev/null && return 0
        kill -0 "$qn_pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
qn_run_finish() {
    for _ in $(seq 1 2400); do kill -0 "$qn_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$qn_pid" 2>/dev/null; then
        kill -9 "$qn_pid"
        wait "$qn_waiter"; qn_rc="hung (killed after 4 minutes)"
    else
        wait "$qn_waiter"; qn_rc=$?
    fi
    qn_pid=""
    qn_stage_hold_stop
}

# qn_wine_signal_deadlock NAME, after a SIGINT to the running program: whether Wine has
# deadlocked the process. Wine 8 runs a console's Ctrl-C by creating a thread from inside its
# SIGINT handler; when the signal lands while the thread it interrupts holds the C library's
# malloc lock (inside malloc, or forking a command's process), creating that thread waits for
# the lock for ever: no handler of the program runs and the process never ends. The sign: no
# "received" line within 20 s while the process is still there; with gdb, also a thread
# whose stack shows NtCreateThreadEx called from a signal handler (without gdb, or when it
# cannot attach, the first sign stands alone).
qn_wine_signal_deadlock() {
    for _ in $(seq 1 200); do
        grep -q "^received " "$qn_stage_work/$1.out" && return 1
        kill -0 "$qn_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    command -v gdb >/dev/null || return 0
    local stacks
    stacks="$(timeout 60 gdb -p "$qn_pid" -batch -ex "thread apply all bt 16" 2>/dev/null)"
    echo "$stacks" | grep -q "^Thread " || return 0
    echo "$stacks" | grep -A4 " NtCreateThreadEx " | grep -q "<signal handler called>"
}

# The complete run every sweep compares with, into $qn_stage_work/whole: it must end with
# status 0, hold what was staged and pass quarrion-verify and 7-Zip. Sets qn_whole_zip,
# qn_whole_n (definitions), qn_span (seconds from the first definition's start to the
# last's); writes whole.names (normalized), whole.out and whole.timed (each console line with
# the time it appeared).
qn_reference_run() {
    local verdict
    qn_run_start whole "$qn_stage_work/whole"
    # GNU tail follows the file as it grows and ends with the program.
    tail --pid="$qn_pid" -n +1 -F "$qn_stage_work/whole.out" 2>/dev/null |
        while IFS= read -r line; do printf '%s %s\n' "${EPOCHREALTIME/,/.}" "$line"; done > "$qn_stage_work/whole.timed" &
    local timer=$!
    qn_run_finish whole
    wait "$timer"
    [ "$qn_rc" = 0 ] || qn_fail "the complete run: exit status $qn_rc: $(tail -3 "$qn_stage_work/whole.err")"
    qn_whole_zip="$(ls "$qn_stage_work"/whole/*.zip)"
    7z x -y -p"$(cat "$root/tests/data/test-archive-password")" "$qn_whole_zip" -o"$qn_stage_work/whole-ex" >/dev/null 2>&1 ||
        qn_fail "7z cannot extract the complete run's archive"
    qn_stage_check "$qn_stage_work/whole-ex" || qn_fail "the complete run did not collect what was staged"
    qn_7z_test "$qn_whole_zip" || qn_fail "7-Zip: the complete run's archive"
    verdict="$(qn_verify_ok "$qn_whole_zip")" || qn_fail "quarrion-verify: the complete run's archive: $verdict"
    case "$verdict" in *"; complete") ;; *) qn_fail "the complete run's archive: $verdict" ;; esac
    qn_names "$qn_whole_zip" | qn_norm_names > "$qn_stage_work/whole.names"
    qn_whole_n="$(grep -c '^Collecting .* ([0-9]*/[0-9]*)$' "$qn_stage_work/whole.out")"
    [ "$(grep -c ' Collecting .* ([0-9]*/[0-9]*)$' "$qn_stage_work/whole.timed")" = "$qn_whole_n" ] ||
        qn_fail "the complete run's console lines were not all timed"
    qn_span="$(qn_moment 1 1 | cut -d' ' -f4)"
    echo "a complete run: $(wc -l < "$qn_stage_work/whole.names") entries, $qn_whole_n definitions begun over ${qn_span}s; $verdict"
}

# qn_moment I N: the I-th of N moments spread evenly over the complete run's collection (the
# middles of N equal slices of the time from the first definition's start to the last's),
# anchored to the collection's progress so that a slower or faster run is hit at the same
# place: prints "J OFFSET NAME SPAN", the definition J whose start the moment follows in the
# complete run, OFFSET seconds after it.
qn_moment() {
    python3 - "$qn_stage_work/whole.timed" "$1" "$2" <<'PY'
import re, sys
starts = []
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"^(\S+) Collecting (\S+) \((\d+)/(\d+)\)$", line.rstrip("\r\n"))
    if m:
        starts.append((float(m.group(1)), int(m.group(3)), m.group(2)))
i, n = int(sys.argv[2]), int(sys.argv[3])
first, last = starts[0][0], starts[-1][0]
target = first + (last - first) * (i - 0.5) / n
t, j, name = max((s for s in starts if s[0] <= target), key=lambda s: (s[0], s[1]))
print("%d %.2f %s %.1f" % (j, target - t, name, last - first))
PY
}

# A verifier's verdict for a sweep's point line: at most 150 characters.
qn_short() {
    if [ ${#1} -le 150 ]; then echo "$1"; else echo "${1:0:147}..."; fi
}

# The definition the incomplete record names as the one being collected: its index, 0 before
# the collection, definitions + 1 while closing.
qn_incomplete_index() {
    case "$(qn_incomplete_field "$1" phase)" in
        closing) echo $((qn_whole_n + 1)) ;;
        starting) echo 0 ;;
        *) qn_incomplete_field "$1" artifact_index ;;
    esac
}
