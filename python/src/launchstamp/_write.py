"""Writing a launcher by the launchstamp tool's rules.

On POSIX: the output's name is followed through its links once, as the kernel
would follow them (never through another user's link in a sticky folder that
others may write); from then on everything happens inside the folder so found,
held open. A device or pipe is written as it stands. A regular file is written
as a new file beside the output (unnamed where the system allows) and moved
into place only when complete; a replaced file keeps its mode (less set-user-ID
and set-group-ID) and, for root, its owner and group; a new one is runnable
through the umask. Where the folder takes no new file but the file itself may be
written, the copy is made aside and written over it. Every failure raises a
LaunchstampError naming the output (or its folder) with the tool's status."""

import errno
import os
import secrets
import stat

from ._image import LaunchstampError

_TEMP_PREFIX = ".ls-"
_TEMP_LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789"
_LINK_LIMIT = 40
# The status of an output that could not be closed or moved into place.
COMMIT_FAILED = 255


def _fail(number):
    raise OSError(number, os.strerror(number))


def follow_links(name):
    """The file name leads to through its links; a relative link counts from
    its own folder. OSError where the kernel would not follow a link either:
    one in a sticky folder that others may write, owned neither by the
    follower nor by the folder's owner."""
    path = name
    for links in range(_LINK_LIMIT + 1):
        try:
            target = os.readlink(path)
        except OSError as error:
            if error.errno in (errno.EINVAL, errno.ENOENT):
                return path
            raise
        if links == _LINK_LIMIT:
            _fail(errno.ELOOP)
        keep = path[:path.rfind("/") + 1]  # the link's folder, with its slash
        try:
            link, folder = os.lstat(path), os.stat(keep or ".")
        except OSError:
            link = folder = None
        if (link and folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH
                and link.st_uid != os.geteuid() and link.st_uid != folder.st_uid):
            _fail(errno.EACCES)
        path = target if target.startswith("/") else keep + target
    _fail(errno.ELOOP)


def _fresh_name():
    return _TEMP_PREFIX + "".join(secrets.choice(_TEMP_LETTERS) for _ in range(8))


def _under_fresh_name(make):
    """make(name) under fresh temporary names until one is not taken."""
    for _ in range(100):
        name = _fresh_name()
        try:
            return name, make(name)
        except FileExistsError:
            continue
    _fail(errno.EEXIST)


class _Output:
    def __init__(self):
        self.directory = self.target = self.fd = None
        self.temp_name = self.final_name = None
        self.replacing = self.in_place = False
        self.mode = self.owner = self.group = None
        self.problem = None  # what a failure concerns, when not the output: its folder

    def open(self, name):
        path = follow_links(name)
        slash = path.rfind("/")
        base = path[slash + 1:]
        if not base:
            # "name/" names a folder: one that is there, or none at all.
            info = os.stat(path)
            _fail(errno.EISDIR if stat.S_ISDIR(info.st_mode) else errno.ENOTDIR)
        folder = "." if slash < 0 else "/" if slash == 0 else path[:slash]
        try:
            self.directory = os.open(folder, getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_CLOEXEC)
        except NotADirectoryError:
            _fail(errno.ENOENT)
        self.final_name = base
        try:
            info = os.stat(base, dir_fd=self.directory, follow_symlinks=False)
        except FileNotFoundError:
            info = None
        if info is not None:
            if stat.S_ISLNK(info.st_mode):
                _fail(errno.ELOOP)  # a link appeared where none was a moment ago
            if stat.S_ISDIR(info.st_mode):
                _fail(errno.EISDIR)
            if not stat.S_ISREG(info.st_mode):
                # A device or pipe cannot be replaced; it is written as it stands.
                self.fd = os.open(base, os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                                  dir_fd=self.directory)
                os.close(self.directory)
                self.directory = None
                return
            # The file that is checked is the file that is replaced: this very
            # one, opened as a writer would open it, and refused as it would be.
            self.target = os.open(base, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.directory)
            info = os.fstat(self.target)
            self.replacing = True
            self.mode = stat.S_IMODE(info.st_mode) & 0o1777  # less set-user-ID and set-group-ID
            self.owner, self.group = info.st_uid, info.st_gid
        try:
            self.fd = self._create_copy()
        except OSError as error:
            # The folder takes no new file, but the file itself may be written.
            if self.target is None or error.errno not in (errno.EACCES, errno.EPERM, errno.EROFS):
                self.problem = folder
                raise
            try:
                self.fd = _create_aside()
            except OSError:
                self.problem = folder
                raise error from None
            self.in_place = True

    def _create_copy(self):
        """The copy's own new file in the folder: unnamed where the file system
        allows, so that a build killed at any point leaves nothing behind."""
        if hasattr(os, "O_TMPFILE") and os.access("/proc/self/fd", os.X_OK):
            try:
                return os.open(".", os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o777, dir_fd=self.directory)
            except OSError as error:
                if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                    raise
        self.temp_name, fd = _under_fresh_name(lambda name: os.open(
            name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o777, dir_fd=self.directory))
        return fd

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def commit(self):
        if self.directory is None:  # a device or pipe
            fd, self.fd = self.fd, None
            os.close(fd)
            return
        if self.in_place:
            _write_over(self.target, self.fd)
            return
        # The copy takes the replaced file's mode and, where allowed, its owner;
        # a new file is runnable (0777 through the umask) and its owner's to write.
        if self.replacing and os.geteuid() == 0:
            os.fchown(self.fd, self.owner, self.group)
        mode = self.mode if self.replacing else stat.S_IMODE(os.fstat(self.fd).st_mode) & 0o777 | 0o600
        os.fchmod(self.fd, mode)
        # On disk before it replaces anything: a crash leaves the old file or the new.
        os.fsync(self.fd)
        self._move_into_place()

    def _move_into_place(self):
        if self.temp_name is None:
            self_path = "/proc/self/fd/%d" % self.fd
            if not self.replacing:
                try:
                    os.link(self_path, self.final_name, dst_dir_fd=self.directory, follow_symlinks=True)
                    return
                except FileExistsError:
                    pass
            self.temp_name, _ = _under_fresh_name(lambda name: os.link(
                self_path, name, dst_dir_fd=self.directory, follow_symlinks=True))
        try:
            os.rename(self.temp_name, self.final_name, src_dir_fd=self.directory, dst_dir_fd=self.directory)
        except OSError as error:
            # A mount point (a bound file), or another user's file in a sticky
            # folder, cannot be replaced, but may be written.
            if self.target is None or error.errno not in (errno.EBUSY, errno.EXDEV, errno.EPERM, errno.EACCES):
                raise
            _write_over(self.target, self.fd)
            os.unlink(self.temp_name, dir_fd=self.directory)
        self.temp_name = None

    def remove_leftovers(self):
        """What builds killed before their end left in the folder: files of the
        temporary naming, the user's own, older than a minute, of the very size
        of the copy (whole launchers of the same template). Best effort."""
        if self.directory is None:
            return
        try:
            copy = os.fstat(self.fd)
            listing = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=self.directory)
            try:
                names = os.listdir(listing)
            finally:
                os.close(listing)
        except OSError:
            return
        for name in names:
            if (len(name) != len(_TEMP_PREFIX) + 8 or not name.startswith(_TEMP_PREFIX)
                    or any(c not in _TEMP_LETTERS for c in name[len(_TEMP_PREFIX):])):
                continue
            try:
                info = os.stat(name, dir_fd=self.directory, follow_symlinks=False)
                if (stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid()
                        and info.st_mtime < copy.st_mtime - 60 and info.st_size == copy.st_size):
                    os.unlink(name, dir_fd=self.directory)
            except OSError:
                pass

    def close(self):
        """Closes what is open; an unfinished copy is removed."""
        for fd in (self.fd, self.target, self.directory):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        if self.temp_name is not None and self.directory is not None:
            try:
                os.unlink(self.temp_name, dir_fd=self.directory)
            except OSError:
                pass
        self.fd = self.target = self.directory = None


