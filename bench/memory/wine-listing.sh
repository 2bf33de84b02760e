#!/bin/bash
# What Wine itself costs a process that lists one big folder, without quarrion.
#
#   bench/memory/wine-listing.sh [--files N]
#
# Stages N files (default 99,000, BENCH-nnnnnn.job: the staged Tasks folder
# of peak-memory.sh) in a fresh Wine prefix, builds wine_listing.cpp with the MinGW 64-bit
# compiler and runs it: the folder is listed through NtQueryDirectoryFile as the checked view
# lists it, nothing of it kept, and the program prints its working set and private bytes
# before, after the listing, after the folder's handle is closed and after another folder is
# listed. Wine reads a folder whole at the first query and keeps its copy (names in three
# forms) until a later query after the handle is closed; Windows lists a folder from the file
# system's own cache, which is not the process's memory. The difference is what part of a
# peak-memory.sh figure is Wine's and not the program's.
set -euo pipefail
files=99000
while [ $# -gt 0 ]; do
    case "$1" in
        --files) files="$2"; shift 2 ;;
        -h|--help) sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[[ "$files" =~ ^[0-9]+$ ]] && [ "$files" -ge 1 ] && [ "$files" -le 999999 ] ||
    { echo "--files: 1 to 999999" >&2; exit 2; }
command -v x86_64-w64-mingw32-g++ >/dev/null || { echo "x86_64-w64-mingw32-g++ is missing" >&2; exit 1; }

root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/scripts/wine-env.sh"
prefix="$root/build/bench-listing.$$"
cleanup() { qn_wine_stop; rm -rf "$prefix"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

qn_wine_new_prefix "$prefix"
big="$prefix/drive_c/bench/big"
small="$prefix/drive_c/bench/small"
mkdir -p "$big" "$small"
touch "$small/one"
# One stream cut into pieces: thousands of files without a process per file.
head -c "$((files * 64))" /dev/zero | split -b 64 -a 6 -d --additional-suffix=.job - "$big/BENCH-"
x86_64-w64-mingw32-g++ -O2 -static -o "$prefix/drive_c/bench/wine_listing.exe" \
    "$root/bench/memory/wine_listing.cpp" -lpsapi
echo "Wine $("$WINELOADER" --version 2>/dev/null || echo '(version unknown)'), $files files in one folder"
WINEDEBUG=-all "$WINELOADER" 'C:\bench\wine_listing.exe' 'C:\bench\big' 'C:\bench\small'
