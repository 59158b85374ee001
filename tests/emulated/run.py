#!/usr/bin/python3
"""Runs a 32-bit x86 or ARM64 Windows console program of this project under the
Unicorn emulator with the kernel32 model, as wine runs the 64-bit one:

    run.py PROGRAM [ARGUMENTS...]

PROGRAM is a Linux path, or a bare name looked up in the current directory and
along WINEPATH. The command line is made from the arguments as wine makes it
(the program's path quoted, an argument with blanks or an empty one quoted).
Standard input, output and error, the environment and the current directory are
this process's; drive Z: is the Linux root. The exit status is the program's
exit code cut to 8 bits, as wine cuts it.

Settings, from the environment (they are not passed on to the program):
  LS_EMU_BASE=preferred   load at the image's preferred base (default: elsewhere,
                          so that the relocations are applied)
  LS_EMU_CHILD=FILE       the child test fixture: a program with these bytes is
                          played by its model
  LS_EMU_DRIVER=FILE      the driver test fixture, played by its model
  LS_EMU_CTRL=0,1         console events delivered while the program waits for
                          the one it started; LS_EMU_EVENTS=FILE logs the answers
  LS_EMU_CONSOLE=1,2      standard output and error are consoles
  LS_EMU_TIMEOUT=S        seconds a run may take (default 60)
  LS_EMU_ELEVATE=NAME,... programs of these file names must run as administrator
                          (!NAME: refused with 740 whatever the token);
                          LS_EMU_ELEVATION=decline: the user says no to runas;
                          LS_EMU_SHELL=FILE logs what the shell is asked
  LS_EMU_ELEVATED=1       the process runs as administrator (runas sets it)
  LS_EMU_ELEVATED_CONSOLE=FILE  where the console of a process runas made
                          writes (default: nowhere)
Nested starts (--app PATH --cmdline LINE --exit-file FILE) are made by the model
itself when a program starts another that is not a fixture.
"""
import os
import sys
import tempfile

import kernel32
import machine
import pe

INSTRUCTION_BUDGET = 2_000_000_000


def quote(argument):
    """One argument as wine writes it into a command line."""
    if argument and not any(c in argument for c in ' \t"'):
        return argument
    out, slashes = '"', 0
    for c in argument:
        if c == "\\":
            slashes += 1
            continue
        if c == '"':
            out += "\\" * (2 * slashes + 1) + '"'
        else:
            out += "\\" * slashes + c
        slashes = 0
    return out + "\\" * (2 * slashes) + '"'


def windows_path(unix):
    return "Z:" + os.path.abspath(unix).replace("/", "\\")


def find_program(name):
    if "/" in name:
        return name
    places = [os.getcwd()]
    for entry in os.environ.get("WINEPATH", "").split(";"):
        if entry[:2].upper() == "Z:":
            places.append(entry[2:].replace("\\", "/") or "/")
    for place in places:
        for candidate in (name, name + ".exe"):
            path = os.path.join(place, candidate)
            if os.path.isfile(path):
                return path
    return None


def settings():
    values = {k: v for k, v in os.environ.items() if k.startswith("LS_EMU_")}
    return values


def environment():
    """The process environment as the program sees it: this process's, without
    the emulator's own settings."""
    return [[k, v] for k, v in os.environ.items() if not k.startswith("LS_EMU_")]


def emulate(path, command_line, config):
    with open(path, "rb") as f:
        image = pe.Image(f.read())
    model = kernel32.Kernel32(windows_path(path), command_line, environment(), windows_path(os.getcwd()), config)
    moved = config.get("LS_EMU_BASE", "moved") != "preferred"
    loaded = machine.Loaded(image, model, moved)
    model.attach(loaded)
    record = kernel32.register_running(path)
    try:
        code = loaded.run(float(config.get("LS_EMU_TIMEOUT", "60")), INSTRUCTION_BUDGET)
        for child in model.children:
            model.wait(child)
    finally:
        os.unlink(record)
    return code


def play_driver(args, config):
    """The driver fixture's part: starts the rest of its command line (or, after
    --empty, a program with an empty command line) and prints its full exit code."""
    line = " ".join(quote(a) for a in args)
    program = None
    if line.startswith("--empty "):
        program, line = line[len("--empty "):], ""
    elif line.startswith("--app "):
        program, _, line = line[len("--app "):].partition(" ")
        line = os.environ.get("LS_DRIVER_LINE", line)
    model = kernel32.Kernel32(windows_path(config["LS_EMU_DRIVER"]), "", environment(),
                              windows_path(os.getcwd()), config)
    try:
        if program is None:
            path, _ = model.search(model.first_word(line))
        else:
            path = model.existing(program)
    except kernel32.WinError as e:
        os.write(1, b"driver: CreateProcess failed: %d\r\n" % e.code)
        return 1
    process = kernel32.Process(path, line, model.env, model.cwd, False)
    process.exit_file = os.path.join(config["LS_EMU_TMP"], "driver-exit")
    process.popen = kernel32.spawn_emulator(process, config)
    code = model.wait(process)
    os.write(1, b"exit=0x%08x\r\n" % code)
    return 0


def main(argv):
    config = settings()
    args = argv[1:]
    app = command_line = exit_file = None
    while args and args[0].startswith("--") and args[0] in ("--app", "--cmdline", "--exit-file"):
        option, value, args = args[0], args[1], args[2:]
        if option == "--app":
            app = value
        elif option == "--cmdline":
            command_line = value
        else:
            exit_file = value
    with tempfile.TemporaryDirectory(prefix="ls-emu-") as tmp:
        config["LS_EMU_TMP"] = tmp
        os.environ["LS_EMU_TMP"] = tmp
        if app is None:
            if not args:
                sys.stderr.write(__doc__)
                return 2
            app = find_program(args[0])
            if app is None:
                sys.stderr.write("emulator: %s: program not found\n" % args[0])
                return 2
            driver = config.get("LS_EMU_DRIVER")
            if driver and kernel32.same_file_content(app, driver):
                return play_driver(args[1:], config)
            command_line = " ".join(['"%s"' % windows_path(app)] + [quote(a) for a in args[1:]])
        try:
            code = emulate(app, command_line, config)
        except machine.Fault as fault:
            sys.stderr.write("emulator: %s: %s\n" % (os.path.basename(app), fault))
            code = fault.code
        except pe.PeError as error:
            sys.stderr.write("emulator: %s: %s\n" % (app, error))
            code = 0xC000007B
        if exit_file:
            with open(exit_file, "w") as f:
                f.write(str(code))
        return code & 0xFF


if __name__ == "__main__":
    sys.exit(main(sys.argv))
