"""A small model of the kernel32 routines a launchstamp program imports: files
under drive letters mapped to Linux directories, the environment, a heap that
catches invalid and double frees, processes that are recorded and "run" by
models of the test fixtures (or by another emulator), and console events.

This is our reading of Windows, not Windows: where it and wine disagree on a
case, wine is right and this model is mended."""
import fnmatch
import os
import re
import stat
import struct
import subprocess
import sys
import tempfile
import time

from machine import Fault
import pe

ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_HANDLE = 6
ERROR_NOT_ENOUGH_MEMORY = 8
ERROR_WRITE_FAULT = 29
ERROR_SHARING_VIOLATION = 32
ERROR_FILE_EXISTS = 80
ERROR_INVALID_PARAMETER = 87
ERROR_BROKEN_PIPE = 109
ERROR_DIRECTORY = 267
ERROR_DISK_FULL = 112
ERROR_INSUFFICIENT_BUFFER = 122
ERROR_MOD_NOT_FOUND = 126
ERROR_PROC_NOT_FOUND = 127
ERROR_ALREADY_EXISTS = 183
ERROR_BAD_EXE_FORMAT = 193
ERROR_ENVVAR_NOT_FOUND = 203
ERROR_NO_DATA = 232
ERROR_MR_MID_NOT_FOUND = 317
ERROR_ELEVATION_REQUIRED = 740
ERROR_NO_UNICODE_TRANSLATION = 1113
ERROR_CANCELLED = 1223

STILL_ACTIVE = 259
STATUS_CONTROL_C_EXIT = 0xC000013A
INVALID_HANDLE = 0xFFFFFFFF  # as a DWORD; widened per machine
INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF

# The system's texts for the codes the program may format, as wine words them.
MESSAGES = {
    ERROR_FILE_NOT_FOUND: "File not found.\r\n",
    ERROR_PATH_NOT_FOUND: "Path not found.\r\n",
    ERROR_ACCESS_DENIED: "Access denied.\r\n",
    ERROR_INVALID_HANDLE: "Invalid handle.\r\n",
    ERROR_BAD_EXE_FORMAT: "Bad EXE format for %1.\r\n",
    ERROR_INVALID_PARAMETER: "Invalid parameter.\r\n",
    ERROR_ELEVATION_REQUIRED: "The requested operation requires elevation.\r\n",
    ERROR_CANCELLED: "The operation was canceled by the user.\r\n",
}

# The system's folder, as wine names it. Of its programs only cmd.exe is
# modelled (play_cmd); it need not exist under the folder's drive.
SYSTEM_DIRECTORY = "C:\\windows\\system32"
CMD = SYSTEM_DIRECTORY + "\\cmd.exe"


def system_environment():
    """The environment a process made by the system's service gets: the
    machine's variables, none of its caller's."""
    return [["ComSpec", CMD], ["PATH", SYSTEM_DIRECTORY + ";C:\\windows"], ["SystemRoot", "C:\\windows"],
            ["windir", "C:\\windows"]]


ERRNO_TO_ERROR = {
    2: ERROR_FILE_NOT_FOUND, 20: ERROR_PATH_NOT_FOUND, 13: ERROR_ACCESS_DENIED, 1: ERROR_ACCESS_DENIED,
    21: ERROR_ACCESS_DENIED, 17: ERROR_FILE_EXISTS, 28: ERROR_DISK_FULL, 9: ERROR_INVALID_HANDLE,
    32: ERROR_NO_DATA, 12: ERROR_NOT_ENOUGH_MEMORY, 36: 206,
}


