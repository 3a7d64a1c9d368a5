#!/usr/bin/python3
"""Mounts the demo and drives it with the everyday tools, then ends it with
SIGTERM (clean unmount, exit 0) and SIGKILL (auto_unmount removes the mount).

Usage: demo_tools_test.py PATH-TO-fuselib-demo
Exit 0 when every check passed, 1 when one failed, 77 when mounting is not
possible here (not root, no /dev/fuse).
"""
import errno
import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

GUARD = 10  # seconds any single wait may take before the test fails
DEVICE_RESET = 0x00005A01
DEVICE_GET = 0x80085A02
DEVICE_ADD = 0x40085A03

failures = []


def check(what, actual, expected):
    if actual != expected:
        failures.append(f"{what}: got {actual!r}, expected {expected!r}")
        print(f"FAIL {what}: got {actual!r}, expected {expected!r}")
    else:
        print(f"ok   {what}")


def mounted(path):
    with open("/proc/self/mountinfo") as table:
        for line in table:
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            if point == path:
                return True
    return False


def eventually(condition, seconds=GUARD):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def valueOf(text, name):
    """The count on the line "name count" of a stats file, or -1."""
    for line in text.splitlines():
        key, _, count = line.partition(" ")
        if key == name:
            return int(count)
    return -1


def tool(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=GUARD)
    if done.returncode != 0:
        failures.append(f"{' '.join(command)} exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout


class Demo:
    def __init__(self, binary, mountpoint):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([binary, mountpoint], stdout=self.log, stderr=self.log)
        self.mountpoint = mountpoint
        if not eventually(lambda: self.proc.poll() is not None or
                          os.path.exists(os.path.join(mountpoint, "README"))):
            raise RuntimeError("the demo did not mount within the guard")
        if self.proc.poll() is not None:
            raise RuntimeError(f"the demo exited {self.proc.returncode}: {self.output()}")

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(GUARD)


def drive(mnt):
    path = lambda name: os.path.join(mnt, name)
    names = tool("ls", "-1", mnt).split()
    check("ls", names,
          ["README", "clock", "device", "hello", "jobs", "links", "live", "notes", "procs",
           "settings", "stats"])
    check("stat of a file", tool("stat", "-c", "%s %a %F", path("hello")).strip(),
          "20 444 regular file")
    check("stat of a directory", tool("stat", "-c", "%a %F", path("settings")).strip(),
          "755 directory")
    check("cat", tool("cat", path("hello")), "Hello from fuselib!\n")
    check("readlink", tool("readlink", path("links/hello")).strip(), "../hello")
    check("cat through a link", tool("cat", path("links/hello")), "Hello from fuselib!\n")
    check("cat of a file without size",
          bool(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n", tool("cat", path("clock")))), True)
    tool("sh", "-c", f"echo Hi > '{path('settings/greeting')}'")
    check("echo > then cat", tool("cat", path("settings/greeting")), "Hi\n")
    check("getfattr -n",
          tool("getfattr", "--only-values", "-n", "user.comment", path("hello")),
          "a fixed text, served from memory")
    check("getfattr -d lists user.author",
          'user.author="fuselib-demo"' in tool("getfattr", "-d", path("hello")), True)
    with open(path("device"), "rb", buffering=0) as device:
        fcntl.ioctl(device, DEVICE_RESET)
        fcntl.ioctl(device, DEVICE_ADD, struct.pack("Q", 5))
        count = struct.unpack("Q", fcntl.ioctl(device, DEVICE_GET, bytes(8)))[0]
    check("ioctl add then get", count, 5)
    check("cat after ioctl", tool("cat", path("device")), "count 5\n")
    check("live/ holds ticks", all(n.startswith("tick-") for n in os.listdir(path("live"))), True)
    check("ls stats", tool("ls", "-1", path("stats")).split(),
          ["bytes", "errors", "latency", "notices", "requests", "workers"])
    check("stats/requests counts the reads above",
          valueOf(tool("cat", path("stats/requests")), "read") >= 5, True)
    try:
        os.mkdir(path("made"))
        refused = None
    except OSError as e:
        refused = e.errno
    check("mkdir refused", refused, errno.EPERM)
    os.mkdir(path("jobs/build"))
    check("mkdir jobs/NAME makes a job", os.listdir(path("jobs")), ["build"])
    check("a new job's state", tool("cat", path("jobs/build/state")), "created\n")
    tool("sh", "-c", f"echo running > '{path('jobs/build/state')}'")
    check("a job moved on", tool("cat", path("jobs/build/state")), "running\n")
    # A value takes the text at close, which the shell does not check.
    try:
        with open(path("jobs/build/state"), "w") as state:
            state.write("created\n")
        back = None
    except OSError as e:
        back = e.errno
    check("a job never goes back", (back, tool("cat", path("jobs/build/state"))),
          (errno.EINVAL, "running\n"))
    try:
        open(path("jobs/file"), "w").close()
        refused = None
    except OSError as e:
        refused = e.errno
    check("jobs/ takes no files", refused, errno.EPERM)
    os.rmdir(path("jobs/build"))
    check("rmdir jobs/NAME drops it", os.listdir(path("jobs")), [])
    tool("sh", "-c", f"echo more >> '{path('notes')}'")
    check("notes take text", tool("cat", path("notes")), "Notes of the operators.\nmore\n")
    tool("truncate", "-s", "0", path("notes"))
    check("truncate -s 0 empties notes", (os.stat(path("notes")).st_size, tool("cat", path("notes"))),
          (0, ""))
    tool("touch", "-d", "2001-02-03 04:05:06 UTC", path("notes"))
    check("touch sets the time of notes", os.stat(path("notes")).st_mtime, 981173106)
    check("stats/errors counts the refusal", valueOf(tool("cat", path("stats/errors")), "EPERM") >= 1,
          True)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0 or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        print("SKIP: mounting needs root and a usable /dev/fuse")
        return 77
    binary = sys.argv[1]
    mnt = tempfile.mkdtemp(prefix="fusemount-demo.")
    demo = None
    try:
        demo = Demo(binary, mnt)
        drive(mnt)
        demo.proc.send_signal(signal.SIGTERM)
        check("exit status after SIGTERM", demo.proc.wait(GUARD), 0)
        check("mounted after SIGTERM", mounted(mnt), False)

        demo = Demo(binary, mnt)
        demo.proc.kill()
        demo.proc.wait(GUARD)
        # The mount's watcher unmounts as soon as the process is gone.
        check("gone after SIGKILL (auto_unmount)", eventually(lambda: not mounted(mnt), 5), True)
    except Exception as e:  # a failed step must not skip the cleanup
        failures.append(f"{type(e).__name__}: {e}")
        print(f"FAIL {type(e).__name__}: {e}")
    finally:
        if demo:
            demo.end()
            if failures:
                print("demo output:\n" + demo.output())
        if mounted(mnt):
            failures.append("a mount was left behind")
            subprocess.run(["fusermount3", "-u", "-z", mnt])
        os.rmdir(mnt)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
