#!/bin/bash
# Peak memory of one whole default collection under Wine, beside a trivial Wine program.
#
#   bench/memory/peak-memory.sh [--small N] [--small-bytes B] [--log-mib M] [--no-strip]
#                               [--vs-7z] [--keep] [path/to/quarrion.exe]
#
# Builds nothing: it measures the quarrion.exe it is given (default build/win64/quarrion.exe,
# the 64-bit build; this machine cannot run 32-bit Wine). It makes its own Wine prefix in
# build/bench-memory.<pid> (removed afterwards, its wineserver stopped) and stages work into it
# that the default collection copies:
#   - N small files (default 3000, at most 297,000) of B bytes (default 4096, base64 text):
#     the first 99,000 as C:\Windows\Prefetch\BENCH-nnnnnn.pf (WindowsPrefetchFiles: *.pf),
#     the next 99,000 as C:\Windows\Tasks\BENCH-nnnnnn.job (WindowsScheduledTasks: *.job),
#     the rest as C:\Windows\System32\Tasks\BENCH-nnnnnn (WindowsScheduledTasks: **10); no
#     caps, and each folder below a pattern's cap of 100,000 matches;
#   - three event logs of M MiB each (default 8, random bytes) as
#     C:\Windows\System32\winevt\Logs\{Application,Security,System}.evtx.
# --small 0 --log-mib 0 runs on the bare prefix.
#
# Each program runs once, alone, while every 100 ms the script reads VmRSS and VmHWM from
# /proc/<pid>/status of the Wine process that runs it: the process whose Windows image (first
# word of /proc/<pid>/cmdline, the image path Wine puts there) ends in the program's name and
# whose environment carries this prefix, so other people's Wine runs on the machine are not
# counted. VmHWM is the kernel's own high-water mark, so the peak is exact up to the last
# sample (growth in the final 100 ms before exit is missed). Processes the program starts
# (the commands a collection runs) are separate Wine processes and are not included.
#
# Below the table, each collection's own last word on its memory (its log's "Peak memory of
# this run" line: peak working set and peak commit charge as Wine reports them).
#
# Rows of the table:
#   quarrion.exe            the file as given. A RelWithDebInfo build keeps its DWARF sections
#                           inside the PE image and Wine reads the whole image into memory,
#                           so they count in its RSS (tens of MiB).
#   quarrion.exe, stripped  a copy with the debug sections removed (x86_64-w64-mingw32-strip
#                           --strip-debug), closer to what ships; --no-strip skips it.
#   baseline                ping.exe -n 4 127.0.0.1, a Wine built-in console program that
#                           stays up about three seconds: what Wine itself costs a process.
# "over baseline" is peak RSS minus the baseline's peak RSS.
#   7z -mx=N -mmt=on        with --vs-7z: 7-Zip (Linux, native) archiving the very files the
#                           collection stored (its files/ entries, found again in the prefix),
#                           as a ZIP with AES-256 and the same password, at -mx=5 and -mx=3.
#                           The collection's time also covers what 7-Zip does not do: its
#                           records, digests, registry, commands and the rest of the default
#                           collection; 7-Zip's archive has no records.
#
# The product is the 32-bit build; this is the 64-bit build under Wine. Pointers are twice
# as wide here, so structures made mostly of pointers (lists, maps, strings' headers) are
# larger than in the product: for that part the figure is an upper bound. Wall times are of
# one run each on a shared machine: read them as rough, and the entry counts and sizes as
# the check that each run did the same work.
set -euo pipefail

usage() { sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }

small=3000
small_bytes=4096
log_mib=8
strip=1
keep=0
vs7z=0
exe=""
while [ $# -gt 0 ]; do
    case "$1" in
        --small) small="$2"; shift 2 ;;
        --small-bytes) small_bytes="$2"; shift 2 ;;
        --log-mib) log_mib="$2"; shift 2 ;;
        --no-strip) strip=0; shift ;;
        --keep) keep=1; shift ;;
        --vs-7z) vs7z=1; shift ;;
        -h|--help) usage ;;
        -*) echo "unknown option $1" >&2; usage ;;
        *) [ -z "$exe" ] || usage; exe="$1"; shift ;;
    esac