class WinError(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def os_error(error):
    return WinError(ERRNO_TO_ERROR.get(error.errno, ERROR_WRITE_FAULT))


# The ANSI code page: Windows-1252, as wine gives it under C.UTF-8. Its five
# unassigned bytes map to the same code points, as Windows maps them.
def ansi_decode(data):
    return "".join(bytes([b]).decode("cp1252") if b not in (0x81, 0x8D, 0x8F, 0x90, 0x9D) else chr(b)
                   for b in data) if any(b >= 0x80 for b in data) else data.decode("ascii")


def ansi_encode(text):
    out = bytearray()
    for ch in text:
        if ord(ch) < 0x80 or ord(ch) in (0x81, 0x8D, 0x8F, 0x90, 0x9D):
            out.append(ord(ch))
            continue
        try:
            out += ch.encode("cp1252")
        except UnicodeEncodeError:
            out += b"?"
    return bytes(out)


def filetime(ns):
    return ns // 100 + 116444736000000000


class Routine:
    def __init__(self, dll, name, arg_types, fn):
        self.dll, self.name, self.arg_types, self.fn = dll, name, arg_types, fn

    @property
    def arg_count(self):
        return len(self.arg_types)


REDIRECTED = object()  # a routine that moved the program elsewhere sets no result

ROUTINES = {}


def api(arg_types, dll="kernel32.dll"):
    """Declares a modelled routine. arg_types: one letter per argument, 'p' a
    pointer or handle (machine word), 'd' a 32-bit value."""

    def declare(fn):
        ROUTINES[(dll, fn.__name__)] = (arg_types, fn)
        return fn

    return declare


class Heap:
    """Blocks handed out from one region, each of a kind (the process heap,
    LocalAlloc, the environment block); a free of the wrong kind, of a block
    not handed out, or a second free is a fault."""

    def __init__(self, uc, start, size):
        self.uc, self.start, self.end = uc, start, start + size
        self.next = start
        self.live = {}  # address -> (size, kind)
        self.freed = set()

    def alloc(self, size, kind, zero=False):
        address = (self.next + 15) & ~15
        if address + max(size, 1) > self.end:
            return 0
        self.next = address + max(size, 1) + 16
        self.live[address] = (size, kind)
        self.freed.discard(address)
        # Fresh memory is not zero unless asked for: code that reads what it
        # never wrote sees garbage here as it may on Windows.
        self.uc.mem_write(address, b"\0" * size if zero else b"\xBA\xAD\xF0\x0D" * (size // 4) + b"\xBA" * (size % 4))
        return address

    def check(self, address, kind, what):
        if address in self.live:
            if self.live[address][1] != kind:
                raise Fault("%s of a block from %s, not %s (0x%x)" % (what, self.live[address][1], kind, address),
                            code=0xC0000374)
            return self.live[address][0]
        if address in self.freed:
            raise Fault("%s: double free of 0x%x" % (what, address), code=0xC0000374)
        raise Fault("%s: invalid free of 0x%x, never allocated" % (what, address), code=0xC0000374)

    def free(self, address, kind, what):
        size = self.check(address, kind, what)
        del self.live[address]
        self.freed.add(address)
        self.uc.mem_write(address, b"\xFE\xEE" * (size // 2) + b"\xFE" * (size % 2))


# The programs the emulator runs, each process's image by its file identity
# (device and inode, which a rename keeps), in a folder every emulator of a
# test run shares: as Windows holds a running program's file, it cannot be
# opened for writing, replaced or deleted, but it can be renamed.
RUNNING = os.path.join(tempfile.gettempdir(), "ls-emu-running")


def register_running(path):
    """Records this process's image; returns the record to remove at its end."""
    os.makedirs(RUNNING, exist_ok=True)
    info = os.stat(path)
    record = os.path.join(RUNNING, str(os.getpid()))
    with open(record, "w") as f:
        f.write("%d %d" % (info.st_dev, info.st_ino))
    return record


def running_image(path):
    try:
        info = os.stat(path)
        records = os.listdir(RUNNING)
    except OSError:
        return False
    for pid in records:
        try:
            with open(os.path.join(RUNNING, pid)) as f:
                dev, ino = (int(n) for n in f.read().split())
            os.kill(int(pid), 0)
        except (OSError, ValueError):
            continue
        if (dev, ino) == (info.st_dev, info.st_ino):
            return True
    return False


class Handle:
    pass


class File(Handle):
    def __init__(self, fd, path, kind, readable, writable, console=False, owned=True):
        self.fd, self.path, self.kind = fd, path, kind  # kind: 1 disk, 2 char, 3 pipe
        self.readable, self.writable, self.console, self.owned = readable, writable, console, owned
        self.delete_on_close = False
        self.twin = -1  # another descriptor of the process for the same file, closed with it


class Process(Handle):
    def __init__(self, path, command_line, env, cwd, suspended):
        self.path, self.command_line, self.env, self.cwd = path, command_line, env, cwd
        self.suspended = suspended
        self.exit_code = None
        self.popen = None
        self.exit_file = None
        self.job = None

    def variable(self, name):
        """The value of the process's variable name (any case), or None."""
        name = name.upper()
        return next((v for n, v in self.env if n.upper() == name), None)


class Thread(Handle):
    def __init__(self, process):
        self.process = process


class Kernel32:
    def __init__(self, image_path, command_line, environment, cwd, settings):
        self.image_path = image_path  # the program's file, Windows form
        self.command_line = command_line
        self.env = environment  # [[name, value]]
        self.cwd = cwd  # Windows form, no trailing separator
        self.settings = settings
        self.last_error = 0
        self.exit_code = None
        self.handles = {}
        self.next_handle = 0x40
        self.ctrl_handlers = []
        self.events_to_deliver = [int(e) for e in settings.get("LS_EMU_CTRL", "").split(",") if e]
        self.delivering = None
        self.command_line_a = self.command_line_w = 0
        self.children = []
        self.closed = set()
        self.busy_renames = {}
        consoles = settings.get("LS_EMU_CONSOLE", "").split(",")
        self.std = {}
        for number, fd in ((0xFFFFFFF6, 0), (0xFFFFFFF5, 1), (0xFFFFFFF4, 2)):
            self.std[number] = self.add_handle(self.std_file(fd, str(fd) in consoles))
        # A parent that passes one file or pipe as output and error (Python's
        # stderr=STDOUT) passes one handle: the program gets it for both.
        # Closing it closes the process's descriptor for each.
        if "1" not in consoles and "2" not in consoles and self.one_file(1, 2):
            del self.handles[self.std[0xFFFFFFF4]]
            self.std[0xFFFFFFF4] = self.std[0xFFFFFFF5]
            self.handles[self.std[0xFFFFFFF5]].twin = 2
        # A program started from the desktop has no standard handles at all.
        for fd in settings.get("LS_EMU_NO_STD", "").split(","):
            if fd:
                self.std[0xFFFFFFF6 - int(fd)] = 0

    # Plumbing --------------------------------------------------------------
    def attach(self, loaded):
        self.loaded = loaded
        self.cpu = loaded.cpu
        self.uc = loaded.cpu.uc
        layout = loaded.cpu.layout
        self.heap = Heap(self.uc, layout.heap, layout.heap_size)
        self.system = Heap(self.uc, layout.system + 0x1000, 0x3F0000)
        self.process_heap = layout.system + 0x100

    def routine(self, dll, name):
        key = (dll.lower(), name)
        if key not in ROUTINES:
            raise Fault("import not modelled: %s!%s" % (dll, name), code=0xC0000139)
        arg_types, fn = ROUTINES[key]
        return Routine(dll.lower(), name, arg_types, fn)

    def end_process(self, code):
        """The process ends: its handles close, as the system closes them."""
        for obj in list(self.handles.values()):
            if isinstance(obj, File):
                self.close_file(obj)
        self.handles.clear()
        self.exit_code = code
        self.uc.emu_stop()

    def call(self, routine, cpu):
        # LS_EMU_KILL=ROUTINE:N ends the process (as TerminateProcess would)
        # when it calls ROUTINE for the Nth time, before that call.
        kill = self.settings.get("LS_EMU_KILL", "")
        if kill.partition(":")[0] == routine.name:
            self.kill_calls = getattr(self, "kill_calls", 0) + 1
            if self.kill_calls == int(kill.partition(":")[2]):
                self.end_process(9)
                return
        args = []
        for i, kind in enumerate(routine.arg_types):
            value = cpu.arg(i)
            args.append(value & 0xFFFFFFFF if kind == "d" else value)
        result = routine.fn(self, *args)
        if result is not REDIRECTED:
            cpu.set_result(int(result))

    @staticmethod
    def one_file(a, b):
        """Whether descriptors a and b are one file or pipe (not a terminal)."""
        try:
            first, second = os.fstat(a), os.fstat(b)
        except OSError:
            return False
        return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino) and not stat.S_ISCHR(first.st_mode)

    @staticmethod
    def std_file(fd, console):
        try:
            mode = os.fstat(fd).st_mode
        except OSError:
            return File(-1, None, 2, False, False)
        kind = 3 if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) else 2 if stat.S_ISCHR(mode) else 1
        if console:
            kind = 2
        return File(fd, None, kind, fd == 0, fd != 0, console=console, owned=False)

    def add_handle(self, obj):
        value = self.next_handle
        self.next_handle += 4
        self.handles[value] = obj
        return value

    def handle(self, value, cls=Handle):
        obj = self.handles.get(value & 0xFFFFFFFF) if self.cpu.word == 4 else self.handles.get(value)
        if obj is None or not isinstance(obj, cls):
            raise WinError(ERROR_INVALID_HANDLE)
        return obj

    def fail(self, code, result=0):
        self.last_error = code
        return result

    def invalid_handle(self):
        return (1 << (8 * self.cpu.word)) - 1

    # Memory ---------------------------------------------------------------
    def read(self, address, size):
        if address == 0:
            raise Fault("a null pointer given to the model")
        return bytes(self.uc.mem_read(address, size))

    def string_a(self, address):
        if address == 0:
            return None
        out = bytearray()
        while True:
            chunk = bytes(self.uc.mem_read(address + len(out), 64))
            end = chunk.find(b"\0")
            if end >= 0:
                return bytes(out + chunk[:end])
            out += chunk

    def string_w(self, address):
        if address == 0:
            return None
        out = bytearray()
        while True:
            chunk = bytes(self.uc.mem_read(address + len(out), 128))
            for i in range(0, len(chunk), 2):
                if chunk[i] == 0 and chunk[i + 1] == 0:
                    return (out + chunk[:i]).decode("utf-16-le", "surrogatepass")
            out += chunk

    def text_a(self, address):
        raw = self.string_a(address)
        return None if raw is None else ansi_decode(raw)

    def write(self, address, data):
        self.uc.mem_write(address, bytes(data))

    def put_word(self, address, value):
        self.cpu.write_word(address, value)

    def put_dword(self, address, value):
        self.write(address, struct.pack("<I", value & 0xFFFFFFFF))

    def system_text(self, data):
        address = self.system.alloc(len(data), "system")
        self.write(address, data)
        return address

    # Paths ----------------------------------------------------------------
    def drive_root(self, letter):
        if letter == "Z":
            return "/"
        root = self.settings.get("LS_EMU_DRIVE_" + letter)
        if root is None:
            raise WinError(ERROR_PATH_NOT_FOUND)
        return root

    def full_path(self, name):
        """The absolute Windows form of name, as GetFullPathName makes it."""
        if name.startswith("\\\\?\\"):
            return name[4:]  # as it stands: no folder joined, nothing trimmed
        name = name.replace("/", "\\")
        if len(name) >= 2 and name[1] == ":":
            drive, rest = name[0].upper(), name[2:]
            if not rest.startswith("\\"):
                rest = (self.cwd[2:] if self.cwd[0].upper() == drive else "") + "\\" + rest
        elif name.startswith("\\"):
            drive, rest = self.cwd[0].upper(), name
        else:
            drive, rest = self.cwd[0].upper(), self.cwd[2:] + "\\" + name
        parts = []
        for part in rest.split("\\"):
            if part in ("", "."):
                continue
            if part == "..":
                if parts:
                    parts.pop()
                continue
            parts.append(part)
        # A component loses a trailing dot, the last one every trailing dot
        # and blank.
        parts = [p[:-1] if p.endswith(".") and p.strip(".") else p for p in parts]
        if parts:
            parts[-1] = parts[-1].rstrip(". ") or parts[-1]
        return drive + ":\\" + "\\".join(parts)

    DEVICES = {"NUL": "/dev/null"}

    def unix_path(self, name):
        """(Linux path, whether its directory exists), finding each component
        without regard to case where its exact spelling is absent. A machine
        without the long-path setting: a name of MAX_PATH (260) units or more
        is refused, as Windows refuses it, unless it has the long-name prefix."""
        full = self.full_path(name)
        # A device's name is the device in any folder (NUL, NUL.txt), unless
        # the name has the "\\?\" prefix.
        device = full.rpartition("\\")[2].partition(".")[0].rstrip(" ").upper()
        if device in self.DEVICES and not name.startswith("\\\\?\\"):
            return self.DEVICES[device], True
        if not name.startswith("\\\\?\\") and len(full) >= 260:
            raise WinError(ERROR_PATH_NOT_FOUND)
        path = self.drive_root(full[0].upper())
        parts = [p for p in full[3:].split("\\") if p]
        for i, part in enumerate(parts):
            candidate = os.path.join(path, part)
            if not os.path.lexists(candidate) and os.path.isdir(path):
                folded = part.casefold()
                try:
                    for entry in os.listdir(path):
                        if entry.casefold() == folded:
                            candidate = os.path.join(path, entry)
                            break
                except OSError:
                    pass
            if i < len(parts) - 1 and not os.path.isdir(candidate):
                return os.path.join(candidate, *parts[i + 1:]), False
            path = candidate
        return path, True

    def windows_path(self, unix):
        return "Z:" + os.path.abspath(unix).replace("/", "\\")

    def existing(self, name):
        path, parent = self.unix_path(name)
        if not os.path.exists(path):
            raise WinError(ERROR_FILE_NOT_FOUND if parent else ERROR_PATH_NOT_FOUND)
        return path

    @staticmethod
    def read_only(path):
        try:
            info = os.stat(path)
        except OSError:
            return False
        return not stat.S_ISDIR(info.st_mode) and not stat.S_ISCHR(info.st_mode) and not info.st_mode & stat.S_IWUSR

    # Files ------------------------------------------------------------------
    def create_file(self, name, access, share, security, disposition, flags, template):
        try:
            if name is None:
                raise WinError(ERROR_PATH_NOT_FOUND)
            path, parent = self.unix_path(name)
            if not parent:
                raise WinError(ERROR_PATH_NOT_FOUND)
            readable = bool(access & 0x80000000)
            writable = bool(access & 0x40000000)
            exists = os.path.exists(path)
            if exists and os.path.isdir(path) and not flags & 0x02000000:
                raise WinError(ERROR_ACCESS_DENIED)
            if disposition == 1 and (exists or os.path.islink(path)):
                raise WinError(ERROR_FILE_EXISTS)
            if disposition in (3, 5) and not exists:
                raise WinError(ERROR_FILE_NOT_FOUND)
            if exists and (writable or disposition in (2, 5)) and self.read_only(path):
                raise WinError(ERROR_ACCESS_DENIED)
            if exists and (writable or disposition in (2, 5)) and running_image(path):
                raise WinError(ERROR_SHARING_VIOLATION)
            if os.path.isdir(path):
                fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
                return self.add_handle(File(fd, path, 1, False, False))
            mode = os.O_RDWR if readable and writable else os.O_WRONLY if writable else os.O_RDONLY
            if disposition == 1:
                mode |= os.O_CREAT | os.O_EXCL
            elif disposition == 2:
                mode |= os.O_CREAT | os.O_TRUNC
            elif disposition == 4:
                mode |= os.O_CREAT
            elif disposition == 5:
                mode |= os.O_TRUNC
            fd = os.open(path, mode | os.O_CLOEXEC, 0o666)
            info = os.fstat(fd)
            kind = 2 if stat.S_ISCHR(info.st_mode) else 3 if stat.S_ISFIFO(info.st_mode) else 1
            self.last_error = ERROR_ALREADY_EXISTS if exists and disposition in (2, 4) else 0
            f = File(fd, path, kind, readable, writable)
            f.delete_on_close = bool(flags & 0x04000000)
            return self.add_handle(f)
        except WinError as e:
            return self.fail(e.code, self.invalid_handle())
        except OSError as e:
            return self.fail(os_error(e).code, self.invalid_handle())

    def close_file(self, f):
        # A standard handle closed is the process's descriptor closed: a reader
        # of the pipe behind it sees its end once no other process holds it.
        if f.fd >= 0:
            os.close(f.fd)
            f.fd = -1
        if f.twin >= 0:
            os.close(f.twin)
            f.twin = -1
        if f.delete_on_close and f.path:
            try:
                os.unlink(f.path)
            except OSError:
                pass

    def attributes(self, path):
        info = os.stat(path)
        if stat.S_ISDIR(info.st_mode):
            value = 0x10
        else:
            value = 0x20
        if self.read_only(path):
            value |= 0x1
        return value | dos_attributes(path), info

    def attribute_data(self, value, info):
        mtime = filetime(info.st_mtime_ns)
        size = 0 if stat.S_ISDIR(info.st_mode) else info.st_size
        return struct.pack("<IQQQII", value, filetime(info.st_ctime_ns), filetime(info.st_atime_ns), mtime,
                           size >> 32, size & 0xFFFFFFFF)

    # Environment ------------------------------------------------------------
    def env_find(self, name):
        folded = name.upper()
        for entry in self.env:
            if entry[0].upper() == folded:
                return entry
        return None

    def env_set(self, name, value):
        if not name or "=" in name[1:]:
            raise WinError(ERROR_INVALID_PARAMETER)
        entry = self.env_find(name)
        if value is None:
            if entry is not None:
                self.env.remove(entry)
            return
        if entry is not None:
            entry[0], entry[1] = name, value
            return
        # The block stays sorted without regard to case, as Windows keeps it.
        at = len(self.env)
        for i, (other, _) in enumerate(self.env):
            if other.upper() > name.upper():
                at = i
                break
        self.env.insert(at, [name, value])

    def env_block(self):
        return "".join("%s=%s\0" % (n, v) for n, v in self.env) + "\0"

    # Processes --------------------------------------------------------------
    def start_process(self, application, command_line, flags, environment, directory, elevated=False, stdout=1):
        """Creates a process record; raises WinError when it cannot start.
        LS_EMU_ELEVATE=NAME,...: programs of these file names must run as
        administrator, which only the shell's runas gives them (or a process
        that runs as administrator); !NAME: a program that CreateProcess
        refuses with 740 whatever the token (one whose manifest asks for
        uiAccess, from an unsafe folder)."""
        if application is not None and self.full_path(application).lower() == CMD.lower():
            cwd = self.cwd if directory is None else self.full_path(directory)
            env = [list(e) for e in (self.env if environment is None else environment)]
            process = Process(CMD, command_line, env, cwd, bool(flags & 0x4))
            process.stdout = stdout
            if not process.suspended:
                self.launch(process)
            return process
        if application is None:
            application = self.first_word(command_line)
            path, _ = self.search(application)
        else:
            path = self.existing(application)
        if os.path.isdir(path):
            raise WinError(ERROR_ACCESS_DENIED)
        if not os.access(path, os.R_OK):
            raise WinError(ERROR_ACCESS_DENIED)
        cwd = self.cwd if directory is None else self.full_path(directory)
        if directory is not None and not os.path.isdir(self.unix_path(cwd)[0]):
            raise WinError(ERROR_DIRECTORY)
        env = [list(e) for e in (self.env if environment is None else environment)]
        process = Process(path, command_line, env, cwd, bool(flags & 0x4))
        with open(path, "rb") as f:
            head = f.read(2)
        if head != b"MZ":
            if os.path.splitext(self.full_path(application or path))[1].lower() in (".bat", ".cmd"):
                # Windows runs a batch file named here through cmd.exe /c with
                # the caller's command line as it stands: whatever it holds runs.
                raise Fault("CreateProcess given the batch file %r: cmd.exe /c would run %r" % (application, command_line))
            raise WinError(ERROR_BAD_EXE_FORMAT)
        if self.taken_for_installer(path):
            raise WinError(ERROR_ELEVATION_REQUIRED)
        wanting = [n.lower() for n in self.settings.get("LS_EMU_ELEVATE", "").split(",") if n]
        name = os.path.basename(path).lower()
        elevated = elevated or self.elevated()
        if "!" + name in wanting or (name in wanting and not elevated):
            raise WinError(ERROR_ELEVATION_REQUIRED)
        process.elevated = elevated
        process.stdout = stdout
        if not process.suspended:
            self.launch(process)
        return process

    def elevated(self):
        """Whether this process runs as administrator: LS_EMU_ELEVATED=1, which
        the shell's runas sets for the process it makes (and its children
        inherit)."""
        return self.settings.get("LS_EMU_ELEVATED") == "1"

    @staticmethod
    def taken_for_installer(path):
        """Installer detection, as Windows applies it: a 32-bit program whose
        name holds setup, install, update or patch and whose manifest does not
        say how it is to run must be elevated, which CreateProcess cannot do."""
        name = os.path.basename(path).lower()
        if not any(word in name for word in ("setup", "install", "update", "patch")):
            return False
        with open(path, "rb") as f:
            try:
                image = pe.Image(f.read())
            except pe.PeError:
                return False
        manifest = image.manifest()
        return image.machine == 0x14C and (manifest is None or b"requestedExecutionLevel" not in manifest)

    def first_word(self, line):
        if line.startswith('"'):
            end = line.find('"', 1)
            return line[1:] if end < 0 else line[1:end]
        for i, c in enumerate(line):
            if c in " \t":
                return line[:i]
        return line

    def search(self, name):
        candidates = [name] if "\\" in name or "/" in name or ":" in name else \
            [self.cwd + "\\" + name] + [d + "\\" + name for d in self.env_value("PATH", "").split(";") if d]
        for candidate in candidates:
            for suffix in ("", ".exe"):
                if suffix and os.path.splitext(candidate)[1]:
                    continue
                try:
                    path, _ = self.unix_path(candidate + suffix)
                except WinError:
                    continue
                if os.path.isfile(path):
                    return path, candidate + suffix
        raise WinError(ERROR_FILE_NOT_FOUND)

    def env_value(self, name, default=None):
        entry = self.env_find(name)
        return entry[1] if entry else default

    def launch(self, process):
        """Starts the program of a record: the child fixture is played by its
        model; any other program by another emulator."""
        if process.path == CMD:
            process.exit_code = play_cmd(self, process)
            return
        child_fixture = self.settings.get("LS_EMU_CHILD")
        if child_fixture and same_file_content(process.path, child_fixture):
            started = process.variable("LS_CHILD_STARTED")
            if started is not None:
                open(self.unix_path(started)[0], "w").close()
            process.exit_code = play_child(process)
            awaited = process.variable("LS_CHILD_CLOSE_WAIT")
            if awaited is not None:
                # The fixture keeps its inherited copies of standard output and
                # error until it closes them when waited for.
                process.held = [os.dup(1), os.dup(2)]
                process.awaited = self.unix_path(awaited)[0]
                process.exit_code = None
            return
        process.exit_file = os.path.join(self.settings["LS_EMU_TMP"], "exit-%d" % len(self.children))
        self.children.append(process)
        process.popen = spawn_emulator(process, self.settings)

    def wait(self, process):
        if process.exit_code is None and getattr(process, "held", None):
            # LS_CHILD_CLOSE_WAIT: its output closed, the fixture waits (20 s at
            # most) for the file its reader makes on seeing the end.
            for fd in process.held:
                os.close(fd)
            process.held = []
            deadline = time.monotonic() + 20
            while not os.path.exists(process.awaited) and time.monotonic() < deadline:
                time.sleep(0.01)
            process.exit_code = 0 if os.path.exists(process.awaited) else 93
        if process.exit_code is None and process.popen is not None:
            process.popen.wait()
            try:
                with open(process.exit_file) as f:
                    process.exit_code = int(f.read())
            except (OSError, ValueError):
                process.exit_code = process.popen.returncode & 0xFFFFFFFF
        return process.exit_code


def same_file_content(path, other):
    try:
        if os.path.getsize(path) != os.path.getsize(other):
            return False
        with open(path, "rb") as a, open(other, "rb") as b:
            return a.read() == b.read()
    except OSError:
        return False


def play_child(process):
    """The child fixture's part: prints its command line and the variable that
    LS_CHILD_SHOW names (and every further entry of it), then ends with LS_CHILD_EXIT."""
    out = "cmdline=[%s]\r\n" % process.command_line
    show = process.variable("LS_CHILD_SHOW")
    if show is not None:
        value = process.variable(show)
        out += "%s=%s\r\n" % (show, "(unset)" if value is None else "[%s]" % value)
        found = [(n, v) for n, v in process.env if n.upper() == show.upper()]
        out += "".join("also=[%s=%s]\r\n" % entry for entry in found[1:])
    if process.variable("LS_CHILD_CWD") is not None:
        out += "cwd=[%s]\r\n" % process.cwd
    data = out.encode("utf-8", "surrogatepass")
    if getattr(process, "own_console", False):
        with elevated_console(process) as console:
            console.write(data)
    elif getattr(process, "stdout", 1) is not None:
        os.write(getattr(process, "stdout", 1), data)
    code = process.variable("LS_CHILD_EXIT")
    return int(code, 0) & 0xFFFFFFFF if code else 0


def cmd_expand(text, lookup, batch_arguments=None):
    """cmd's first pass over a line: %NAME% and %NAME:~START,LENGTH% replaced by
    a variable's value (cd: the current folder). On the command line an
    undefined name stays as written and a lone % stays, the scan going on at
    the next character, so that in %%cd:~,% the second % opens a reference.
    In a batch file (batch_arguments given) %* is the arguments text, %% a %,
    and an undefined name gives nothing."""
    out, i = [], 0
    while i < len(text):
        if text[i] != "%":
            out.append(text[i])
            i += 1
            continue
        if batch_arguments is not None and text[i + 1:i + 2] in ("*", "%"):
            out.append(batch_arguments if text[i + 1] == "*" else "%")
            i += 2
            continue
        end = text.find("%", i + 1)
        if end < 0:
            out.append(text[i:])
            break
        name, colon, edit = text[i + 1:end].partition(":")
        value = lookup(name) if name else None
        if value is not None and colon:
            if not edit.startswith("~"):
                raise Fault("cmd: the edit %r is not modelled" % edit)
            start, comma, length = edit[1:].partition(",")
            value = value[int(start or 0):]
            if comma:
                value = value[:int(length or 0)]
        if value is None and (batch_arguments is None or not name):
            out.append("%")
            i += 1
            continue
        out.append(value or "")
        i = end + 1
    return "".join(out)


def cmd_check(text, what):
    """cmd's second pass: outside double quotes ^ escapes the next character
    and &, |, < and > start another command or a redirection; a line break ends
    the command. Any of these in text is a command injected (a fault here)."""
    quoted = False
    i = 0
    while i < len(text):
        c = text[i]
        if c in "\r\n" or (not quoted and c in "&|<>^"):
            raise Fault("cmd would act on %r at %d of %s: %r" % (c, i, what, text))
        if c == '"':
            quoted = not quoted
        i += 1


# The most cmd reads of its command line.
CMD_LINE_LIMIT = 8191


def play_cmd(model, process):
    """cmd.exe as the launcher starts a batch file: cmd.exe /e:on /d /v:off /s
    /c "TEXT", of 8191 characters at most. TEXT is expanded as cmd's command line expands it, must hold
    nothing cmd would act on, and names the batch file, quoted, then the
    arguments text. The batch file's lines run: @echo off, and @"PROGRAM" %*,
    which is expanded and checked in its turn and starts PROGRAM (the child
    fixture's model) with the arguments; the batch file ends with its code."""
    prefix = 'cmd.exe /e:on /d /v:off /s /c "'
    line = process.command_line
    if not line.startswith(prefix) or not line.endswith('"'):
        raise Fault("cmd.exe started with %r" % line)
    if len(line) > CMD_LINE_LIMIT:
        return 0  # cmd reads no more: it runs nothing, and ends with 0
    def lookup(name):
        value = process.variable(name)
        return process.cwd if value is None and name.upper() == "CD" else value

    text = cmd_expand(line[len(prefix):-1], lookup)
    cmd_check(text, "the command line")
    if not text.startswith('"') or text.find('"', 1) < 0:
        raise Fault("cmd: the batch file is not quoted first in %r" % text)
    end = text.find('"', 1)
    batch, arguments = text[1:end], text[end + 1:].lstrip(" ")
    if os.path.splitext(batch)[1].lower() not in (".bat", ".cmd"):
        raise Fault("cmd: %r is no batch file" % batch)
    if not re.match(r"[A-Za-z]:\\", batch):
        raise Fault("cmd: the batch file %r is not a full path: cmd would search for it" % batch)
    saved_cwd = model.cwd
    model.cwd = process.cwd
    try:
        with open(model.existing(batch), "rb") as f:
            lines = f.read().decode("utf-8").splitlines()
    finally:
        model.cwd = saved_cwd
    code = 0
    for batch_line in lines:
        batch_line = batch_line.strip()
        if batch_line.lower() in ("", "@echo off"):
            continue
        expanded = cmd_expand(batch_line, lookup, arguments)
        cmd_check(expanded, "the batch file's line")
        if not expanded.startswith('@"'):
            raise Fault("cmd: the batch line %r is not modelled" % batch_line)
        end = expanded.find('"', 2)
        program = expanded[2:end]
        child = Process(model.existing(program) if ":" in program else program,
                        expanded[1:], process.env, process.cwd, False)
        child.stdout = getattr(process, "stdout", 1)
        model.launch(child)
        code = model.wait(child)
    return code


def elevated_console(process):
    """Where a process on a console of its own (one the shell started as
    administrator) writes: the file LS_EMU_ELEVATED_CONSOLE names (a test reads
    it there), else nowhere."""
    name = os.environ.get("LS_EMU_ELEVATED_CONSOLE")
    return open(name, "ab") if name else open(os.devnull, "wb")


def spawn_emulator(process, settings):
    env = {k: v for k, v in os.environ.items() if k.startswith("LS_EMU_")}
    console = None
    if getattr(process, "elevated", False):
        env["LS_EMU_ELEVATED"] = "1"
        if getattr(process, "own_console", False):
            console = elevated_console(process)
    for name, value in process.env:
        if name and "=" not in name and "\0" not in value:
            env[name] = value
    cwd_unix = "/" + process.cwd[3:].replace("\\", "/") if process.cwd[0].upper() == "Z" else None
    command = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py"),
               "--app", process.path, "--cmdline", process.command_line, "--exit-file", process.exit_file]
    if console is None:
        return subprocess.Popen(command, env=env, cwd=cwd_unix)
    with console:
        return subprocess.Popen(command, env=env, cwd=cwd_unix, stdin=subprocess.DEVNULL, stdout=console,
                                stderr=console)


# The routines ---------------------------------------------------------------
# Each takes the model and its arguments and returns what the routine returns.

def guarded(fn):
    """Turns a WinError into the routine's failure result and last error."""

    def run(self, *args):
        try:
            return fn(self, *args)
        except WinError as e:
            return self.fail(e.code)
        except OSError as e:
            return self.fail(os_error(e).code)

    run.__name__ = fn.__name__
    return run



@api("pddpddp")
def CreateFileW(self, name, access, share, security, disposition, flags, template):
    return self.create_file(self.string_w(name), access, share, security, disposition, flags, template)


@api("p")
@guarded
def CloseHandle(self, value):
    """A handle closed a second time is a fault, as it is on Windows under
    strict handle checks (or a debugger): an exception that ends the process."""
    key = value & 0xFFFFFFFF if self.cpu.word == 4 else value
    if key in self.closed:
        raise Fault("CloseHandle(0x%x): the handle was closed before" % key, code=0xC0000008)
    obj = self.handle(value)
    self.closed.add(key)
    del self.handles[key]
    if isinstance(obj, File):
        self.close_file(obj)
    return 1


def file_for(self, value, allowed, count):
    """The file a ReadFile or WriteFile is for, its count cleared first as
    Windows clears it; refused when the handle was not opened for that."""
    f = self.handle(value, File)
    if not allowed(f) or f.fd < 0:
        raise WinError(ERROR_ACCESS_DENIED if f.fd >= 0 else ERROR_INVALID_HANDLE)
    if count:
        self.put_dword(count, 0)
    return f


@api("ppdpp")
@guarded
def ReadFile(self, value, buffer, size, got, overlapped):
    f = file_for(self, value, lambda f: f.readable, got)
    data = os.read(f.fd, size)
    if not data and f.kind == 3:
        raise WinError(ERROR_BROKEN_PIPE)
    self.write(buffer, data)
    if got:
        self.put_dword(got, len(data))
    return 1


@api("ppdpp")
@guarded
def WriteFile(self, value, buffer, size, put, overlapped):
    f = file_for(self, value, lambda f: f.writable, put)
    data = self.read(buffer, size) if size else b""
    done = 0
    while done < len(data):
        done += os.write(f.fd, data[done:])
    if put:
        self.put_dword(put, done)
    return 1


@api("p")
@guarded
def FlushFileBuffers(self, value):
    f = self.handle(value, File)
    if f.kind == 1 and f.fd >= 0:
        os.fsync(f.fd)
    return 1


@api("p")
def GetFileType(self, value):
    try:
        return self.handle(value, File).kind
    except WinError as e:
        return self.fail(e.code, 0)


@api("d")
def GetStdHandle(self, which):
    if which not in self.std:
        return self.fail(ERROR_INVALID_HANDLE, self.invalid_handle())
    return self.std[which]


def delete_file(self, name):
    path = self.existing(name)
    if os.path.isdir(path) or self.read_only(path) or running_image(path):
        raise WinError(ERROR_ACCESS_DENIED)
    os.unlink(path)
    return 1



@api("p")
@guarded
def DeleteFileW(self, name):
    return delete_file(self, self.string_w(name))


def busy(self, path):
    """LS_EMU_BUSY=KIND:N[,KIND:N]: another process (a scanner) holds the
    builder's new copy (tmp: .ls-*.tmp) or an old file moved aside (old:
    .ls-*.old) against renaming, for the first N renames of it (N "always": for
    good). LS_EMU_RENAMES=FILE logs each rename tried. LS_EMU_PAUSE=N:PIPE:
    before the Nth rename tried, "paused" goes to the named pipe PIPE, and the
    build waits until a writer has opened and closed it."""
    log = self.settings.get("LS_EMU_RENAMES")
    name = os.path.basename(path)
    pause = self.settings.get("LS_EMU_PAUSE")
    self.renames_tried = getattr(self, "renames_tried", 0) + 1
    if pause and self.renames_tried == int(pause.partition(":")[0]):
        # The test reads "paused" from the pipe, then opens it for writing
        # and closes it when the build may go on.
        with open(pause.partition(":")[2], "w") as f:
            f.write("paused\n")
        with open(pause.partition(":")[2]) as f:
            f.read()
    if log:
        with open(log, "a") as f:
            f.write("%s\n" % name)
    for held in self.settings.get("LS_EMU_BUSY", "").split(","):
        kind, _, count = held.partition(":")
        if kind and name.startswith(".ls-") and name.endswith("." + kind):
            self.busy_renames[kind] = self.busy_renames.get(kind, 0) + 1
            if count == "always" or self.busy_renames[kind] <= int(count):
                return True
    return False


def move_file(self, source, target, flags):
    source_path = self.existing(source)
    if busy(self, source_path):
        raise WinError(ERROR_SHARING_VIOLATION)
    target_path, parent = self.unix_path(target)
    if not parent:
        raise WinError(ERROR_PATH_NOT_FOUND)
    if os.path.lexists(target_path):
        if not flags & 1:
            raise WinError(ERROR_ALREADY_EXISTS)
        if os.path.isdir(target_path) or self.read_only(target_path) or running_image(target_path):
            raise WinError(ERROR_ACCESS_DENIED)
    os.rename(source_path, target_path)
    return 1



class Search(Handle):
    def __init__(self, folder, names):
        self.folder, self.names = folder, names


ERROR_NO_MORE_FILES = 18


def put_found(self, search, data):
    """The next name of a search into a WIN32_FIND_DATAW: the attribute data,
    two reserved words, the name (260 units) and the short name (14), empty."""
    if not search.names:
        raise WinError(ERROR_NO_MORE_FILES)
    name = search.names.pop(0)
    path = os.path.join(search.folder, name)
    value, info = self.attributes(path)
    units = name.encode("utf-16-le", "surrogatepass")
    self.write(data, self.attribute_data(value, info) + bytes(8) + units + bytes(520 - len(units)) + bytes(28))
    return 1


@api("pp")
def FindFirstFileW(self, pattern, data):
    """The names of a folder that a pattern of * and ? matches, without regard
    to case (short names are not modelled)."""
    name = self.string_w(pattern).replace("/", "\\")  # the system takes either
    folder_name, _, mask = name.rpartition("\\")
    try:
        folder = self.existing(folder_name)
        names = sorted(n for n in os.listdir(folder) if fnmatch.fnmatch(n.casefold(), mask.casefold()))
        if not names:
            raise WinError(ERROR_FILE_NOT_FOUND)
        search = Search(folder, names)
        put_found(self, search, data)
    except WinError as e:
        return self.fail(e.code, self.invalid_handle())
    except OSError as e:
        return self.fail(os_error(e).code, self.invalid_handle())
    return self.add_handle(search)


@api("pp")
@guarded
def FindNextFileW(self, value, data):
    return put_found(self, self.handle(value, Search), data)


@api("p")
@guarded
def FindClose(self, value):
    self.handle(value, Search)
    return CloseHandle(self, value)


@api("d")
def Sleep(self, milliseconds):
    """Passes no time: the model's waits are counted, not kept."""
    self.slept = getattr(self, "slept", 0) + milliseconds
    return 0


@api("ppd")
@guarded
def MoveFileExW(self, source, target, flags):
    return move_file(self, self.string_w(source), self.string_w(target), flags)


def get_attributes(self, name):
    try:
        if not name:
            raise WinError(ERROR_PATH_NOT_FOUND)
        return self.attributes(self.existing(name))[0]
    except WinError as e:
        return self.fail(e.code, INVALID_FILE_ATTRIBUTES)



@api("p")
def GetFileAttributesW(self, name):
    return get_attributes(self, self.string_w(name))


# The hidden and system attributes, kept as wine keeps them: in the file's
# extended attribute user.DOSATTRIB (where the file system has none, not at all).
HIDDEN_OR_SYSTEM = 0x6


def dos_attributes(path):
    try:
        return int(os.getxattr(path, "user.DOSATTRIB"), 16) & HIDDEN_OR_SYSTEM
    except (OSError, ValueError):
        return 0


def set_attributes(self, name, value):
    path = self.existing(name)
    mode = os.stat(path).st_mode
    os.chmod(path, (mode & ~0o222) if value & 1 else (mode | 0o200))
    try:
        if value & HIDDEN_OR_SYSTEM:
            os.setxattr(path, "user.DOSATTRIB", b"0x%x" % (value & HIDDEN_OR_SYSTEM))
        elif dos_attributes(path):
            os.removexattr(path, "user.DOSATTRIB")
    except OSError:
        pass
    return 1



@api("pd")
@guarded
def SetFileAttributesW(self, name, value):
    return set_attributes(self, self.string_w(name), value)


def attributes_ex(self, name, level, out):
    if level != 0:
        raise WinError(ERROR_INVALID_PARAMETER)
    if not name:
        raise WinError(ERROR_PATH_NOT_FOUND)
    value, info = self.attributes(self.existing(name))
    self.write(out, self.attribute_data(value, info))
    return 1



@api("pdp")
@guarded
def GetFileAttributesExW(self, name, level, out):
    return attributes_ex(self, self.string_w(name), level, out)


@api("pp")
@guarded
def GetFileInformationByHandle(self, value, out):
    f = self.handle(value, File)
    info = os.fstat(f.fd)
    attributes = 0x10 if stat.S_ISDIR(info.st_mode) else 0x20
    if f.path and self.read_only(f.path):
        attributes |= 1
    data = self.attribute_data(attributes, info)[:28]
    size = 0 if stat.S_ISDIR(info.st_mode) else info.st_size
    data += struct.pack("<IIIIII", info.st_dev & 0xFFFFFFFF, size >> 32, size & 0xFFFFFFFF, info.st_nlink,
                        (info.st_ino >> 32) & 0xFFFFFFFF, info.st_ino & 0xFFFFFFFF)
    self.write(out, data)
    return 1


@api("pdpd")
@guarded
def SetFileInformationByHandle(self, value, kind, info, size):
    """FileDispositionInfo (4) alone: whether the file goes when its handle closes."""
    f = self.handle(value, File)
    if kind != 4 or size < 1 or not f.path:
        raise WinError(ERROR_INVALID_PARAMETER)
    f.delete_on_close = self.read(info, 1) != b"\0"
    return 1


@api("pdpd")
@guarded
def GetFileInformationByHandleEx(self, value, kind, out, size):
    """FileIdInfo (18) alone: the volume and the file's number."""
    if kind != 18 or size < 24:
        raise WinError(ERROR_INVALID_PARAMETER)
    info = os.fstat(self.handle(value, File).fd)
    self.write(out, struct.pack("<QQQ", info.st_dev, info.st_ino, 0))
    return 1


@api("ppd")
def GetModuleFileNameW(self, module, buffer, size):
    if module not in (0, self.loaded.base):
        return self.fail(ERROR_MOD_NOT_FOUND, 0)
    units = self.image_path.encode("utf-16-le", "surrogatepass")
    length = len(units) // 2
    unit = 2
    if size == 0:
        return self.fail(ERROR_INSUFFICIENT_BUFFER, 0)
    if length < size:
        self.write(buffer, units + b"\0" * unit)
        self.last_error = 0
        return length
    # Cut to the room, with a NUL in its last place.
    self.write(buffer, units[:(size - 1) * unit] + b"\0" * unit)
    return self.fail(ERROR_INSUFFICIENT_BUFFER, size)




@api("")
def GetCommandLineW(self):
    if not self.command_line_w:
        self.command_line_w = self.system_text(self.command_line.encode("utf-16-le", "surrogatepass") + b"\0\0")
    return self.command_line_w


@api("p")
def GetStartupInfoW(self, out):
    w = self.cpu.word
    size = 68 if w == 4 else 104
    data = bytearray(size)
    struct.pack_into("<I", data, 0, size)
    # LS_EMU_STARTUP_FLAGS: the flags the parent started this process with
    # (0x200 a hotkey, 0x400 a monitor, in the fields of the standard handles).
    struct.pack_into("<I", data, 44 if w == 4 else 60, int(self.settings.get("LS_EMU_STARTUP_FLAGS", "0"), 0))
    # lpReserved is not ours to pass on: the program must clear it.
    reserved = self.system_text(b"reserved\0")
    data[w:2 * w] = reserved.to_bytes(w, "little")
    self.write(out, data)
    return 0




@api("")
def GetEnvironmentStringsW(self):
    block = self.env_block().encode("utf-16-le", "surrogatepass")
    address = self.heap.alloc(len(block), "environment")
    self.write(address, block)
    return address



@api("p")
def FreeEnvironmentStringsW(self, block):
    self.heap.free(block, "environment", "FreeEnvironmentStringsW")
    return 1



@api("pp")
@guarded
def SetEnvironmentVariableW(self, name, value):
    self.env_set(self.string_w(name), self.string_w(value))
    return 1


@api("")
def GetLastError(self):
    return self.last_error


@api("d")
def SetLastError(self, code):
    self.last_error = code
    return 0


@api("")
def GetCurrentProcessId(self):
    return os.getpid()


@api("")
def GetProcessHeap(self):
    return self.process_heap


def check_heap(self, heap):
    if heap != self.process_heap:
        raise Fault("a heap that is not the process heap: 0x%x" % heap, code=0xC0000374)


@api("pdp")
def HeapAlloc(self, heap, flags, size):
    check_heap(self, heap)
    return self.heap.alloc(size, "the process heap", zero=bool(flags & 8))


@api("pdp")
def HeapFree(self, heap, flags, block):
    check_heap(self, heap)
    self.heap.free(block, "the process heap", "HeapFree")
    return 1


@api("pdpp")
def HeapReAlloc(self, heap, flags, block, size):
    check_heap(self, heap)
    old = self.heap.check(block, "the process heap", "HeapReAlloc")
    grown = self.heap.alloc(size, "the process heap", zero=bool(flags & 8))
    if not grown:
        return self.fail(ERROR_NOT_ENOUGH_MEMORY, 0)
    self.write(grown, self.read(block, min(old, size)) if min(old, size) else b"")
    self.heap.free(block, "the process heap", "HeapReAlloc")
    return grown


@api("p")
def LocalFree(self, block):
    if block:
        self.heap.free(block, "LocalAlloc", "LocalFree")
    return 0


@api("dpddpdp")
def FormatMessageW(self, flags, source, code, language, buffer, size, arguments):
    """The system's text for an error, into the caller's buffer of size units."""
    if flags != 0x1200:
        raise Fault("FormatMessage flags 0x%x are not modelled" % flags)
    text = MESSAGES.get(code)
    if text is None:
        return self.fail(ERROR_MR_MID_NOT_FOUND, 0)
    if len(text) >= size:
        return self.fail(ERROR_INSUFFICIENT_BUFFER, 0)
    self.write(buffer, text.encode("utf-16-le") + b"\0\0")
    return len(text)


def writable_memory(self, address):
    for begin, end, perms in self.uc.mem_regions():
        if begin <= address <= end:
            return bool(perms & 2)
    return False


def environment_arg(self, block, unicode):
    if not block:
        return None
    env = []
    offset = 0
    while True:
        if unicode:
            text = self.string_w(block + offset)
            offset += len(text.encode("utf-16-le", "surrogatepass")) + 2
        else:
            raw = self.string_a(block + offset)
            text = ansi_decode(raw)
            offset += len(raw) + 1
        if not text:
            return env
        split = text.find("=", 1)
        env.append([text, ""] if split < 0 else [text[:split], text[split + 1:]])


def child_stdout(self, startup):
    """The file descriptor a started program's standard output writes to: the
    handle passed with STARTF_USESTDHANDLES; else the caller's own when the
    caller is a console program; else none: a GUI program's children inherit
    no standard handles. With STARTF_HASSHELLDATA (0x400) the output's field
    holds a monitor, and with STARTF_USEHOTKEY (0x200) the input's a hotkey:
    no handles pass then."""
    w = self.cpu.word
    flags = struct.unpack("<I", self.read(startup + (44 if w == 4 else 60), 4))[0]
    if flags & 0x100 and flags & 0x600:
        return None
    if flags & 0x100:
        value = int.from_bytes(self.read(startup + (60 if w == 4 else 88), w), "little")
        obj = self.handles.get(value & 0xFFFFFFFF if w == 4 else value)
        return obj.fd if isinstance(obj, File) and obj.fd >= 0 else None
    loaded = getattr(self, "loaded", None)
    if loaded is not None and loaded.image.subsystem == 2:
        return None
    return 1


@api("ppppddpppp")
def CreateProcessW(self, application, line, process_security, thread_security, inherit, flags, environment,
                   directory, startup, info):
    if line and not writable_memory(self, line):
        # CreateProcessW may write into the command line it is given.
        raise Fault("CreateProcessW's command line is in read-only memory (0x%x)" % line)
    try:
        process = self.start_process(self.string_w(application), self.string_w(line) or "", flags,
                                     environment_arg(self, environment, bool(flags & 0x400)),
                                     self.string_w(directory), stdout=child_stdout(self, startup))
    except WinError as e:
        return self.fail(e.code)
    except OSError as e:
        return self.fail(os_error(e).code)
    w = self.cpu.word
    self.put_word(info, self.add_handle(process))
    self.put_word(info + w, self.add_handle(Thread(process)))
    self.put_dword(info + 2 * w, 0x1000 + 4 * len(self.handles))
    self.put_dword(info + 2 * w + 4, 0x2000 + 4 * len(self.handles))
    self.last_error = 0
    return 1


@api("pd")
def WaitForSingleObject(self, value, timeout):
    # Console events typed while the program runs reach the waiting launcher
    # too: its handler is called (the last registered), and when it returns the
    # wait starts again where the program called it, with its arguments.
    stub = self.loaded.stub_address(self.routine_named("WaitForSingleObject"))
    if self.delivering is not None:
        event, saved, waited = self.delivering
        self.delivering = None
        handled = self.cpu.result() & 0xFFFFFFFF
        log = self.settings.get("LS_EMU_EVENTS")
        if log:
            # What the program's job does when the launcher ends: kill it, or keep it.
            job = "" if waited.job is None else " job=%s" % ("kill" if waited.job.flags & 0x2000 else "keep")
            with open(log, "a") as f:
                f.write("event=%d handled=%d%s\n" % (event, 1 if handled else 0, job))
        if not handled:
            return default_ctrl(self, event)
        self.cpu.restore_call(saved, stub)
        return REDIRECTED
    try:
        obj = self.handle(value)
    except WinError as e:
        return self.fail(e.code, 0xFFFFFFFF)
    if isinstance(obj, Thread):
        obj = obj.process
    if not isinstance(obj, Process):
        return self.fail(ERROR_INVALID_HANDLE, 0xFFFFFFFF)
    if self.events_to_deliver:
        event = self.events_to_deliver.pop(0)
        if not self.ctrl_handlers:
            return default_ctrl(self, event)
        self.delivering = (event, self.cpu.save_call(), obj)
        self.cpu.redirect_call(self.ctrl_handlers[-1], event, stub)
        return REDIRECTED
    if obj.suspended:
        raise Fault("waiting for a process that was never resumed")
    self.wait(obj)
    return 0


def default_ctrl(self, event):
    """No handler took the event: the process ends as Windows ends it."""
    self.exit_code = STATUS_CONTROL_C_EXIT
    self.uc.emu_stop()
    return REDIRECTED


def routine_named(self, name):
    for routine in self.loaded.stubs:
        if routine.name == name:
            return routine
    raise Fault("no stub for " + name)


Kernel32.routine_named = routine_named


@api("pp")
@guarded
def GetExitCodeProcess(self, value, out):
    process = self.handle(value, Process)
    self.put_dword(out, STILL_ACTIVE if process.exit_code is None else process.exit_code)
    return 1


@api("d")
def ExitProcess(self, code):
    self.end_process(code)
    return REDIRECTED


@api("pd")
def SetConsoleCtrlHandler(self, routine, add):
    if not routine:
        return 1
    if add:
        self.ctrl_handlers.append(routine)
        return 1
    if routine not in self.ctrl_handlers:
        return self.fail(ERROR_INVALID_PARAMETER, 0)
    self.ctrl_handlers.reverse()
    self.ctrl_handlers.remove(routine)
    self.ctrl_handlers.reverse()
    return 1


@api("p")
def QueryPerformanceCounter(self, out):
    self.write(out, struct.pack("<q", time.perf_counter_ns() // 100))
    return 1


@api("pp")
@guarded
def GetConsoleMode(self, value, out):
    f = self.handle(value, File)
    if not f.console:
        raise WinError(ERROR_INVALID_HANDLE)
    self.put_dword(out, 0x1F if f.fd == 0 else 0x3)
    return 1


def code_page(page):
    if page in (0, 1252):
        return "ansi"
    if page == 65001:
        return "utf-8"
    raise Fault("code page %d is not modelled" % page)


def int32(value):
    return value - (1 << 32) if value & 0x80000000 else value


@api("ddpdpd")
def MultiByteToWideChar(self, page, flags, source, size, out, room):
    size = int32(size)
    data = self.string_a(source) + b"\0" if size == -1 else self.read(source, size) if size else b""
    kind = code_page(page)
    text = ansi_decode(data) if kind == "ansi" else data.decode("utf-8", "replace")
    units = text.encode("utf-16-le", "surrogatepass")
    if room == 0:
        return len(units) // 2
    if len(units) // 2 > room:
        return self.fail(ERROR_INSUFFICIENT_BUFFER, 0)
    self.write(out, units)
    return len(units) // 2


@api("ddpdpdpp")
def WideCharToMultiByte(self, page, flags, source, size, out, room, default, used_default):
    size = int32(size)
    if size == -1:
        text = self.string_w(source) + "\0"
    else:
        text = self.read(source, 2 * size).decode("utf-16-le", "surrogatepass") if size else ""
    kind = code_page(page)
    data = ansi_encode(text) if kind == "ansi" else text.encode("utf-8", "surrogatepass")
    if room == 0:
        return len(data)
    if len(data) > room:
        return self.fail(ERROR_INSUFFICIENT_BUFFER, 0)
    self.write(out, data)
    return len(data)


@api("ppdpp")
@guarded
def WriteConsoleW(self, value, buffer, count, written, reserved):
    f = self.handle(value, File)
    if not f.console:
        raise WinError(ERROR_INVALID_HANDLE)
    text = self.read(buffer, 2 * count).decode("utf-16-le", "surrogatepass") if count else ""
    # The console shows the characters; here they go to the file as UTF-8.
    data = text.encode("utf-8", "surrogatepass")
    done = 0
    while done < len(data):
        done += os.write(f.fd, data[done:])
    if written:
        self.put_dword(written, count)
    return 1


class Job(Handle):
    def __init__(self):
        self.flags = 0
        self.processes = []


@api("pp")
def CreateJobObjectW(self, security, name):
    if name:
        raise Fault("named jobs are not modelled")
    return self.add_handle(Job())


@api("pdpd")
@guarded
def SetInformationJobObject(self, value, kind, info, size):
    job = self.handle(value, Job)
    # JobObjectExtendedLimitInformation, as the platform lays it out.
    expected = 112 if self.cpu.word == 4 else 144
    if kind != 9 or size != expected:
        raise Fault("SetInformationJobObject of class %d with %d bytes (the model knows class 9, %d bytes)" % (
            kind, size, expected))
    job.flags = struct.unpack("<I", self.read(info + 16, 4))[0]
    return 1


@api("pp")
@guarded
def AssignProcessToJobObject(self, value, process_value):
    job = self.handle(value, Job)
    process = self.handle(process_value, Process)
    if not process.suspended and process.exit_code is None and process.popen is None:
        raise WinError(ERROR_ACCESS_DENIED)
    job.processes.append(process)
    process.job = job
    return 1


@api("p")
@guarded
def ResumeThread(self, value):
    thread = self.handle(value, Thread)
    process = thread.process
    if not process.suspended:
        return 0
    process.suspended = False
    self.launch(process)
    return 1


@api("pd")
def GetSystemDirectoryW(self, buffer, size):
    units = len(SYSTEM_DIRECTORY)
    if units >= size:
        return units + 1
    self.write(buffer, SYSTEM_DIRECTORY.encode("utf-16-le") + b"\0\0")
    return units


# The libraries a program may load, each with the routines it may ask for.
LIBRARIES = {"user32.dll": (0x7E000000, ("MessageBoxW",)), "shell32.dll": (0x7D000000, ("ShellExecuteExW",)),
             "advapi32.dll": (0x7C000000, ("OpenProcessToken", "GetTokenInformation"))}


LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800


def load_library(self, name, flags):
    """A library from the system's folder: named by its full path there, or by
    its bare name with LOAD_LIBRARY_SEARCH_SYSTEM32. A bare name without the
    flag is searched for beside the program and in the current folder first,
    where anyone may have put a library of that name: here that is a fault."""
    library = self.string_w(name)
    folder = SYSTEM_DIRECTORY.lower() + "\\"
    if library.lower().startswith(folder):
        library = library[len(folder):]
    elif flags != LOAD_LIBRARY_SEARCH_SYSTEM32:
        raise Fault("library %s loaded by the default search order (the program's folder first)" % library)
    library = library.lower()
    found = LIBRARIES.get(library if library.endswith(".dll") else library + ".dll")
    if found is None:
        raise WinError(ERROR_MOD_NOT_FOUND)
    return found[0]


@api("p")
@guarded
def LoadLibraryW(self, name):
    return load_library(self, name, 0)


@api("ppd")
@guarded
def LoadLibraryExW(self, name, file, flags):
    """LS_EMU_LOADER=2010: a system without the loader update of 2011, which
    refuses the LOAD_LIBRARY_SEARCH_* flags as an invalid parameter."""
    if file or flags & ~LOAD_LIBRARY_SEARCH_SYSTEM32:
        raise Fault("LoadLibraryExW with a file handle or flags %#x" % flags)
    if flags and self.settings.get("LS_EMU_LOADER") == "2010":
        raise WinError(ERROR_INVALID_PARAMETER)
    return load_library(self, name, flags)


@api("pp")
def GetProcAddress(self, module, name):
    for library, (handle, routines) in LIBRARIES.items():
        if module == handle:
            routine = self.string_a(name).decode("ascii")
            if routine not in routines:
                return self.fail(ERROR_PROC_NOT_FOUND, 0)
            return self.loaded.extra_stub(self.routine(library, routine))
    return self.fail(ERROR_INVALID_HANDLE, 0)


@api("p", dll="shell32.dll")
def ShellExecuteExW(self, info):
    """The shell's start of a program; with the runas verb the user is asked
    to let it run as administrator: LS_EMU_ELEVATION=decline says no (1223).
    Each call is logged to the file LS_EMU_SHELL names, as
    "[VERB] FILE|PARAMETERS|DIRECTORY|SHOW" (a test reads it there). The
    program gets a console of its own, not the caller's handles, and, as the
    system's service makes it from the command line alone, the system's
    environment, not the caller's."""
    w = self.cpu.word
    size, mask = struct.unpack("<II", self.read(info, 8))
    instance = (8 + 5 * w + 4 + w - 1) // w * w
    if size != instance + 7 * w:
        raise Fault("SHELLEXECUTEINFOW of %d bytes" % size)

    def word(offset):
        return int.from_bytes(self.read(info + offset, w), "little")

    verb, name, parameters, directory = (self.string_w(word(8 + k * w)) for k in (1, 2, 3, 4))
    show = struct.unpack("<i", self.read(info + 8 + 5 * w, 4))[0]
    log = self.settings.get("LS_EMU_SHELL")
    if log:
        with open(log, "a", encoding="utf-8", errors="surrogatepass") as f:
            f.write("[%s] %s|%s|%s|%d\n" % (verb, name, parameters, directory or "", show))
    if not mask & 0x40:
        raise Fault("ShellExecuteExW without SEE_MASK_NOCLOSEPROCESS: no process to wait for")
    if verb != "runas":
        raise Fault("ShellExecuteExW verb %r is not modelled" % verb)
    if self.settings.get("LS_EMU_ELEVATION") == "decline":
        return self.fail(ERROR_CANCELLED, 0)
    try:
        process = self.start_process(name, '"%s" %s' % (name, parameters or ""), 0x4, system_environment(),
                                     directory, elevated=True)
        process.own_console = True
        process.suspended = False
        self.launch(process)
    except WinError as e:
        return self.fail(e.code, 0)
    self.put_word(info + instance + 6 * w, self.add_handle(process))
    self.last_error = 0
    return 1


class Token(Handle):
    pass


@api("pdp", dll="advapi32.dll")
def OpenProcessToken(self, process, access, out):
    """The token of the calling process (its pseudo handle, -1, alone)."""
    if process != self.invalid_handle():
        raise Fault("OpenProcessToken of another process (0x%x)" % process)
    if access != 0x8:
        raise Fault("OpenProcessToken for access 0x%x is not modelled" % access)
    self.put_word(out, self.add_handle(Token()))
    self.last_error = 0
    return 1


@api("pdpdp", dll="advapi32.dll")
@guarded
def GetTokenInformation(self, value, kind, out, size, needed):
    """TokenElevation (20) alone: whether the process runs as administrator."""
    self.handle(value, Token)
    if kind != 20:
        raise Fault("GetTokenInformation class %d is not modelled" % kind)
    self.put_dword(needed, 4)
    if size < 4:
        raise WinError(ERROR_INSUFFICIENT_BUFFER)
    self.put_dword(out, 1 if self.elevated() else 0)
    self.last_error = 0
    return 1


@api("dp")
def GetCurrentDirectoryW(self, size, buffer):
    units = len(self.cwd) + (1 if len(self.cwd) == 2 else 0)
    text = self.cwd + ("\\" if len(self.cwd) == 2 else "")
    if units >= size:
        return units + 1
    self.write(buffer, text.encode("utf-16-le", "surrogatepass") + b"\0\0")
    self.last_error = 0
    return units


@api("pppd", dll="user32.dll")
def MessageBoxW(self, window, text, caption, kind):
    """The box's text and caption go to the file LS_EMU_MESSAGES names (a test
    reads them there); the user pressed OK."""
    log = self.settings.get("LS_EMU_MESSAGES")
    if log:
        with open(log, "a", encoding="utf-8", errors="surrogatepass") as f:
            f.write("[%s] %s" % (self.string_w(caption), self.string_w(text)))
    return 1


@api("pdpdd")
def CompareStringOrdinal(self, first, first_length, second, second_length, ignore_case):
    """1, 2 or 3 as the first text sorts before, with or after the second; case
    ignored, letter by letter, as the system's upper-case table folds it."""
    def text(address, length):
        if length == 0xFFFFFFFF:
            return self.string_w(address)
        return self.read(address, 2 * length).decode("utf-16-le", "surrogatepass")

    a, b = text(first, first_length), text(second, second_length)
    if ignore_case:
        a, b = ("".join(c.upper() if len(c.upper()) == 1 else c for c in t) for t in (a, b))
    return 1 if a < b else 2 if a == b else 3


@api("pdpp")
def GetFullPathNameW(self, name, size, buffer, file_part):
    """The absolute form of a name of any length (the string work alone)."""
    units = self.full_path(self.string_w(name)).encode("utf-16-le", "surrogatepass")
    if len(units) // 2 >= size:
        return len(units) // 2 + 1
    self.write(buffer, units + b"\0\0")
    return len(units) // 2


@api("ppdd")
@guarded
def GetFinalPathNameByHandleW(self, value, buffer, size, flags):
    f = self.handle(value, File)
    if flags != 0 or not f.path:
        raise WinError(ERROR_INVALID_PARAMETER)
    name = "\\\\?\\" + self.windows_path(os.path.realpath(f.path))
    units = name.encode("utf-16-le", "surrogatepass")
    if len(units) // 2 >= size:
        return len(units) // 2 + 1
    self.write(buffer, units + b"\0\0")
    return len(units) // 2