def _create_aside():
    """A file aside, for a copy to be written over the output in place: unnamed
    in the temporary folder."""
    folder = os.environ.get("TMPDIR") or "/tmp"
    if hasattr(os, "O_TMPFILE"):
        try:
            return os.open(folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600)
        except OSError:
            pass
    directory = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        name, fd = _under_fresh_name(lambda fresh: os.open(
            fresh, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600, dir_fd=directory))
        os.unlink(name, dir_fd=directory)
        return fd
    finally:
        os.close(directory)


def _write_over(target, fd):
    """Writes what fd holds over target from its start, then cuts target to
    that length. What a kill in between leaves is part old, part new."""
    old = os.fstat(target)
    # The new content is nobody's set-user-ID or set-group-ID program.
    if old.st_mode & 0o6000:
        try:
            os.fchmod(target, stat.S_IMODE(old.st_mode) & 0o1777)
        except PermissionError:
            pass
    os.lseek(fd, 0, os.SEEK_SET)
    os.lseek(target, 0, os.SEEK_SET)
    size = 0
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        view = memoryview(chunk)
        while view:
            view = view[os.write(target, view):]
        size += len(chunk)
    os.ftruncate(target, size)
    os.fsync(target)


def _write_plainly(path, data):
    """Where the system has no folder descriptors (Windows): a new file beside
    the output, moved into place when complete."""
    if path.endswith(("/", "\\")):
        _fail(errno.EISDIR if os.path.isdir(path) else errno.ENOENT)
    folder = os.path.dirname(os.path.abspath(path))
    name, fd = _under_fresh_name(lambda fresh: os.open(
        os.path.join(folder, fresh), os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o777))
    temporary = os.path.join(folder, name)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def write_output(path, data):
    """Writes data to path by the tool's rules (see the module's text)."""
    path = os.fspath(path)
    if os.name != "posix" or os.open not in os.supports_dir_fd:
        try:
            _write_plainly(path, data)
        except OSError as error:
            raise LaunchstampError("%s: %s" % (path, error.strerror), error.errno or errno.EIO) from None
        return
    output = _Output()
    stage = "open"
    try:
        output.open(path)
        stage = "write"
        output.write(data)
        output.remove_leftovers()
        stage = "commit"
        output.commit()
    except OSError as error:
        name = output.problem or path
        status = COMMIT_FAILED if stage == "commit" else error.errno or errno.EIO
        raise LaunchstampError("%s: %s" % (name, os.strerror(error.errno or errno.EIO)), status) from None
    finally:
        output.close()
