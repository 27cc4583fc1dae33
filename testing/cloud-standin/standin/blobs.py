"""Object bodies as files of the data folder: an upload is written to its own file while it
is read and hashed, and a download is sent from the file piece by piece, so that a GiB of
uploads costs the stand-in disk space rather than memory."""

import ctypes
import hashlib
import itertools
import os

PIECE = 1 << 20

_libc = ctypes.CDLL(None, use_errno=True)
_sync_file_range = _libc.sync_file_range
_sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
_SYNC_FILE_RANGE_WRITE = 2


def start_writeback(fd, offset, length):
    """Starts writing the range to disk without waiting for it (a hint: failures change nothing)."""
    _sync_file_range(fd, offset, length, _SYNC_FILE_RANGE_WRITE)


class Spool:
    """A request body on its way into a file: its length, MD5, SHA-256 (when asked for) and
    its first `head_limit` bytes (for the request log) are known once it is in."""

    def __init__(self, path, head_limit, want_sha256):
        self.path = path
        self.length = 0
        self.head = bytearray()
        self._head_limit = head_limit
        self._md5 = hashlib.md5()
        self._sha256 = hashlib.sha256() if want_sha256 else None
        self._file = open(path, "wb")

    def write(self, data):
        self._file.write(data)
        # The bodies lie on the file system of the client under test, whose checkpoint syncs that
        # whole file system: left dirty, a GiB of uploads would be written out inside the client's
        # sync, a wait the real service's storage never puts on the client.
        self._file.flush()
        start_writeback(self._file.fileno(), self.length, len(data))
        # hashlib lets other threads run while it hashes a large piece.
        self._md5.update(data)
        if self._sha256 is not None:
            self._sha256.update(data)
        if len(self.head) < self._head_limit:
            self.head += data[:self._head_limit - len(self.head)]
        self.length += len(data)

    def finish(self):
        self._file.close()

    def md5(self):
        return self._md5.hexdigest()

    def sha256(self):
        return self._sha256.hexdigest() if self._sha256 is not None else None

    def discard(self):
        """Removes the file unless a store kept it (see Blob.keep)."""
        self._file.close()
        if self.path is None:
            return
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class Blob:
    """A stored body: its file and size. The file is never changed; replacing or deleting the
    object removes it, and replies already opened on it keep reading the old bytes."""

    __slots__ = ("path", "size")

    def __init__(self, path, size):
        self.path = path
        self.size = size

    def open(self):
        return open(self.path, "rb")

    def remove(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class FileRange:
    """A reply body of `length` bytes from `start` of an open file; owns the file."""

    def __init__(self, file, start, length):
        self.file = file
        self.start = start
        self.length = length

    def __len__(self):
        return self.length

    def read(self):
        """All of it at once: for the fault rules that cut or stall a reply."""
        try:
            return os.pread(self.file.fileno(), self.length, self.start)
        finally:
            self.file.close()

    def write_to(self, out):
        try:
            done = 0
            while done < self.length:
                piece = os.pread(self.file.fileno(), min(PIECE, self.length - done), self.start + done)
                if not piece:
                    raise OSError("stored object cut short")
                out.write(piece)
                done += len(piece)
        finally:
            self.file.close()


class BlobStore:
    """Names the files of one data folder (created when missing)."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        # A kept folder holds the bodies of an earlier instance: new names come after theirs.
        taken = [int(name[5:]) for name in os.listdir(folder) if name.startswith("body-") and name[5:].isdigit()]
        self._ids = itertools.count(max(taken, default=0) + 1)  # next() is atomic in CPython

    def spool(self, head_limit, want_sha256):
        return Spool(os.path.join(self.folder, "body-%d" % next(self._ids)), head_limit, want_sha256)

    def keep(self, spool):
        """The spooled body as a stored blob; the spool no longer removes its file."""
        blob = Blob(spool.path, spool.length)
        spool.path = None
        return blob
