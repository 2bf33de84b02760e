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


# The storage-dependency fuzzer's first byte: bit 0 picks 8-byte pointers, bits 1-2 the
# buffer's address from these (as in storage_dependency_fuzz.cpp).
DEPENDENCY_BASES = {
    4: [0x1000, 0x00A1B2C0, 0x7FFEF000, 0xFFFFF000],
    8: [0x1000, 0x000001F23A4B5000, 0x00007FFFFFFEF000, 0xFFFFFFFFFFFFF000],
}
# {EC984AEC-A0F9-47E9-901F-71415A66345B}, the Microsoft vendor of virtual storage.
MICROSOFT = bytes.fromhex("ec4a98ecf9a0e947901f71415a66345b")


def dependency(width, base_index, entries, version=2, pad=0, odd=False):
    """A GetStorageDependencyInformation answer (version 2) as a program with `width`-byte
    pointers receives it: the header, the entries (flags, provider flags, storage type,
    ancestor level, then the dependency device, host volume, dependent volume and relative
    path pointers, NULL when the text is None), then the texts; `odd` points the first
    entry's host volume one byte into its text."""
    base = DEPENDENCY_BASES[width][base_index]
    entry_size = 32 + 4 * width
    head = struct.pack("<II", version, len(entries))
    body = bytearray(head + bytes(len(entries) * entry_size))
    for i, (flags, device_id, texts) in enumerate(entries):
        at = 8 + i * entry_size
        body[at:at + 32] = struct.pack("<III", flags, 0, device_id) + MICROSOFT + struct.pack("<I", 1)
        for k, text in enumerate(texts):
            if text is None:
                continue
            ptr = base + len(body) + (1 if odd and i == 0 and k == 1 else 0)
            body += text.encode("utf-16-le", "surrogatepass") + b"\0\0"
            body[at + 32 + k * width:at + 32 + (k + 1) * width] = ptr.to_bytes(width, "little")
    body += bytes(pad)
    return bytes([(base_index << 1) | (width == 8)]) + bytes(body)


VHD = (0x2, 3, ["\\\\.\\PhysicalDrive2", "\\\\?\\Volume{5c1a3b6e-0000-0000-0000-100000000000}\\",
                "\\\\?\\Volume{9f0e2d4c-0000-0000-0000-200000000000}\\", "disks\\w.vhdx"])
SHARE = (0x8, 4, ["\\\\.\\PhysicalDrive3", "\\\\?\\UNC\\srv\\share\\", None, "vm\\d.vhdx"])
ISO = (0x2, 1, [None, "\\\\?\\Volume{11}\\", None, "iso\\\ud800x.iso"])

SEEDS = {
    "storage_dependency": {
        "vhd-32": dependency(4, 1, [VHD]),
        "vhd-64": dependency(8, 1, [VHD]),
        "share-32-high": dependency(4, 2, [SHARE]),
        "share-64-top": dependency(8, 3, [SHARE]),
        "two-entries-64": dependency(8, 0, [VHD, ISO]),
        "lone-surrogate-32": dependency(4, 0, [ISO]),
        "odd-pointer-64": dependency(8, 2, [VHD], odd=True),
        "no-entries-32": dependency(4, 0, [], pad=48),
        "version-1-64": dependency(8, 1, [VHD], version=1),
    },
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
