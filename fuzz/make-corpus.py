#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers into fuzz/corpus/<target>/ (committed; run again
after changing a seed).
  make-corpus.py            every target (the NTFS ones need mkntfs and an ntfs-3g mount)
  make-corpus.py reparse    only the targets named"""
import pathlib
import struct
import sys

JUNCTION, SYMLINK = 0xA0000003, 0xA000000C


def reparse(tag, substitute, printed, flags=None, sub_offset=None):
    sub = substitute.encode("utf-16-le", "surrogatepass")
    prn = printed.encode("utf-16-le", "surrogatepass")
    # Windows puts the substitute name first and ends each name with a NUL.
    path = sub + b"\0\0" + prn + b"\0\0"
    offset = len(sub) + 2
    head = struct.pack("<HHHH", sub_offset if sub_offset is not None else 0, len(sub), offset, len(prn))
    if flags is not None:
        head += struct.pack("<I", flags)
    body = head + path
    return struct.pack("<IHH", tag, len(body), 0) + body


SEEDS = {
    "reparse": {
        "junction": reparse(JUNCTION, "\\??\\C:\\x", "C:\\x"),
        "symlink-relative": reparse(SYMLINK, "..\\target\\file.txt", "..\\target\\file.txt", flags=1),
        "symlink-absolute": reparse(SYMLINK, "\\??\\C:\\Windows\\System32", "C:\\Windows\\System32", flags=0),
        "too-short": struct.pack("<I", JUNCTION) + b"\0\0\0",
        "odd-offset": reparse(JUNCTION, "\\??\\C:\\x", "C:\\x", sub_offset=1),
        "other-kind": reparse(0xA000001D, "\\??\\C:\\x", "C:\\x"),
        "lone-surrogate": reparse(JUNCTION, "\\??\\C:\\a\ud800b", "C:\\a"),
    },
}


def main():
    here = pathlib.Path(__file__).resolve().parent
    wanted = set(sys.argv[1:])
    all_seeds = dict(SEEDS)
    if not wanted or any(t.startswith("ntfs_") for t in wanted):
        import ntfs_seeds
        all_seeds.update(ntfs_seeds.seeds())
    for target, seeds in all_seeds.items():
        if wanted and target not in wanted:
            continue
        folder = here / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
