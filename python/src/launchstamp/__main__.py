"""python -m launchstamp: the tool's builder, --show and --verify, in Python,
with the tool's exit statuses and messages.

    python -m launchstamp [--from TEMPLATE] [--gui] [--] OUTFILE < script
    python -m launchstamp --show LAUNCHER
    python -m launchstamp --verify LAUNCHER [TEMPLATE]
"""

import os
import select
import stat
import sys

from . import __version__
from ._image import MAX_SCRIPT, LaunchstampError, check_script, read_script, read_template, stamp_text, template_path
from ._verify import verify
from ._write import write_output

NAME = "launchstamp"
USAGE = "usage: python -m launchstamp < script outfile\n"
HELP = ("usage: python -m launchstamp < script outfile\n"
        "       python -m launchstamp [--from TEMPLATE] [--gui] outfile < script\n"
        "       python -m launchstamp --show launcher\n"
        "       python -m launchstamp --verify launcher [template]\n"
        "Writes outfile: a copy of a launchstamp program (TEMPLATE: a file, or\n"
        "native, win32, win64, arm64; native by default) that runs the script\n"
        "(standard input), then a program with its command line, and ends with its\n"
        "code. --gui: a Windows launcher without a console window. --show prints a\n"
        "launcher's script; --verify tells whether a file is a launcher of the\n"
        "template with nothing else changed (0 it is, 1 it differs, 2 no launcher):\n"
        "it proves this template plus this script, and the script decides what\n"
        "runs; a signature is not checked. See launchstamp(1).\n")
# Standard input is read in blocks, and only a script's worth of it is kept.
_CHUNK = 1 << 16


def _error(error):
    sys.stderr.write("%s\n" % error if error.named else "%s: %s\n" % (NAME, error))
    return error.status


def _usage(word=None, why=None):
    if word is not None:
        sys.stderr.write("%s: %s: %s\n" % (NAME, word, why))
    sys.stderr.write(USAGE)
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
    worth (and a byte-order mark) kept, whatever its size."""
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
    except OSError as error:
        raise LaunchstampError("standard input: %s" % error.strerror, error.errno or 5, False) from None
    mark = 3 if head.startswith(b"\xef\xbb\xbf") else 0
    return check_script(head[mark:], length - mark, nul_at, "standard input")


def _show(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: python -m launchstamp --show launcher\n")
        return 22
    try:
        script = read_script(argv[1])
    except LaunchstampError as error:
        return _error(LaunchstampError("%s: %s" % (NAME, error), error.status) if error.status in (1, 3) else error)
    sys.stdout.buffer.write(script)
    return 0


def _verify(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: python -m launchstamp --verify launcher [template]\n")
        return 22
    try:
        result = verify(argv[1], argv[2] if len(argv) == 3 else None)
    except LaunchstampError as error:
        _error(error)
        return 2
    if result.status == 2:
        sys.stderr.write("%s: %s\n" % (NAME, result))
    else:
        sys.stdout.write("%s\n" % result)
    return result.status


def main(argv):
    first = argv[0] if argv else None
    if first in ("--help", "-h"):
        sys.stdout.write(HELP)
        return 0
    if first == "--version":
        sys.stdout.write("launchstamp %s (Python)\n" % __version__)
        return 0
    if first == "--verify":
        return _verify(argv)
    if first == "--show":
        return _show(argv)
    template, gui, at = "native", False, 0
    while at < len(argv) and argv[at].startswith("-"):
        if argv[at] == "--":
            at += 1
            break
        if argv[at] == "--gui":
            gui = True
        elif argv[at] == "--from" and at + 1 < len(argv):
            at += 1
            template = argv[at]
        else:
            return _usage(argv[at], "names no template" if argv[at] == "--from" else "no such option")
        at += 1
    if at >= len(argv) or not argv[at]:
        return _usage()
    output = argv[at]
    for word in argv[at + 1:]:
        if word.startswith("-"):
            return _usage(word, "options stand before outfile")
    # Replacing the file the script is read from would lose the script.
    if _is_standard_input(output):
        sys.stderr.write("%s: %s: the script is read from this file\n" % (NAME, output))
        return 22
    try:
        text = _take_script()
        source = template_path(template)
        data, signed = stamp_text(read_template(source), text, gui, source)
        if signed:
            sys.stderr.write("%s: its signature cannot cover the launcher and was left out: sign the launcher\n"
                             % source)
        write_output(output, data)
    except LaunchstampError as error:
        return _error(error)
    return 0


def run():
    """The command line's entry, which never ends in a traceback."""
    try:
        status = main(sys.argv[1:])
    except KeyboardInterrupt:
        status = 130
    except Exception as error:  # a fault of this package: still one line
        sys.stderr.write("%s: %s: %s\n" % (NAME, type(error).__name__, error))
        status = 70
    sys.stdout.flush()
    sys.exit(status)


if __name__ == "__main__":
    run()
