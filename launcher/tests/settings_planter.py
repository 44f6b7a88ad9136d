#!/usr/bin/env python3
"""Another local user, for the player-settings tests: run as that user, it
watches folders (inotify) while a launcher runs and, the moment a folder
appears in one of them (or in a folder that appeared), plants in it what
would catch or hold the settings: a file of its own, a link to a file of its
own under the working copies' names, and FIFOs at the settings' lock names.

    settings_planter.py SECRET FOLDER...

Prints "ready" once it watches, then, until its input ends, nothing; then
one line per finding and "end":
    planted PATH   something it put into a folder the launcher made
    seen PATH      a new entry of the launcher's in a shared folder (a name
                   with "Nimra", "UserPreferences" or "settings" in it)
    leaked PATH    a file it can read that holds SECRET
"""

import ctypes
import os
import select
import stat
import struct
import sys
import tempfile

IN_CREATE = 0x100
IN_MOVED_TO = 0x80
IN_ISDIR = 0x40000000
EVENT = struct.Struct("iIII")

PLANT_FILES = ["view-1.ini", "view-2.ini", "UserPreferences.ini"]
PLANT_FIFOS = ["fifo", "UserPreferences.ini.lock", ".UserPreferences.ini.lock"]
OURS = ("nimra", "userpreferences", "settings")


def main():
    secret = sys.argv[1].encode()
    roots = sys.argv[2:]
    os.umask(0)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        print("inotify failed")
        return 1
    bait_folder = tempfile.mkdtemp(prefix="planter-bait-")
    os.chmod(bait_folder, 0o755)
    bait = os.path.join(bait_folder, "bait")
    with open(bait, "w"):
        pass
    os.chmod(bait, 0o666)
    watches = {}
    findings = []

    def watch(path):
        wd = libc.inotify_add_watch(fd, os.fsencode(path), IN_CREATE | IN_MOVED_TO)
        if wd >= 0:
            watches[wd] = path

    def plant(folder):
        for name in PLANT_FILES:
            target = os.path.join(folder, name)
            try:
                os.symlink(bait, target)
                findings.append("planted " + target)
            except OSError:
                pass
        try:
            own = os.path.join(folder, "planted")
            os.close(os.open(own, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
            findings.append("planted " + own)
        except OSError:
            pass
        for name in PLANT_FIFOS:
            target = os.path.join(folder, name)
            try:
                os.mkfifo(target, 0o666)
                findings.append("planted " + target)
            except OSError:
                pass

    for root in roots:
        watch(root)
    print("ready", flush=True)

    shared = list(roots)
    made = set()
    while True:
        ready, _, _ = select.select([sys.stdin, fd], [], [])
        if fd in ready:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                data = b""
            offset = 0
            while offset + EVENT.size <= len(data):
                wd, mask, _, length = EVENT.unpack_from(data, offset)
                name = data[offset + EVENT.size : offset + EVENT.size + length].rstrip(b"\0")
                offset += EVENT.size + length
                folder = watches.get(wd)
                if folder is None or not name:
                    continue
                path = os.path.join(folder, os.fsdecode(name))
                if folder in shared and any(word in path.lower()[len(folder) :] for word in OURS):
                    findings.append("seen " + path)
                if mask & IN_ISDIR:
                    watch(path)
                    made.add(path)
                    plant(path)
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            break

    # What it can read now that holds the secret: in the folders it watched
    # (in /dev/shm, which other programs share, only names of the launcher's)
    # and in the bait the links lead to.
    candidates = [bait]
    for root in roots + sorted(made):
        for folder, _, names in os.walk(root):
            candidates += [
                os.path.join(folder, n)
                for n in names
                if root != "/dev/shm" or any(word in n.lower() for word in OURS)
            ]
    for path in candidates:
        try:
            if not stat.S_ISREG(os.lstat(path).st_mode):
                continue
            with open(path, "rb") as f:
                if secret in f.read(1 << 20):
                    findings.append("leaked " + path)
        except OSError:
            pass
    for line in findings:
        print(line)
    os.unlink(bait)
    os.rmdir(bait_folder)
    print("end", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
