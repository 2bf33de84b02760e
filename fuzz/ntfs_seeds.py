"""Seeds of the NTFS fuzzers, cut out of small volumes that mkntfs makes and ntfs-3g fills
(through a FUSE mount, so this needs root or FUSE rights). Used by make-corpus.py.

Each target reads a few leading bytes of its input as parameters (see the fuzzer's source
for their meaning); the seeds below put the real structures after them."""
import os
import pathlib
import random
import struct
import subprocess
import tempfile
import time

MiB = 1 << 20


def le(b, at, n):
    return int.from_bytes(b[at:at + n], "little")


def fixed_up(block):
    """The block with its update sequence undone (as the reader sees it)."""
    b = bytearray(block)
    usa_off, usa_count = le(b, 4, 2), le(b, 6, 2)
    stride = len(b) // (usa_count - 1)
    for i in range(1, usa_count):
        at = i * stride - 2
        b[at:at + 2] = b[usa_off + 2 * i:usa_off + 2 * i + 2]
    return bytes(b)


def runlist(raw):
    """[(vcn, clusters, lcn or None)] and the runlist's length with its terminator."""
    runs, at, vcn, lcn = [], 0, 0, 0
    while at < len(raw) and raw[at] != 0:
        ls, os_ = raw[at] & 15, raw[at] >> 4
        length = le(raw, at + 1, ls)
        if os_:
            delta = int.from_bytes(raw[at + 1 + ls:at + 1 + ls + os_], "little", signed=True)
            lcn += delta
            runs.append((vcn, length, lcn))
        else:
            runs.append((vcn, length, None))
        vcn += length
        at += 1 + ls + os_
    return runs, at + 1


class Attr:
    def __init__(self, rec, at):
        self.type = le(rec, at, 4)
        self.length = le(rec, at + 4, 4)
        self.nonresident = rec[at + 8] == 1
        name_len, name_off = rec[at + 9], le(rec, at + 10, 2)
        self.name = rec[at + name_off:at + name_off + 2 * name_len].decode("utf-16-le")
        self.flags = le(rec, at + 12, 2)
        body = rec[at:at + self.length]
        if self.nonresident:
            self.lowest_vcn = le(body, 16, 8)
            self.compression_unit = body[34]
            self.data_size = le(body, 48, 8)
            raw = body[le(body, 32, 2):]
            self.runs, used = runlist(raw)
            self.runlist_bytes = raw[:used]
        else:
            voff, vlen = le(body, 20, 2), le(body, 16, 4)
            self.value = body[voff:voff + vlen]


def attributes(rec):
    out, at = [], le(rec, 20, 2)
    while le(rec, at, 4) != 0xFFFFFFFF:
        a = Attr(rec, at)
        out.append(a)
        at += a.length
    return out


class Image:
    def __init__(self, data):
        self.data = data
        self.bps = le(data, 0x0B, 2)
        self.cs = self.bps * data[0x0D]
        raw = data[0x40] if data[0x40] < 128 else data[0x40] - 256
        self.record_size = raw * self.cs if raw > 0 else 1 << -raw
        mft_at = le(data, 0x30, 8) * self.cs
        rec0 = fixed_up(data[mft_at:mft_at + self.record_size])
        mft_data = [a for a in attributes(rec0) if a.type == 0x80][0]
        self.mft = self.read_runs(mft_data.runs)[:mft_data.data_size]

    def read_runs(self, runs):
        out = bytearray()
        for _, n, lcn in runs:
            out += bytes(n * self.cs) if lcn is None else self.data[lcn * self.cs:(lcn + n) * self.cs]
        return bytes(out)

    def records(self):
        return len(self.mft) // self.record_size

    def raw_record(self, n):
        return self.mft[n * self.record_size:(n + 1) * self.record_size]

    def record(self, n):
        raw = self.raw_record(n)
        return fixed_up(raw) if raw[:4] == b"FILE" else None

    def names(self, n):
        rec = self.record(n)
        if rec is None:
            return []
        return [a.value[66:66 + 2 * a.value[64]].decode("utf-16-le") for a in attributes(rec) if a.type == 0x30]

    def find(self, name):
        return next(n for n in range(self.records()) if name in self.names(n))

    def clusters_of(self, n, type_):
        """Cluster numbers of a record's non-resident attributes of one type."""
        out = set()
        for a in attributes(self.record(n)):
            if a.type == type_ and a.nonresident:
                for _, count, lcn in a.runs:
                    if lcn is not None:
                        out.update(range(lcn, lcn + count))
        return out


