#!/bin/bash
# Makes the image the raw-reader benchmark reads: mkntfs (4 KiB clusters) on a sparse
# image file, then qn_ntfs_bench_image writes one fragmented file of <MiB> into it.
# Usage: make-bench-image.sh <qn_ntfs_bench_image> <work dir> [MiB, default 1024]
# Leaves <work dir>/bench.img holding /data/big.bin.
set -euo pipefail
writer="$1"
work="$2"
mib="${3:-1024}"
img="$work/bench.img"
PATH="$PATH:/usr/sbin:/sbin"
command -v mkntfs >/dev/null || { echo "mkntfs (ntfs-3g) is missing" >&2; exit 77; }
mkdir -p "$work"
rm -f "$img"
# Room for the file, the MFT zone mkntfs reserves and the holes' separators.
truncate -s "$((mib + mib / 4 + 128))M" "$img"
mkntfs -F -Q -q -s 512 -c 4096 "$img" >/dev/null 2>&1
"$writer" "$img" "$mib" /data/big.bin