done
for n in "$small" "$small_bytes" "$log_mib"; do
    [[ "$n" =~ ^[0-9]+$ ]] || { echo "not a number: $n" >&2; exit 2; }
done
[ "$small" -le 297000 ] || { echo "--small: at most 297000" >&2; exit 2; }

root="$(cd "$(dirname "$0")/../.." && pwd)"
exe="${exe:-$root/build/win64/quarrion.exe}"
[ -f "$exe" ] || { echo "no such program: $exe" >&2; exit 1; }
exe="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")"
password="$(cat "$root/tests/data/test-archive-password")"
command -v 7z >/dev/null || { echo "7z (p7zip-full) is missing" >&2; exit 1; }
if [ "$strip" = 1 ]; then
    command -v x86_64-w64-mingw32-strip >/dev/null ||
        { echo "x86_64-w64-mingw32-strip (binutils-mingw-w64) is missing; use --no-strip" >&2; exit 1; }
fi

source "$root/scripts/wine-env.sh"
prefix="$root/build/bench-memory.$$"
results="$prefix/bench-results"
loader_pid=""
cleanup() {
    if [ -n "$loader_pid" ]; then kill "$loader_pid" 2>/dev/null || true; fi
    qn_wine_stop
    if [ "$keep" = 1 ]; then
        echo "kept: $prefix"
    else
        rm -rf "$prefix"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "making the Wine prefix $prefix"
qn_wine_new_prefix "$prefix"
mkdir -p "$results"

# --- staging -------------------------------------------------------------------------
prefetch="$prefix/drive_c/windows/Prefetch"
tasks="$prefix/drive_c/windows/Tasks"
tasks2="$prefix/drive_c/windows/system32/Tasks"
evtx="$prefix/drive_c/windows/system32/winevt/Logs"
mkdir -p "$prefetch" "$tasks" "$tasks2" "$evtx"
per_folder=99000
# stage_small <count> <folder> <suffix>: one stream cut into equal pieces, thousands of files
# without a process per file.
stage_small() {
    [ "$1" -gt 0 ] || return 0
    { base64 -w 76 </dev/urandom || true; } | head -c "$(($1 * small_bytes))" |
        split -b "$small_bytes" -a 6 -d --additional-suffix="$3" - "$2/BENCH-"
}
if [ "$small_bytes" -gt 0 ]; then
    folders=("$prefetch" "$tasks" "$tasks2")
    suffixes=(.pf .job "")
    left=$small
    for i in 0 1 2; do
        n=$((left < per_folder ? left : per_folder))
        stage_small "$n" "${folders[$i]}" "${suffixes[$i]}"
        left=$((left - n))
    done
fi
if [ "$log_mib" -gt 0 ]; then
    for name in Application Security System; do
        head -c "$((log_mib * 1024 * 1024))" /dev/urandom >"$evtx/$name.evtx"
    done
fi
staged_small=$(find "$prefetch" "$tasks" "$tasks2" -name 'BENCH-*' | wc -l)
staged_bytes=$(du -sb "$prefetch" "$tasks" "$tasks2" "$evtx" | awk '{s += $1} END {print s + 0}')

# --- measuring -----------------------------------------------------------------------
# A FIFO nobody writes to: `read -t` on it waits without starting a process per tick.
mkfifo "$results/.tick"
exec {tick_fd}<>"$results/.tick"
# usec <var>: the wall clock in microseconds, without a subshell.
usec() { local t=${EPOCHREALTIME/[.,]/}; printf -v "$1" %d $((10#$t)); }

# run_sampled <name> <image name> <command...>: runs the command under this prefix and sets
# R_wall (s), R_rc, R_hwm and R_rss (kB, maxima over the matching processes), R_n (ticks
# that saw one). Nothing is cached between ticks: a Wine process changes its command line
# when it loads its image, and a forked process changes everything when it execs.
run_sampled() {
    local name="$1" image="${2,,}"
    shift 2
    local start next now delay tmo p first ours hwm rss k v _ seen running=1
    local -a env
    R_hwm=0 R_rss=0 R_n=0 R_rc=0
    usec start
    next=$start
    "$@" >"$results/$name.stdout" 2>&1 </dev/null &
    loader_pid=$!
    while [ "$running" = 1 ]; do
        kill -0 "$loader_pid" 2>/dev/null || running=0
        seen=0
        for p in /proc/[0-9]*; do
            first=""
            IFS= read -r -d '' first 2>/dev/null <"$p/cmdline" || true
            first="${first,,}"
            [[ "$first" == *"$image" ]] || continue
            env=()
            mapfile -d '' env 2>/dev/null <"$p/environ" || true
            ours=0
            for v in "${env[@]}"; do
                if [ "$v" = "WINEPREFIX=$prefix" ]; then ours=1; break; fi
            done
            [ "$ours" = 1 ] || continue
            hwm=0 rss=0
            while read -r k v _; do
                case "$k" in
                    VmHWM:) hwm=$v ;;
                    VmRSS:) rss=$v ;;
                esac
            done 2>/dev/null <"$p/status" || true
            [ "$hwm" -le "$R_hwm" ] || R_hwm=$hwm
            [ "$rss" -le "$R_rss" ] || R_rss=$rss
            seen=1
        done
        R_n=$((R_n + seen))
        [ "$running" = 1 ] || break
        # Fixed rate: the next tick is 100 ms after the last one was due, not after the scan.
        next=$((next + 100000))
        usec now
        delay=$((next - now))
        if [ "$delay" -gt 0 ]; then
            printf -v tmo '0.%06d' "$delay"
            read -r -t "$tmo" -u "$tick_fd" _ || true
        else
            next=$now
        fi
    done
    wait "$loader_pid" || R_rc=$?
    loader_pid=""
    usec now
    R_wall=$(awk -v us="$((now - start))" 'BEGIN {printf "%.1f", us / 1e6}')
    if [ "$R_n" = 0 ]; then
        echo "warning: no process running $image was seen for $name" >&2
    fi
}

rows=()
# add_row <name> <label> <archive or empty>
add_row() {
    local name="$1" label="$2" zip="$3" size="-" entries="-" small_in="-" logs_in="-" list
    if [ -n "$zip" ]; then
        size=$(stat -c %s "$zip")
        list="$results/$name.list"
        7z l -slt -p"$password" "$zip" >"$list"
        entries=$(awk '/^----------$/ {f = 1} f && /^Path = / {n++} END {print n + 0}' "$list")
        small_in=$(grep -ciE '^Path = files/.*/windows/(prefetch/bench-[0-9]+\.pf|tasks/bench-[0-9]+\.job|system32/tasks/bench-[0-9]+)$' "$list" || true)
        logs_in=$(grep -ciE '^Path = files/.*/winevt/logs/(application|security|system)\.evtx$' "$list" || true)
        size=$(awk -v s="$size" 'BEGIN {printf "%.1f MiB", s / 1048576}')
    fi
    rows+=("$label|$R_wall|$R_rc|$size|$entries|$small_in|$logs_in|$R_hwm|$R_rss|$R_n")
}

# run_collection <name> <label> <exe>
run_collection() {
    local name="$1" label="$2" program="$3" out zip
    out="$results/$name-out"
    mkdir -p "$out"
    echo "collecting with $label ..."
    run_sampled "$name" "$(basename "$program")" \
        "$WINELOADER" "$program" -o "Z:${out//\//\\}"
    zip="$(find "$out" -maxdepth 1 -name "*.zip" | head -1)"
    [ -n "$zip" ] || echo "warning: $label left no archive (see $results/$name.stdout)" >&2
    add_row "$name" "$label" "$zip"
}

echo "baseline ..."
run_sampled baseline ping.exe "$WINELOADER" ping.exe -n 4 127.0.0.1
add_row baseline baseline ""
baseline_hwm=$R_hwm

run_collection given quarrion.exe "$exe"
if [ "$strip" = 1 ]; then
    mkdir -p "$results/stripped"
    x86_64-w64-mingw32-strip --strip-debug -o "$results/stripped/quarrion.exe" "$exe"
    run_collection stripped "quarrion.exe, stripped" "$results/stripped/quarrion.exe"
fi

if [ "$vs7z" = 1 ]; then
    # The stored files, found again in the prefix by their names compared without case (the
    # archive keeps Windows' spelling, the prefix Wine's): named streams and files outside
    # drive C have no such path and are left out, and counted.
    list="$results/given.list"
    python3 - "$list" "$prefix/drive_c" "$results/7z-files.txt" "$results/7z-missing.txt" <<'PY'
import os, sys
listing, drive, out, missing = sys.argv[1:5]
names = []
for line in open(listing, encoding="utf-8", errors="replace"):
    if line.startswith("Path = files/"):
        names.append(line[len("Path = "):].rstrip("\n"))
index = {}
for d, _, files in os.walk(drive):
    for f in files:
        full = os.path.join(d, f)
        index.setdefault(os.path.relpath(full, drive).lower(), full)
found, lost = [], []
for n in names:
    parts = n.split("/", 3)  # files / host / C / rest
    hit = index.get(parts[3].lower()) if len(parts) == 4 and parts[2].upper() == "C" else None
    (found if hit else lost).append(hit or n)
with open(out, "w") as o:
    o.write("".join(os.path.relpath(x, drive) + "\n" for x in found))
with open(missing, "w") as o:
    o.write("".join(x + "\n" for x in lost))
PY
    files7z=$(wc -l <"$results/7z-files.txt")
    echo "7-Zip over the same $files7z files ($(wc -l <"$results/7z-missing.txt") stored entries not found as files in the prefix)"
    for mx in 5 3; do
        zip7="$results/7z-mx$mx.zip"
        echo "7z -mx=$mx ..."
        run_sampled "7z-mx$mx" 7z bash -c 'cd "$1" && exec 7z a -tzip -mem=AES256 -mx="$2" -mmt=on -p"$3" "$4" @"$5"' _ \
            "$prefix/drive_c" "$mx" "$password" "$zip7" "$results/7z-files.txt"
        size=$(awk -v s="$(stat -c %s "$zip7")" 'BEGIN {printf "%.1f MiB", s / 1048576}')
        rows+=("7z -mx=$mx -mmt=on|$R_wall|$R_rc|$size|$files7z|-|-|$R_hwm|$R_rss|$R_n")
    done
fi

# --- report --------------------------------------------------------------------------
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
echo
echo "64-bit build under wine64 ($("$WINELOADER" --version 2>/dev/null || echo wine)); the product is the"
echo "32-bit build, whose pointers are half as wide: for pointer-heavy structures these figures"
echo "are an upper bound."
echo "program:  $exe ($(awk -v s="$(stat -c %s "$exe")" 'BEGIN {printf "%.1f MiB", s / 1048576}'))"
if [ "$strip" = 1 ]; then
    echo "stripped: $(awk -v s="$(stat -c %s "$results/stripped/quarrion.exe")" 'BEGIN {printf "%.1f MiB", s / 1048576}')"
fi
echo "staged:   $staged_small small files of $small_bytes bytes in C:\\Windows\\Prefetch, Tasks and System32\\Tasks, 3 event logs" \
     "of $log_mib MiB; $(mib "$((staged_bytes / 1024))") MiB in all"
echo "sampling: VmHWM/VmRSS every 100 ms; peak RSS = largest VmHWM seen"
echo
fmt="%-24s %8s %5s %12s %8s %10s %9s %14s %14s %14s %8s\n"
# shellcheck disable=SC2059
printf "$fmt" program "wall (s)" exit "archive" entries "staged .pf" "staged logs" \
    "peak RSS (MiB)" "over baseline" "max VmRSS seen" samples
for row in "${rows[@]}"; do
    IFS='|' read -r label wall rc size entries small_in logs_in hwm rss n <<<"$row"
    # shellcheck disable=SC2059
    printf "$fmt" "$label" "$wall" "$rc" "$size" "$entries" "$small_in" "$logs_in" \
        "$(mib "$hwm")" "$(mib "$((hwm - baseline_hwm))")" "$(mib "$rss")" "$n"
done
# What each collection says of itself at its end (Wine's answer to GetProcessMemoryInfo: its
# working set is the VmHWM above; its commit charge is the process's private memory).
for name in given stripped; do
    [ -d "$results/$name-out" ] || continue  # no stripped run with --no-strip
    log="$(find "$results/$name-out" -maxdepth 1 -name "*.log" | head -1)"
    [ -n "$log" ] || continue
    line="$(grep -a -o 'Peak memory of this run: .*' "$log" | tail -1 || true)"
    echo "$name: ${line:-no peak memory line in its log}"
done
