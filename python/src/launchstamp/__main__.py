"""python -m launchstamp: the tool's builder, --show and --verify, in Python,
with the tool's exit statuses and messages.

    python -m launchstamp [--from TEMPLATE] [--gui] [IDENTITY] [--] OUTFILE < script
    python -m launchstamp --show LAUNCHER
    python -m launchstamp --verify LAUNCHER [TEMPLATE]
"""

import errno
import os
import select
import signal
import stat
import sys

from . import __version__
from ._identity import identity_resources, parse_version, stamp_identity, version_string
from ._image import MAX_SCRIPT, LaunchstampError, check_script, read_script, read_template, template_path
from ._verify import verify
from ._write import write_output

NAME = "launchstamp"
USAGE = "usage: python -m launchstamp < script outfile\n"
HELP = ("usage: python -m launchstamp < script outfile\n"
        "       python -m launchstamp [--from TEMPLATE] [--gui] [IDENTITY] outfile < script\n"
        "       python -m launchstamp --show launcher\n"
        "       python -m launchstamp --verify launcher [template]\n"
        "Writes outfile: a copy of a launchstamp program (TEMPLATE: a file, or\n"
        "native, win32, win64, arm64; native by default) that runs the script\n"
        "(standard input), then a program with its command line, and ends with its\n"
        "code. --gui: a Windows launcher without a console window. --show prints a\n"
        "launcher's script; --verify tells whether a file is a launcher of the\n"
        "template with nothing else changed (0 it is, 1 it differs, 2 no launcher):\n"
        "it proves this template plus this script, and the script decides what\n"
        "runs; a signature is not checked.\n"
        "IDENTITY, a Windows launcher's: --icon FILE.ico  --file-version A.B.C.D\n"
        "  --product-version A.B.C.D  --version-string NAME=VALUE (repeated), NAME\n"
        "  one of FileDescription (by default the launcher's name) ProductName\n"
        "  CompanyName LegalCopyright OriginalFilename InternalName Comments\n"
        "  FileVersion ProductVersion. See launchstamp(1).\n")
# Standard input is read in blocks, and only a script's worth of it is kept.
_CHUNK = 1 << 16
# The first bytes (behind a byte-order mark) that tell a UTF-16 script.
_WIDE_HEAD = 64


def _put(fd, text):
    """Writes all of text to fd straight through the system, file names in it
    as their bytes: 0, or the error number of a failed write."""
    data = os.fsencode(text)
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError as error:
        return error.errno or errno.EIO
    return 0


def _say(text):
    _put(2, text)


def _out(text):
    """text on standard output: 0, or the error number of a failed write, said
    on standard error."""
    error = _put(1, text)
    if error:
        _say("standard output: %s\n" % os.strerror(error))
    return error


def _error(error):
    _say("%s\n" % error if error.named else "%s: %s\n" % (NAME, error))
    return error.status


def _usage(word=None, why=None):
    if word is not None:
        _say("%s: %s: %s\n" % (NAME, word, why))
    _say(USAGE)
    return 22


def _is_standard_input(name):
    """Whether name is the file that standard input reads."""
    try:
        given, named = os.fstat(0), os.stat(name)
    except (OSError, ValueError):
        return False
    return stat.S_ISREG(given.st_mode) and (given.st_dev, given.st_ino) == (named.st_dev, named.st_ino)


def _take_script():
    """The script from standard input, read to its end with at most a script's
    worth (and a byte-order mark) kept, whatever its size; or, once it shows a
    NUL byte (refused whatever follows), to where its first bytes tell whether
    it is UTF-16: endless input ends."""
    head, length, nul_at = bytearray(), 0, None
    try:
        while True:
            try:
                chunk = os.read(0, _CHUNK)
            except BlockingIOError:
                # Non-blocking input (a shell's or a caller's choice): wait for it.
                select.select([0], [], [])
                continue
            if not chunk:
                break
            if nul_at is None and b"\0" in chunk:
                nul_at = length + chunk.index(b"\0")
            if len(head) < MAX_SCRIPT + 3:
                head += chunk[:MAX_SCRIPT + 3 - len(head)]
            length += len(chunk)
            if nul_at is not None and len(head) >= _WIDE_HEAD + 3:
                break
    except OSError as error:
        raise LaunchstampError("standard input: %s" % error.strerror, error.errno or 5, False) from None
    mark = 3 if head.startswith(b"\xef\xbb\xbf") else 0
    return check_script(head[mark:], length - mark, nul_at, "standard input")


