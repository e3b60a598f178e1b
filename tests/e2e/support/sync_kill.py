"""Kills a server at its n-th sync, counted over all its threads (sync_kill_preload.c, built
here with the system's C compiler and preloaded into the server):

    killer = SyncKill(folder)            # None-safe: killer.library is None without a compiler
    server = Server(binary, env=killer.env())
    killer.arm(SyncKill.FSYNC, 3)        # the third fsync from now on kills the server
    killer.disarm()
"""
import os
import shutil
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


class SyncKill:
    FSYNC = 1
    FDATASYNC = 2

    def __init__(self, folder):
        self.library = None
        self.path = os.path.join(folder, "sync_kill.words")
        compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if not compiler:
            return
        library = os.path.join(folder, "sync_kill_preload.so")
        done = subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", library,
                               os.path.join(HERE, "sync_kill_preload.c"), "-ldl"], capture_output=True)
        if done.returncode != 0:
            return
        with open(self.path, "wb") as f:
            f.write(b"\0" * 4096)
        self.library = library

    def env(self):
        return {"LD_PRELOAD": self.library, "TM_SYNC_KILL": self.path} if self.library else {}

    def _write(self, index, value):
        with open(self.path, "r+b") as f:
            f.seek(8 * index)
            f.write(struct.pack("<q", value))

    def arm(self, calls, n):
        """The n-th call of calls (FSYNC, FDATASYNC or both or-ed) from now on kills the server."""
        self.disarm()
        self._write(2, 0)
        self._write(0, calls)
        self._write(1, n)

    def disarm(self):
        self._write(1, 0)

    def counted(self):
        with open(self.path, "rb") as f:
            f.seek(16)
            return struct.unpack("<q", f.read(8))[0]
