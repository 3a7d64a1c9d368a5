#!/usr/bin/python3
"""The benchmark tree as a scripting user would serve it with fusepy (Debian's
python3-fusepy): the contestant that shows what a few lines of Python cost.

    fusepy_fs.py MOUNTPOINT [--timeout=SECONDS] [--single] [--dirs=N]

--dirs=N serves /files/d0 to /files/d<N-1> instead of the ten.
"""
import errno
import stat
import sys
import time
import os

import fusepy as fuse

SMALL = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.\n"
BIG_SIZE = 1 << 30
PAGES = [bytes([ord("a") + i]) * 4096 for i in range(26)]
DIRS = 10


def index(text, prefix, limit):
    """The number in '<prefix><n>' when n < limit, else None."""
    if not text.startswith(prefix):
        return None
    digits = text[len(prefix):]
    if not digits.isdigit() or (digits[0] == "0" and len(digits) > 1):
        return None
    n = int(digits)
    return n if n < limit else None


def kind(path):
    if path in ("/", "/files", "/dir10k"):
        return "dir"
    if path == "/big":
        return "big"
    parts = path.split("/")
    if len(parts) == 3 and parts[1] == "files" and index(parts[2], "d", DIRS) is not None:
        return "dir"
    if len(parts) == 4 and parts[1] == "files" and index(parts[2], "d", DIRS) is not None \
            and index(parts[3], "f", 1000) is not None:
        return "small"
    if len(parts) == 3 and parts[1] == "dir10k" and index(parts[2], "e", 10000) is not None:
        return "small"
    return None


class BenchTree(fuse.Operations):
    use_ns = True

    def __init__(self):
        now = time.time_ns()
        self.uid, self.gid = os.getuid(), os.getgid()
        self.now = now

    def getattr(self, path, fh=None):
        k = kind(path)
        if k is None:
            raise fuse.FuseOSError(errno.ENOENT)
        attrs = {"st_uid": self.uid, "st_gid": self.gid,
                 "st_atime": self.now, "st_ctime": self.now}
        if k == "dir":
            attrs.update(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_mtime=self.now)
        else:
            size = BIG_SIZE if k == "big" else len(SMALL)
            attrs.update(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=size,
                         st_blocks=(size + 511) // 512, st_mtime=1700000000 * 10**9)
        return attrs

    def readdir(self, path, fh):
        if path == "/":
            return [".", "..", "dir10k", "files", "big"]
        if path == "/files":
            return [".", ".."] + ["d%d" % i for i in range(DIRS)]
        if path == "/dir10k":
            return [".", ".."] + ["e%d" % i for i in range(10000)]
        if kind(path) == "dir":
            return [".", ".."] + ["f%d" % i for i in range(1000)]
        raise fuse.FuseOSError(errno.ENOENT)

    def open(self, path, flags):
        k = kind(path)
        if k is None:
            raise fuse.FuseOSError(errno.ENOENT)
        if k == "dir":
            raise fuse.FuseOSError(errno.EISDIR)
        return 1 if k == "big" else 0

    def read(self, path, size, offset, fh):
        if fh == 0:
            return SMALL[offset:offset + size]
        end = min(offset + size, BIG_SIZE)
        out = []
        at = offset
        while at < end:
            run = min(4096 - (at & 4095), end - at)
            out.append(PAGES[(at >> 12) % 26][:run])
            at += run
        return b"".join(out)

    def release(self, path, fh):
        return 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    global DIRS
    timeout = 1.0
    single = False
    for arg in sys.argv[2:]:
        if arg.startswith("--timeout="):
            timeout = float(arg.split("=", 1)[1])
        elif arg == "--single":
            single = True
        elif arg.startswith("--dirs="):
            DIRS = int(arg.split("=", 1)[1])
        else:
            sys.exit("unknown option " + arg)
    fuse.FUSE(BenchTree(), sys.argv[1], foreground=True, nothreads=single,
              default_permissions=True, auto_unmount=True, fsname="fusepy",
              entry_timeout=timeout, attr_timeout=timeout)


if __name__ == "__main__":
    main()
