"""python -m launchstamp: the tool's builder, --show and --verify, in Python.

    python -m launchstamp [--from TEMPLATE] [--gui] [--] OUTFILE < script
    python -m launchstamp --show LAUNCHER
    python -m launchstamp --verify LAUNCHER [TEMPLATE]
"""

import sys

from . import LaunchstampError, make_launcher, read_script, verify

USAGE = "usage: python -m launchstamp [--from TEMPLATE] [--gui] [--] outfile < script\n"


def _refuse(word, why):
    sys.stderr.write("launchstamp: %s: %s\n%s" % (word, why, USAGE))
    return 22


def main(argv):
    if argv[:1] == ["--show"] and len(argv) == 2:
        try:
            sys.stdout.buffer.write(read_script(argv[1]))
        except LaunchstampError as error:
            sys.stderr.write("launchstamp: %s\n" % error)
            return 1 if "holds no script" in str(error) else 3
        except OSError as error:
            sys.stderr.write("launchstamp: %s: %s\n" % (argv[1], error.strerror))
            return error.errno or 1
        return 0
    if argv[:1] == ["--verify"] and len(argv) in (2, 3):
        try:
            result = verify(argv[1], argv[2] if len(argv) == 3 else None)
        except LaunchstampError as error:
            sys.stderr.write("launchstamp: %s\n" % error)
            return 2
        sys.stdout.write("%s\n" % result)
        return 0 if result.matches else 1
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
            return _refuse(argv[at], "names no template" if argv[at] == "--from" else "no such option")
        at += 1
    if at >= len(argv) or not argv[at]:
        sys.stderr.write(USAGE)
        return 22
    for word in argv[at + 1:]:
        if word.startswith("-"):
            return _refuse(word, "options stand before outfile")
    try:
        if make_launcher(argv[at], sys.stdin.buffer.read(), template, gui):
            sys.stderr.write("launchstamp: the template's signature cannot cover the launcher and was left out: "
                             "sign the launcher\n")
    except LaunchstampError as error:
        sys.stderr.write("launchstamp: %s\n" % error)
        return 8 if "script block" in str(error) else 22
    except OSError as error:
        sys.stderr.write("launchstamp: %s: %s\n" % (error.filename or argv[at], error.strerror))
        return error.errno or 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
