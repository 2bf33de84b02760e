#!/bin/bash
# Builds the NTFS volume the raw reader's host tests read: mkntfs on a sparse image file,
# filled through an ntfs-3g (FUSE) mount. Usage: make-test-volume.sh <work dir>
# Leaves <work dir>/volume.img. Exit status 77: this machine cannot mount it.
set -euo pipefail
work="$1"
img="$work/volume.img"
mnt="$work/mnt"
rm -rf "$work"
mkdir -p "$mnt"
truncate -s 96M "$img"
command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null || { echo "no mkntfs/ntfs-3g" >&2; exit 77; }
mkntfs -F -Q -q "$img" >/dev/null 2>&1
ntfs-3g "$img" "$mnt" -o streams_interface=windows || { echo "cannot mount with ntfs-3g (FUSE)" >&2; exit 77; }
trap 'fusermount -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true' EXIT
python3 - "$mnt" <<'PY'
import os, random, sys
m = sys.argv[1]
rnd = random.Random(20240607)
def data(n):
    return rnd.randbytes(n)
def put(name, content):
    with open(os.path.join(m, name), "wb") as f:
        f.write(content)

put("small.txt", b"a small file, resident in its record\n")
put("empty.txt", b"")
put("medium.bin", data(3000))
put("big.bin", data(5 * 1024 * 1024 + 123))
put("MixedCase.TXT", b"found whatever the case\n")

# Fragmentation: fill the volume, then free every other cluster of it; files written
# next land in one-cluster holes. frag.bin gets some dozens of runs; listed.bin so many
# that its runlist outgrows the record and its $DATA is spread over extension records
# named by an attribute list.
os.mkdir(os.path.join(m, "holes"))
for i in range(2400):
    put("holes/h%05d" % i, data(4096))
st = os.statvfs(m)
with open(os.path.join(m, "filler"), "wb") as f:
    left = st.f_bavail * st.f_frsize - 256 * 1024
    while left > 0:
        n = min(left, 1 << 20)
        f.write(bytes(n))
        left -= n
for i in range(0, 2400, 2):
    os.unlink(os.path.join(m, "holes/h%05d" % i))
put("frag.bin", data(60 * 4096 + 99))
put("listed.bin", data(1000 * 4096 + 77))
os.unlink(os.path.join(m, "filler"))

# Sparse: data at the start, past 2 GiB and past 4 GiB, 4.5 GiB in all.
with open(os.path.join(m, "sparse.bin"), "wb") as f:
    f.write(data(5000))
    f.seek(2 * 1024**3 + 7)
    f.write(data(70000))
    f.seek(4 * 1024**3 + 12345)
    f.write(data(100))
    f.truncate(4 * 1024**3 + 512 * 1024**2 + 3)

# Named streams.
put("ads.txt", b"the unnamed stream\n")
put("ads.txt:small", b"a small named stream\n")
put("ads.txt:big", data(300 * 1024 + 5))

# Hard links.
os.mkdir(os.path.join(m, "sub"))
put("linked.txt", b"one file, two names\n")
os.link(os.path.join(m, "linked.txt"), os.path.join(m, "sub", "second-name.txt"))

# Enough names in one directory for an index of several nodes.
os.mkdir(os.path.join(m, "many"))
for i in range(1500):
    put("many/entry_%04d_with_a_longer_name.txt" % (1499 - i), b"%d\n" % i)

# Compressed files: a directory marked compressed (attribute 0x800) compresses new files.
os.mkdir(os.path.join(m, "packed"))
os.setxattr(os.path.join(m, "packed"), "system.ntfs_attrib_be", (0x10 | 0x800).to_bytes(4, "big"))
text = b"".join(b"line %d of a text that compresses well\n" % (i % 97) for i in range(9000))
put("packed/text.txt", text)
put("packed/random.bin", data(200 * 1024 + 9))
put("packed/zeros.bin", bytes(150 * 1024))
put("packed/mixed.bin", data(70000) + bytes(100000) + text[:60000])
PY
sync
fusermount -u "$mnt"
trap - EXIT