def _show(argv):
    if len(argv) < 2:
        _say("usage: python -m launchstamp --show launcher\n")
        return 22
    try:
        script = read_script(argv[1])
    except LaunchstampError as error:
        return _error(LaunchstampError("%s: %s" % (NAME, error), error.status) if error.status in (1, 3) else error)
    return _out(script)


def _verify(argv):
    if len(argv) not in (2, 3):
        _say("usage: python -m launchstamp --verify launcher [template]\n")
        return 22
    try:
        result = verify(argv[1], argv[2] if len(argv) == 3 else None)
    except LaunchstampError as error:
        _error(error)
        return 2
    if result.status == 2:
        _say("%s\n" % result if result.reason else "%s: %s\n" % (NAME, result))
    elif _out("%s\n" % result):
        return 2  # nothing was told
    return result.status


def main(argv):
    first = argv[0] if argv else None
    if first in ("--help", "-h"):
        return _out(HELP)
    if first == "--version":
        return _out("launchstamp %s (Python)\n" % __version__)
    if first == "--verify":
        return _verify(argv)
    if first == "--show":
        return _show(argv)
    template, gui, at = "native", False, 0
    icon, strings, versions = None, {}, {}
    while at < len(argv) and argv[at].startswith("-"):
        word = argv[at]
        if word == "--":
            at += 1
            break
        try:
            if word == "--gui":
                gui = True
            elif word == "--from" and at + 1 < len(argv):
                at += 1
                template = argv[at]
            elif word == "--icon" and at + 1 < len(argv):
                at += 1
                icon = argv[at]
            elif word == "--version-string" and at + 1 < len(argv):
                at += 1
                name, value = version_string(argv[at])
                strings[name] = value
            elif word in ("--file-version", "--product-version") and at + 1 < len(argv):
                at += 1
                versions[word] = parse_version(argv[at], word)
            elif word in ("--icon", "--version-string", "--file-version", "--product-version"):
                return _usage(word, "names no value")
            else:
                return _usage(word, "names no template" if word == "--from" else "no such option")
        except LaunchstampError as error:
            return _error(error)
        at += 1
    if at >= len(argv) or not argv[at]:
        return _usage()
    output = argv[at]
    for word in argv[at + 1:]:
        if word.startswith("-"):
            return _usage(word, "options stand before outfile")
    # Replacing the file the script is read from would lose the script.
    if _is_standard_input(output):
        _say("%s: %s: the script is read from this file\n" % (NAME, output))
        return 22
    try:
        resources = identity_resources(icon, strings, versions.get("--file-version"), versions.get("--product-version"),
                                       output)
        text = _take_script()
        source = template_path(template)
        data, signed = stamp_identity(read_template(source), text, gui, source, resources)
        if signed:
            _say("%s: its signature cannot cover the launcher and was left out: sign the launcher\n" % source)
        write_output(output, data)
    except LaunchstampError as error:
        return _error(error)
    return 0


def run():
    """The command line's entry, which never ends in a traceback."""
    # A reader that goes away ends the program, as it ends the tool.
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        status = main(sys.argv[1:])
    except KeyboardInterrupt:
        status = 130
    except Exception as error:  # a fault of this package: still one line
        _say("%s: %s: %s\n" % (NAME, type(error).__name__, error))
        status = 70
    sys.exit(status)


if __name__ == "__main__":
    run()