def make_volume(path, sector, cluster, fill):
    with open(path, "wb") as f:
        f.truncate(MiB + 8 * 4096)
    subprocess.run(["mkntfs", "-F", "-Q", "-q", "-T", "-s", str(sector), "-c", str(cluster), "-p", "0", "-H", "0",
                    "-S", "0", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not fill:
        return
    mnt = path + ".mnt"
    os.mkdir(mnt)
    # In the foreground, so that its exit says the image is complete.
    daemon = subprocess.Popen(["ntfs-3g", path, mnt, "-o", "streams_interface=windows,no_detach"])
    try:
        for _ in range(100):
            if os.path.ismount(mnt):
                break
            if daemon.poll() is not None:
                raise RuntimeError("ntfs-3g could not mount %s (FUSE needed)" % path)
            time.sleep(0.1)
        fill(mnt)
    finally:
        if subprocess.run(["fusermount", "-u", mnt]).returncode != 0:
            subprocess.run(["umount", mnt])
        daemon.wait(timeout=60)
        os.rmdir(mnt)


def fill(m):
    rnd = random.Random(7)

    def put(name, content):
        with open(os.path.join(m, name), "wb") as f:
            f.write(content)

    put("small.txt", b"a small file, resident in its record\n")
    put("medium.bin", rnd.randbytes(3000))
    put("ads.txt", b"the unnamed stream\n")
    put("ads.txt:named", b"a named stream\n")
    with open(os.path.join(m, "sparse.bin"), "wb") as f:
        f.write(rnd.randbytes(700))
        f.seek(300 * 1024)
        f.write(b"past a hole")
    # Enough long names for an index of several nodes.
    os.mkdir(os.path.join(m, "many"))
    for i in range(60):
        put("many/entry_%03d_with_a_rather_longer_name.txt" % (59 - i), b"%d\n" % i)
    # Hard links with long names: their $FILE_NAMEs outgrow the record, which then gets
    # an attribute list and an extension record.
    put("linked.txt", b"one file, many names\n")
    for i in range(8):
        os.link(os.path.join(m, "linked.txt"), os.path.join(m, "link_%d_" % i + "n" * 90))
    # A directory marked compressed compresses the files made in it.
    os.mkdir(os.path.join(m, "packed"))
    os.setxattr(os.path.join(m, "packed"), "system.ntfs_attrib_be", (0x10 | 0x800).to_bytes(4, "big"))
    put("packed/text.txt", b"".join(b"line %d of a text that compresses well\n" % (i % 37) for i in range(700)))
    put("packed/noise.bin", rnd.randbytes(5000) + bytes(9000) + b"tail")


def segments(data, skip):
    """The volume fuzzer's input for an image: [u32 offset][u16 length][bytes] for each
    run of bytes outside the 512-byte blocks in `skip` that holds no 16 zeros in a row."""
    out, at, end = bytearray(), 0, len(data)
    kept = bytearray(data)
    for b in skip:
        kept[512 * b:512 * b + 512] = bytes(512)
    while at < end:
        while at < end and kept[at] == 0:
            at += 1
        if at == end:
            break
        stop = at
        while stop < end and stop - at < 0xFFFF and any(kept[stop:stop + 16]):
            stop += 1
        # `stop` is the start of 16 zeros (or the end): keep the nonzero bytes before it.
        piece = bytes(kept[at:stop]).rstrip(b"\0")
        out += struct.pack("<IH", at, len(piece)) + piece
        at = stop
    return bytes(out)


def blocks_of(img, clusters):
    per = img.cs // 512
    return {c * per + i for c in clusters for i in range(per)}


def seeds():
    out = {t: {} for t in ("ntfs_record", "ntfs_runlist", "ntfs_index", "ntfs_lznt1", "ntfs_volume")}
    with tempfile.TemporaryDirectory() as tmp:
        small = os.path.join(tmp, "small.img")
        make_volume(small, 512, 512, fill)
        big = os.path.join(tmp, "big.img")
        make_volume(big, 4096, 4096, None)
        imgs = {"s512": Image(pathlib.Path(small).read_bytes()), "s4096": Image(pathlib.Path(big).read_bytes())}

    for tag, img in imgs.items():
        selector = {512: 0, 4096: 2}[img.bps]
        # Records: the system files, one of each kind made above, extension records.
        wanted = {"small.txt", "medium.bin", "ads.txt", "sparse.bin", "many", "linked.txt", "packed", "text.txt",
                  "noise.bin", "entry_000_with_a_rather_longer_name.txt"}
        for n in range(img.records()):
            raw = img.raw_record(n)
            rec = img.record(n)
            extension = rec is not None and le(rec, 32, 8) != 0
            if n < 16 or 24 <= n < 28 and rec is not None or extension or wanted & set(img.names(n)):
                out["ntfs_record"]["%s-record-%d" % (tag, n)] = bytes([selector]) + raw
                # As in memory, for the fuzzer to put its update sequence back.
                if rec is not None and (tag == "s512" or n in (0, 5)):
                    out["ntfs_record"]["%s-record-%d-sealed" % (tag, n)] = bytes([selector + 3]) + rec
        # Runlists of every non-resident attribute; index roots and nodes of directories.
        for n in range(img.records()):
            rec = img.record(n)
            if rec is None:
                continue
            block_size = 4096
            for a in attributes(rec):
                if a.nonresident:
                    head = b"\0" if a.lowest_vcn == 0 else b"\1" + struct.pack("<Q", a.lowest_vcn)
                    out["ntfs_runlist"].setdefault("%s-%x-%d" % (tag, a.type, n), head + a.runlist_bytes)
                if a.type == 0x90 and a.name == "$I30":
                    block_size = le(a.value, 8, 4)
                    first, used = le(a.value, 16, 4), le(a.value, 20, 4)
                    out["ntfs_index"]["%s-root-%d" % (tag, n)] = struct.pack("<BHH", 0, 16 + first, 16 + used) + a.value
            for a in attributes(rec):
                if a.type == 0xA0 and a.name == "$I30":
                    alloc = img.read_runs(a.runs)
                    for k in range(0, len(alloc), block_size):
                        block = alloc[k:k + block_size]
                        if block[:4] != b"INDX":
                            continue
                        block = fixed_up(block)
                        first, used = le(block, 24, 4), le(block, 28, 4)
                        out["ntfs_index"]["%s-node-%d-%d" % (tag, n, k // block_size)] = (
                            struct.pack("<BHH", 0, 24 + first, 24 + used) + block)

    img = imgs["s512"]
    # Compression units as stored: the clusters each unit holds.
    for name in ("text.txt", "noise.bin"):
        n = img.find(name)
        data = next(a for a in attributes(img.record(n)) if a.type == 0x80 and a.name == "")
        unit = 1 << data.compression_unit
        stored = img.read_runs(data.runs)
        for u in range(0, sum(c for _, c, _ in data.runs), unit):
            held = sum(1 for v in range(u, u + unit) for vcn, c, lcn in data.runs if vcn <= v < vcn + c and lcn is not None)
            if 0 < held < unit:
                piece = stored[u * img.cs:(u + held) * img.cs]
                out["ntfs_lznt1"]["%s-unit-%d" % (name, u // unit)] = struct.pack("<BH", 0, unit * img.cs - 4096) + piece
    # Round trips: text the fuzzer compresses itself (raw, and through its recipe form).
    out["ntfs_lznt1"]["roundtrip-text"] = b"\1\0\0" + b"".join(b"round trip %d, " % (i % 13) for i in range(400))
    out["ntfs_lznt1"]["roundtrip-random"] = b"\1\x05\x10" + random.Random(3).randbytes(5000)
    out["ntfs_lznt1"]["roundtrip-recipe"] = b"\3\x07\0" + b"abcdefgh" + bytes([0x8F, 7, 0x90, 3, 0x7F]) * 40

    # Volumes: without $LogFile's content (the reader never reads it), with and without
    # $UpCase's 128 KiB.
    for tag, img in imgs.items():
        log = blocks_of(img, img.clusters_of(2, 0x80))
        upcase = blocks_of(img, img.clusters_of(10, 0x80))
        out["ntfs_volume"]["%s-no-upcase" % tag] = segments(img.data, log | upcase)
        if tag == "s512":
            out["ntfs_volume"]["%s-full" % tag] = segments(img.data, log)
    return out
