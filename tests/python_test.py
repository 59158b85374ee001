"""The Python package, installed from its wheel into a fresh virtual environment
(this file runs with that environment's python): launchers of every build made
in Python are byte for byte the tool's, read back, verify, and run; the tool's
--verify and the package's agree on one tamper table; the package writes and
refuses as the tool does, as root and as nobody.

Environment: LS_NATIVE_TOOL, LS_WIN32_TOOL, LS_WIN64_TOOL, LS_ARM64_TOOL (the
builds), LS_CHILD and LS_WIN_CHILD (the fixtures that print their command line),
LS_WINE and LS_WINEPREFIX, LS_EMULATOR (tests/emulated/run.py), LS_IDENTITY_PROBE
(tests/windows/identity.cpp) and LS_RESEDIT (tests/windows/resedit.cpp).
"""
import base64
import json
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import launchstamp

ENV = os.environ
TOOLS = {"win32": ENV.get("LS_WIN32_TOOL"), "win64": ENV.get("LS_WIN64_TOOL"), "arm64": ENV.get("LS_ARM64_TOOL"),
         "native": ENV.get("LS_NATIVE_TOOL")}
SCRIPTS = [
    "echoError made in Python\n",
    "source: s\r\nifdef $HOME { echoError home\n}else{ echoError none\r\n",
    "arguments: -Dapp.home=<launcherDir> -jar <launcherDir>/app.jar\nexec $JAVA_HOME/bin/java\n",
    "echoError Привет, 漢字 😀\n",
    "\ufeffecho" "Error after a byte-order mark\n",
    "#" + "x" * (launchstamp.MAX_SCRIPT - 1),
]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Package(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def tool_launcher(self, template, script, gui=False):
        out = os.path.join(self.dir, "tool-made")
        words = [TOOLS["native"], "--from", template] + (["--gui"] if gui else []) + [out]
        made = subprocess.run(words, input=script.encode("utf-8"), capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(out, "rb") as f:
            return f.read()

    def test_byte_identical_to_the_tool(self):
        """Every build, every script of the table, console and GUI."""
        for build in launchstamp.BUILDS:
            template = launchstamp.template_path(build) if build != "native" else TOOLS["native"]
            for script in SCRIPTS:
                for gui in (False, True) if build != "native" else (False,):
                    with self.subTest(build=build, script=script[:20], gui=gui):
                        out = os.path.join(self.dir, "python-made")
                        launchstamp.make_launcher(out, script, template, gui)
                        with open(out, "rb") as f:
                            self.assertTrue(f.read() == self.tool_launcher(template, script, gui))
                        expected = script.encode("utf-8").lstrip(b"\xef\xbb\xbf")
                        if len(expected) < launchstamp.MAX_SCRIPT - 40:
                            self.assertEqual(launchstamp.read_script(out), expected)
                        self.assertTrue(launchstamp.verify(out, template).matches)

    def test_the_shipped_templates_are_the_builds(self):
        for build in ("native", "win32", "win64", "arm64"):
            with open(launchstamp.template_path(build), "rb") as f, open(TOOLS[build], "rb") as g:
                self.assertTrue(f.read() == g.read(), build)

    def test_verify_finds_what_changed(self):
        out = os.path.join(self.dir, "launcher.exe")
        launchstamp.make_launcher(out, "echoError x\n", "win64")
        with open(out, "rb") as f:
            good = f.read()
        result = launchstamp.verify(out)
        self.assertTrue(result.matches)
        self.assertEqual((result.build, result.gui, result.signed, result.script_length), ("win64", False, False, 12))
        header = int.from_bytes(good[0x3C:0x40], "little") + 8  # the link time stamp
        for name, offset, data in [("header", header, None), ("code", 0x300, None),
                                   ("appended", len(good), good + b"\0")]:
            tampered = bytearray(data or good)
            if data is None:
                tampered[offset] ^= 0xFF
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(tampered)
            result = launchstamp.verify(path, launchstamp.template_path("win64"))
            self.assertFalse(result.matches, name)
            self.assertEqual(result.offset, offset, name)
        with open(os.path.join(self.dir, "plain"), "wb") as f:
            f.write(b"z" * 20000)
        # No launcher: a false result, not an exception.
        result = launchstamp.verify(os.path.join(self.dir, "plain"))
        self.assertFalse(result)
        self.assertEqual(result.status, 2)

    def test_arguments_of_the_api(self):
        """Paths as text, bytes (any bytes, as file names are) or path objects;
        scripts as text or bytes; anything else a TypeError, never a read of a
        descriptor's number."""
        name = os.fsencode(self.dir) + b"/l\xffauncher.exe"
        launchstamp.make_launcher(name, SCRIPT, "win64")
        self.assertEqual(read_bytes(name), tool_made(TOOLS["win64"], SCRIPT, os.path.join(self.dir, "tool.exe")))
        for given in (name, os.fsdecode(name)):
            result = launchstamp.verify(given)
            self.assertTrue(result)
            self.assertTrue(str(result).startswith(os.fsdecode(name) + ": win64 launcher"), str(result))
        # A text decoded from bytes as file names are gives those bytes back.
        launchstamp.make_launcher(name, "exec /bin/l\udcffs\n", "win64")
        self.assertEqual(read_bytes(name), tool_made(TOOLS["win64"], b"exec /bin/l\xffs\n",
                                                     os.path.join(self.dir, "tool.exe")))
        with self.assertRaisesRegex(launchstamp.LaunchstampError, "cannot carry at offset 5"):
            launchstamp.make_launcher(name, "exec \ud800\n", "win64")
        for call in (lambda: launchstamp.make_launcher(name, 5, "win64"), lambda: launchstamp.verify(0),
                     lambda: launchstamp.read_script(0), lambda: launchstamp.make_launcher(1, SCRIPT)):
            with self.assertRaises(TypeError):
                call()
        os.fstat(0)  # still open
        # A template that is no launchstamp program: a false result, as the tool's 2.
        result = launchstamp.verify(name, "/bin/ls")
        self.assertEqual((bool(result), result.status), (False, 2))
        self.assertEqual(str(result), "/bin/ls: holds no unconfigured script block: not a launchstamp program to copy")
        # A fifo is no program file: refused at once, not waited on.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for call in (lambda: launchstamp.read_script(fifo), lambda: launchstamp.verify(fifo),
                     lambda: launchstamp.verify(name, fifo), lambda: launchstamp.make_launcher(name, SCRIPT, fifo)):
            with Bounded(), self.assertRaisesRegex(launchstamp.LaunchstampError, "fifo: Invalid argument"):
                call()

    def test_refusals(self):
        out = os.path.join(self.dir, "refused")
        for script, text in [("", "zero-length"), ("a\0b", "NUL"), ("x" * 4288, "won't fit")]:
            with self.assertRaisesRegex(launchstamp.LaunchstampError, text):
                launchstamp.make_launcher(out, script, "win64")
        with self.assertRaisesRegex(launchstamp.LaunchstampError, "holds no unconfigured script block"):
            launchstamp.make_launcher(out, "echoError x\n", "/bin/true")
        with self.assertRaisesRegex(launchstamp.LaunchstampError, "not a Windows console program"):
            launchstamp.make_launcher(out, "echoError x\n", TOOLS["native"], gui=True)
        self.assertFalse(os.path.exists(out))

    def test_signed_template_makes_an_unsigned_launcher(self):
        """A certificate copied from a signed template would not cover the
        launcher: it is taken out, the checksum made anew, and the launcher can
        be signed again."""
        if not shutil.which("osslsigncode") or not shutil.which("openssl"):
            self.skipTest("osslsigncode and openssl")
        key, cert = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=launchstamp test"], check=True, capture_output=True)
        signed = os.path.join(self.dir, "signed.exe")

        def sign(source, target):
            subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", source, "-out", target],
                           check=True, capture_output=True)

        sign(TOOLS["win64"], signed)
        out = os.path.join(self.dir, "launcher.exe")
        self.assertTrue(launchstamp.make_launcher(out, "echoError x\n", signed))
        with open(out, "rb") as f:
            made = f.read()
        self.assertTrue(made == self.tool_launcher(signed, "echoError x\n"))
        with open(TOOLS["win64"], "rb") as f:
            self.assertEqual(len(made), len(f.read()))
        self.assertTrue(launchstamp.verify(out, TOOLS["win64"]).matches)
        resigned = os.path.join(self.dir, "resigned.exe")
        sign(out, resigned)
        check = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", resigned], capture_output=True,
                               text=True)
        self.assertIn("Signature verification: ok", check.stdout)
        result = launchstamp.verify(resigned, TOOLS["win64"])
        self.assertTrue(result.matches and result.signed)
        # The tool's --verify says the same, and prints the same line.
        told = subprocess.run([TOOLS["native"], "--verify", resigned, TOOLS["win64"]], capture_output=True, text=True)
        self.assertEqual((told.returncode, told.stdout), (0, "%s\n" % result))
        self.assertIn("(console, with a signature (not checked: osslsigncode verify or signtool verify /pa checks it), "
                      "script of 12 bytes)", told.stdout)
        # The tool reads a signed launcher's script, and takes a signed template.
        shown = subprocess.run([TOOLS["native"], "--show", resigned], capture_output=True)
        self.assertEqual((shown.returncode, shown.stdout), (0, b"echoError x\n"))
        made = subprocess.run([TOOLS["native"], "--from", signed, os.path.join(self.dir, "tool.exe")],
                              input=b"echoError x\n", capture_output=True, text=False)
        self.assertEqual(made.returncode, 0)
        self.assertIn(b"sign the launcher", made.stderr)
        if not (ENV.get("LS_WINE") and os.path.exists(ENV["LS_WINE"])):
            return
        # The signed Windows tool, stamping itself under wine, makes the same
        # unsigned launcher; the launcher signed again runs.
        env = dict(ENV, WINEPREFIX=ENV["LS_WINEPREFIX"], WINEDEBUG="-all")
        own = os.path.join(self.dir, "own.exe")
        ran = subprocess.run([ENV["LS_WINE"], signed, windows_path(own)], input=b"echoError x\n",
                             capture_output=True, env=env, timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertIn(b"sign the launcher", ran.stderr)
        with open(own, "rb") as f:
            self.assertTrue(f.read() == self.tool_launcher(signed, "echoError x\n"))
        ran = subprocess.run([ENV["LS_WINE"], resigned], capture_output=True, env=env, timeout=120)
        self.assertIn(b": x", ran.stderr)

    def run_launcher(self, build, path):
        if build == "native":
            return subprocess.run([path, "typed"], capture_output=True, text=True, timeout=60)
        if build == "win64":
            env = dict(ENV, WINEPREFIX=ENV["LS_WINEPREFIX"], WINEDEBUG="-all")
            return subprocess.run([ENV["LS_WINE"], path, "typed"], capture_output=True, text=True, env=env,
                                  timeout=120)
        env = dict(ENV, LS_EMU_CHILD=ENV["LS_WIN_CHILD"])
        return subprocess.run(["/usr/bin/python3", ENV["LS_EMULATOR"], path, "typed"],
                              capture_output=True, text=True, env=env, timeout=120)

    def test_launchers_of_every_build_run(self):
        for build in launchstamp.BUILDS:
            with self.subTest(build=build):
                if build == "win64" and not (ENV.get("LS_WINE") and os.path.exists(ENV["LS_WINE"])):
                    self.skipTest("wine")
                windows = build != "native"
                child = ENV["LS_WIN_CHILD"] if windows else ENV["LS_CHILD"]
                out = os.path.join(self.dir, build + (".exe" if windows else ""))
                template = build if windows else TOOLS["native"]
                launchstamp.make_launcher(out, "echoError from %s\nexec %s\n" % (
                    build, windows_path(child) if windows else child), template)
                os.chmod(out, 0o755)
                ran = self.run_launcher(build, out)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                self.assertIn("from " + build, ran.stderr)
                self.assertIn("typed", ran.stdout)


# The tool's verdicts and the package's, on one table of files.
NOBODY = 65534
OTHER = 1  # a user who is neither the builder nor a folder's owner
SCRIPT = b"echoError x\n"


def pe_offsets(data):
    """(checksum, subsystem, certificate table entry) of a Windows image."""
    optional = int.from_bytes(data[0x3C:0x40], "little") + 24
    magic = int.from_bytes(data[optional:optional + 2], "little")
    return optional + 64, optional + 68, optional + (112 if magic == 0x20B else 96) + 32


def checksum_made_anew(data):
    data = bytearray(data)
    field = pe_offsets(data)[0]
    data[field:field + 4] = launchstamp.pe_checksum(data, field).to_bytes(4, "little")
    return bytes(data)


def changed(data, at, value=None, fix=False):
    data = bytearray(data)
    if isinstance(value, bytes):
        data[at:at + len(value)] = value
    else:
        data[at] ^= 0x20
    return checksum_made_anew(data) if fix else bytes(data)


def with_table(data, table, entry_size=None, fix=True):
    """data with table appended and the certificate entry pointing at it."""
    entry = pe_offsets(data)[2]
    size = len(table) if entry_size is None else entry_size
    data = changed(data, entry, len(data).to_bytes(4, "little") + size.to_bytes(4, "little")) + table
    return checksum_made_anew(data) if fix else data


def entry_changed(data):
    """The first byte of the certificate entry that differs from an unsigned
    file's (all zeros)."""
    entry = pe_offsets(data)[2]
    return next(at for at in range(entry, entry + 8) if data[at])


def certificate(length, revision=0x200, kind=2):
    return length.to_bytes(4, "little") + revision.to_bytes(2, "little") + kind.to_bytes(2, "little")


def tool_made(template, script, out, gui=False):
    words = [TOOLS["native"], "--from", template] + (["--gui"] if gui else []) + [out]
    made = subprocess.run(words, input=script, capture_output=True)
    assert made.returncode == 0, made.stderr
    with open(out, "rb") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def one_line(text):
    return text.count("\n") == 1 and text.endswith("\n") and "Traceback" not in text


def sign_file(directory, source, target):
    """Signs source into target with a key and certificate made once in directory."""
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    if not os.path.exists(key):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=launchstamp test"], check=True, capture_output=True)
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", source, "-out", target],
                   check=True, capture_output=True)


class Bounded:
    """A call in this process that must end within seconds (a read that would
    wait for ever fails the test instead)."""

    def __init__(self, seconds=60):
        self.seconds = seconds

    def __enter__(self):
        def expired(number, frame):
            raise TimeoutError("still waiting after %d seconds" % self.seconds)
        self.previous = signal.signal(signal.SIGALRM, expired)
        signal.alarm(self.seconds)

    def __exit__(self, *details):
        signal.alarm(0)
        signal.signal(signal.SIGALRM, self.previous)


def run_tool(words, **options):
    """The tool, called launchstamp as the package's command line calls itself."""
    return subprocess.run(["launchstamp"] + words, executable=TOOLS["native"], timeout=60, **options)


def run_cli(words, **options):
    """python -m launchstamp in a UTF-8 locale whose standard streams take
    nothing but UTF-8."""
    env = dict(ENV, LC_ALL="C.UTF-8", PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-m", "launchstamp"] + words, env=env, timeout=60, **options)


class Verifiers(unittest.TestCase):
    """Each file of the table gets the same status from the tool's --verify,
    from python -m launchstamp --verify and from verify(), the expected one,
    and the same line; verify() is true only for a match."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def sign(self, source, target):
        sign_file(self.dir, source, target)
        with open(target, "rb") as f:
            return f.read()

    def rows(self):
        """(name, file's bytes or path, template, status, offset)."""
        win64, native = TOOLS["win64"], TOOLS["native"]
        launcher = tool_made(win64, SCRIPT, self.path("made.exe"))
        checksum, subsystem, entry = pe_offsets(launcher)
        header = checksum - 80  # the link time
        block = launcher.find(SCRIPT)
        long_script = b"#" + b"x" * 4248 + b"\n"
        os.mkfifo(self.path("fifo"))
        rows = [
            ("a launcher", launcher, win64, 0, None),
            ("a GUI launcher", tool_made(win64, SCRIPT, self.path("gui.exe"), True), win64, 0, None),
            ("the build's own template", launcher, None, 0, None),
            ("subsystem 1", changed(launcher, subsystem, b"\1\0", True), win64, 1, subsystem),
            ("subsystem 9", changed(launcher, subsystem, b"\x09\0", True), win64, 1, subsystem),
            ("subsystem 10", changed(launcher, subsystem, b"\x0a\0", True), win64, 1, subsystem),
            ("junk with an entry", with_table(launcher, b"\x5a" * 24), win64, 1, entry_changed),
            ("an entry of 8 bytes", with_table(launcher, certificate(8)), win64, 1, entry_changed),
            ("a certificate of another revision", with_table(launcher, certificate(16, 0x100) + bytes(8)), win64,
             1, entry_changed),
            ("a certificate of another type", with_table(launcher, certificate(16, 0x200, 1) + bytes(8)), win64,
             1, entry_changed),
            ("an entry past the file's end", with_table(launcher, certificate(16) + bytes(8), 4096), win64, 1,
             entry_changed),
            ("a wrong checksum", changed(launcher, checksum, b"\1\2\3\4"), win64, 1, checksum),
            ("a header field", changed(launcher, header, None, True), win64, 1, header),
            ("a code byte", changed(launcher, 0x300), win64, 1, 0x300),
            ("appended bytes", launcher + b"\0" * 3, win64, 1, len(launcher)),
            ("a filler byte", changed(launcher, block + 2000, None, True), win64, 1, block + 2000),
            ("a long script", tool_made(win64, long_script, self.path("long.exe")), win64, 0, None),
            ("a long script, the build's template", self.path("long.exe"), None, 0, None),
            ("a long script, bytes appended", tool_made(win64, b"#" * 4259 + b"\n", self.path("longer.exe")) + b"X",
             win64, 1, lambda data: len(data) - 1),
            ("a name that is not UTF-8", (b"l\xffauncher.exe", launcher), win64, 0, None),
            ("a name that is not UTF-8, no launcher", (b"l\xffauncher.txt", b"z" * 100), None, 2, None),
            ("a fifo", self.path("fifo"), None, 2, None),
            ("a fifo as template", launcher, self.path("fifo"), 2, None),
            ("an empty name", "", None, 2, None),
            ("an empty template name", launcher, "", 2, None),
            ("a template that is no launchstamp program", launcher, "/bin/ls", 2, None),
            ("/bin/ls", "/bin/ls", None, 2, None),
            ("a PE that is no launcher", ENV["LS_WIN_CHILD"], None, 2, None),
            ("a template", win64, None, 2, None),
            ("a missing file", self.path("missing"), None, 2, None),
            ("a folder", self.dir, None, 2, None),
            ("an unknown template", launcher, self.path("no-template"), 2, None),
            ("a native launcher", tool_made(native, SCRIPT, self.path("native")), native, 0, None),
            ("a native launcher's code byte", changed(tool_made(native, SCRIPT, self.path("native")), 0x1000), native,
             1, 0x1000),
        ]
        if shutil.which("osslsigncode") and shutil.which("openssl"):
            signed = self.sign(self.path("made.exe"), self.path("signed.exe"))
            table = int.from_bytes(signed[entry:entry + 4], "little")
            signed_template = self.path("signed-template.exe")
            self.sign(win64, signed_template)
            rows += [
                ("a signed launcher", signed, win64, 0, None),
                ("a signature byte flipped", changed(signed, table + 200), win64, 1, checksum),
                # The signature itself is not checked: the line says so.
                ("a signature byte flipped, the checksum made anew", changed(signed, table + 200, None, True), win64,
                 0, None),
                ("a table that does not end the file", checksum_made_anew(signed + b"tail" * 4), win64, 1,
                 entry_changed),
                ("a signed template's launcher", tool_made(signed_template, SCRIPT, self.path("of-signed.exe")),
                 signed_template, 0, None),
                ("a signed template's launcher, the unsigned template", self.path("of-signed.exe"), win64, 0, None),
            ]
        return rows

    def test_tamper_table(self):
        for number, (name, data, template, status, offset) in enumerate(self.rows()):
            with self.subTest(name):
                path, named = data, "case-%d" % number
                if isinstance(data, tuple):  # a file of its own name
                    named, data = os.fsdecode(data[0]), data[1]
                if callable(offset):
                    offset = offset(data)
                if isinstance(data, bytes):
                    path = self.path(named)
                    with open(path, "wb") as f:
                        f.write(data)
                tail = [template] if template is not None else []
                text = {"capture_output": True, "text": True, "errors": "surrogateescape"}
                tool = run_tool(["--verify", path] + tail, **text)
                cli = run_cli(["--verify", path] + tail, **text)
                try:
                    with Bounded():
                        result = launchstamp.verify(path, template)
                    said = str(result)
                except launchstamp.LaunchstampError as error:
                    result, said = None, str(error)
                self.assertEqual((tool.returncode, cli.returncode), (status, status), tool.stderr + cli.stderr)
                self.assertEqual(result.status if result is not None else 2, status)
                self.assertEqual(bool(result), status == 0)
                if status == 2:
                    self.assertEqual((tool.stdout, cli.stdout), ("", ""))
                    self.assertTrue(one_line(tool.stderr) and one_line(cli.stderr), tool.stderr + cli.stderr)
                    self.assertEqual(cli.stderr, tool.stderr)
                    self.assertIn((template if template is not None else path) or "''", said)
                    self.assertEqual(tool.stderr.startswith("'': "), "empty" in name)
                    continue
                self.assertEqual(result.offset, offset)
                if template:  # the same template file: the same line
                    self.assertEqual(tool.stdout, "%s\n" % result)
                    self.assertEqual(cli.stdout, tool.stdout)
                self.assertIn("matches" if status == 0 else "differs at offset %d from" % offset, tool.stdout)
                self.assertEqual(result.signed, "with a signature (not checked: " in tool.stdout)
                self.assertNotRegex(tool.stdout, r"\((console|GUI), signed,")

    def test_standard_output_failures(self):
        """A write to standard output that fails is said in one line naming it,
        with the same status from the tool and from Python: 2 for --verify
        (nothing was told), the error's number otherwise; a reader gone ends
        both by SIGPIPE."""
        launcher = self.path("made.exe")
        tool_made(TOOLS["win64"], SCRIPT, launcher)

        def closed():
            os.close(1)

        for words, verify in ((["--verify", launcher], True), (["--show", launcher], False), (["--help"], False),
                              (["--version"], False)):
            for target in ("full", "closed", "no reader"):
                with self.subTest(words[0], target=target):
                    outcomes = []
                    for run in (run_tool, run_cli):
                        if target == "full":
                            with open("/dev/full", "wb") as full:
                                ran = run(words, stdout=full, stderr=subprocess.PIPE)
                        elif target == "closed":
                            ran = run(words, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=closed)
                        else:
                            reader, writer = os.pipe()
                            os.close(reader)
                            try:
                                ran = run(words, stdout=writer, stderr=subprocess.PIPE)
                            finally:
                                os.close(writer)
                        outcomes.append((ran.returncode, ran.stderr.decode()))
                    number, text = {"full": (28, "No space left on device"), "closed": (9, "Bad file descriptor"),
                                    "no reader": (-signal.SIGPIPE, None)}[target]
                    expected = (2 if verify and text else number, "standard output: %s\n" % text if text else "")
                    self.assertEqual(outcomes, [expected, expected])


def run_as(uid):
    return {} if uid is None else {"user": uid, "group": uid, "extra_groups": []}


# The writer's cases whose set-up makes another user's file or a device.
NEEDS_ROOT = ("another user's link in a sticky folder", "a device")


class Writer(unittest.TestCase):
    """python -m launchstamp writes, and refuses, as the tool does: the same
    status, the same message, the same effect on the files; as root and as
    nobody."""

    @classmethod
    def setUpClass(cls):
        # The tool where anyone may run it.
        cls.others = tempfile.mkdtemp()
        os.chmod(cls.others, 0o755)
        cls.tool = os.path.join(cls.others, "launchstamp")
        shutil.copy(TOOLS["native"], cls.tool)
        os.chmod(cls.tool, 0o755)
        out = os.path.join(cls.others, "expected")
        cls.launcher = tool_made(TOOLS["native"], SCRIPT, out)
        os.unlink(out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.others)

    def is_launcher(self, path):
        with open(path, "rb") as f:
            return f.read() == self.launcher

    def cases(self, root):
        def sticky_link(where):
            os.chmod(where, 0o1777)
            victim = os.path.join(os.path.dirname(where), "victim")
            with open(victim, "w") as f:
                f.write("the victim's own\n")
            os.chmod(victim, 0o666)
            os.symlink(victim, os.path.join(where, "out"))
            os.lchown(os.path.join(where, "out"), OTHER, OTHER)

        def victim_kept(where):
            with open(os.path.join(os.path.dirname(where), "victim")) as f:
                return f.read(), os.path.islink(os.path.join(where, "out"))

        def device(where):
            os.mknod(os.path.join(where, "dev"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.chmod(os.path.join(where, "dev"), 0o666)

        def fifo(where):
            os.mkfifo(os.path.join(where, "fifo"))
            os.chmod(os.path.join(where, "fifo"), 0o666)
            self.reader = os.open(os.path.join(where, "fifo"), os.O_RDONLY | os.O_NONBLOCK)

        def fifo_read(where):
            data = b""
            try:
                while True:
                    chunk = os.read(self.reader, 1 << 16)
                    if not chunk:
                        break
                    data += chunk
            except BlockingIOError:
                pass
            os.close(self.reader)
            return stat.S_ISFIFO(os.lstat(os.path.join(where, "fifo")).st_mode), data == self.launcher

        def script_file(where):
            with open(os.path.join(where, "out"), "wb") as f:
                f.write(SCRIPT)
            os.chmod(os.path.join(where, "out"), 0o666)

        def others_launcher(where):
            with open(os.path.join(where, "out"), "wb") as f:
                f.write(b"the user's old launcher\n")
            os.chown(os.path.join(where, "out"), NOBODY, NOBODY)
            os.chmod(os.path.join(where, "out"), 0o750)

        def owner_kept(where):
            info = os.stat(os.path.join(where, "out"))
            return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode), self.is_launcher(os.path.join(where, "out"))

        def writable_file(where):
            os.chmod(where, 0o755)
            with open(os.path.join(where, "out"), "wb") as f:
                f.write(b"the old launcher\n")
            os.chmod(os.path.join(where, "out"), 0o666)

        def written_in_place(where):
            info = os.stat(os.path.join(where, "out"))
            return self.is_launcher(os.path.join(where, "out")), info.st_uid, stat.S_IMODE(info.st_mode)

        def listing(where):
            return sorted(os.listdir(where))

        zeros = 300 << 20
        # (name, set-up, words, standard input, status, message, what the files are then, run by root only);
        # the set-ups that make another user's files or a device need root.
        return [
            ("a new file", None, ["out"], SCRIPT, 0, "", lambda w: self.is_launcher(os.path.join(w, "out")), True,
             False),
            ("another user's link in a sticky folder", sticky_link, ["out"], SCRIPT, 13, "out: Permission denied\n",
             victim_kept, ("the victim's own\n", True), False),
            ("a device", device, ["dev"], SCRIPT, 0, "",
             lambda w: stat.S_ISCHR(os.lstat(os.path.join(w, "dev")).st_mode), True, False),
            ("a fifo", fifo, ["fifo"], SCRIPT, 0, "", fifo_read, (True, True), False),
            ("the script's own file", script_file, ["out"], "out", 22,
             "launchstamp: out: the script is read from this file\n",
             lambda w: read_bytes(os.path.join(w, "out")), SCRIPT, False),
            ("a trailing slash", None, ["newname/"], SCRIPT, 2, "newname/: No such file or directory\n", listing, [],
             False),
            ("/dev/zero as input", None, ["out"], zeros, 22,
             "launchstamp: standard input holds a NUL byte at offset 0\n", listing, [], False),
            ("a script too long", None, ["out"], b"#" * 5000, 12,
             "launchstamp: 5000 input bytes won't fit into my 4288-byte buffer\n", listing, [], False),
            ("a folder", lambda w: os.mkdir(os.path.join(w, "out")), ["out"], SCRIPT, 21, "out: Is a directory\n",
             lambda w: os.path.isdir(os.path.join(w, "out")), True, False),
            ("a missing folder", None, ["none/out"], SCRIPT, 2, "none/out: No such file or directory\n", listing,
             [], False),
            ("a writable file in a folder that takes no new file", writable_file, ["out"], SCRIPT, 0, "",
             written_in_place, (True, 0, 0o666), False),
            ("closed standard input", None, ["out"], None, 9, "launchstamp: standard input: Bad file descriptor\n",
             listing, [], False),
            ("another user's launcher rebuilt", others_launcher, ["out"], SCRIPT, 0, "", owner_kept,
             (NOBODY, NOBODY, 0o750, True), True),
        ]

    def run_program(self, program, words, given, where, uid):
        """(status, standard error) of the tool or of the package's command line."""
        if program == "tool":
            argv, executable = ["launchstamp"] + words, self.tool
        else:
            argv, executable = [sys.executable, "-m", "launchstamp"] + words, sys.executable
        feeder = None
        if given is None:  # closed
            stdin, data = subprocess.DEVNULL, None
        elif isinstance(given, bytes):
            stdin, data = subprocess.PIPE, given
        elif isinstance(given, int):  # that many zero bytes, through a pipe
            feeder = subprocess.Popen(["head", "-c", str(given), "/dev/zero"], stdout=subprocess.PIPE)
            stdin, data = feeder.stdout, None
        else:  # a file of the folder
            stdin, data = open(os.path.join(where, given), "rb"), None

        def bounded():
            # Memory enough for a script and a template, not for the whole input.
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))

        def closed():
            os.close(0)

        feed = {"input": data} if data is not None else {"stdin": stdin}
        try:
            ran = subprocess.run(argv, executable=executable, capture_output=True, cwd=where, timeout=120,
                                 preexec_fn=closed if given is None else bounded, **feed, **run_as(uid))
        finally:
            if feeder:
                feeder.stdout.close()
                feeder.wait()
            elif stdin not in (subprocess.PIPE, subprocess.DEVNULL):
                stdin.close()
        return ran.returncode, ran.stderr.decode("utf-8", "replace")

    def test_writing_rules(self):
        root = os.geteuid() == 0
        for uid in [None, NOBODY] if root else [None]:
            for name, set_up, words, given, status, message, effect, expected, root_only in self.cases(root):
                if (root_only and uid is not None) or (not root and (root_only or name in NEEDS_ROOT)):
                    continue
                with self.subTest(name, user="nobody" if uid else "self"):
                    # Each program in a folder of its own, set up just before it runs.
                    for program in ("tool", "python"):
                        base = tempfile.mkdtemp()
                        self.addCleanup(shutil.rmtree, base)
                        os.chmod(base, 0o777)
                        where = os.path.join(base, "w")
                        os.mkdir(where)
                        os.chmod(where, 0o777)
                        if set_up:
                            set_up(where)
                        outcome = self.run_program(program, words, given, where, uid)
                        self.assertEqual(outcome, (status, message), program)
                        self.assertEqual(effect(where), expected, program)

    def test_endless_input_ends_at_its_first_nul(self):
        """Input that never ends is refused at its first NUL byte, with the
        message and status of any input holding one."""
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        for given, offset in ((b"", 0), (b"echoError x\n", 12)):
            with self.subTest(offset=offset):
                feeder = subprocess.Popen(["sh", "-c", 'printf "$0"; exec cat /dev/zero', given.decode()],
                                          stdout=subprocess.PIPE)
                try:
                    made = run_cli(["out"], stdin=feeder.stdout, capture_output=True, cwd=work)
                finally:
                    feeder.stdout.close()
                    feeder.kill()
                    feeder.wait()
                self.assertEqual((made.returncode, made.stderr),
                                 (22, b"launchstamp: standard input holds a NUL byte at offset %d\n" % offset))
                self.assertEqual(os.listdir(work), [])
        with open("/dev/zero", "rb") as zeros:
            made = run_cli(["out"], stdin=zeros, capture_output=True, cwd=work)
        self.assertEqual((made.returncode, made.stderr), (22, b"launchstamp: standard input holds a NUL byte at offset 0\n"))

    def test_help_and_version(self):
        for word in ("--help", "-h"):
            ran = subprocess.run([sys.executable, "-m", "launchstamp", word], capture_output=True, text=True)
            self.assertEqual((ran.returncode, ran.stderr), (0, ""))
            self.assertTrue(ran.stdout.startswith("usage: python -m launchstamp"), ran.stdout)
            self.assertIn("--verify", ran.stdout)
        ran = subprocess.run([sys.executable, "-m", "launchstamp", "--version"], capture_output=True, text=True)
        self.assertEqual((ran.returncode, ran.stdout), (0, "launchstamp %s (Python)\n" % launchstamp.__version__))

    def test_native_launchers_from_the_wheel_alone(self):
        """No launchstamp on PATH, no templates named: the package's native
        template makes the tool's own launchers, byte for byte, from the
        command line and from make_launcher."""
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        env = {k: v for k, v in ENV.items() if k != "LAUNCHSTAMP_TEMPLATES"}
        env["PATH"] = work
        made = subprocess.run([sys.executable, "-m", "launchstamp", "cli"], input=SCRIPT, capture_output=True,
                              cwd=work, env=env)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        made = subprocess.run([sys.executable, "-c", "import launchstamp; launchstamp.make_launcher('api', %r)" % SCRIPT],
                              capture_output=True, cwd=work, env=env)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        for name in ("cli", "api"):
            self.assertTrue(self.is_launcher(os.path.join(work, name)), name)
        self.assertTrue(launchstamp.verify(os.path.join(work, "api")))
        ran = subprocess.run([os.path.join(work, "cli")], capture_output=True, text=True, timeout=60)
        self.assertIn(": x", ran.stderr)


# A launcher's identity: an icon and version information in its resources.
def bmp_image(size, bits=32, seed=0):
    """An icon image as .ico files hold them: a 40-byte bitmap header (height
    doubled for the mask), a palette of up to 8 bits a pixel, the pixels, the
    mask."""
    row, mask = (size * bits + 31) // 32 * 4, (size + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0, (row + mask) * size, 0, 0, 0, 0)
    palette = bytes((3 * i) & 0xFF for i in range(4 << bits)) if bits <= 8 else b""
    return header + palette + bytes((seed + 7 * i) & 0xFF for i in range(row * size)) + bytes(mask * size)


def png_image(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x20\x80\xc0\xff" * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico_file(images, count=None):
    """An .ico file of images, (width, height, bit count, bytes) each; a size
    of 256 is written 0, as .ico files write it."""
    out = struct.pack("<HHH", 0, 1, len(images) if count is None else count)
    at, body = 6 + 16 * len(images), b""
    for width, height, bits, data in images:
        out += struct.pack("<BBBBHHII", width & 0xFF, height & 0xFF, 0, 0, 1, bits, len(data), at + len(body))
        body += data
    return out + body


ICONS = {
    "none": None,
    "one 16x16": [(16, 16, 32, bmp_image(16))],
    "16, 32 and 48": [(16, 16, 32, bmp_image(16, seed=1)), (32, 32, 8, bmp_image(32, 8, seed=2)),
                      (48, 48, 32, bmp_image(48, seed=3))],
    "a 256-pixel PNG": [(32, 32, 32, bmp_image(32, seed=4)), (256, 256, 32, png_image(256))],
}
EVERY_NAME = [("FileDescription", "Gerät für Prüfungen"), ("ProductName", "漢字 Widget 😀"),
              ("CompanyName", "first company"), ("LegalCopyright", "© 2024 𝄞 Ünïcode"),
              ("OriginalFilename", "widget.exe"), ("InternalName", "widget"), ("Comments", "a\ttab and \"quotes\""),
              ("FileVersion", "v65535 beta"), ("ProductVersion", "2.0 final"), ("CompanyName", "Ünïcode 😀 Ltd")]
# The order in which the version information holds its strings.
NAME_ORDER = ("FileDescription", "ProductName", "CompanyName", "LegalCopyright", "OriginalFilename", "InternalName",
              "Comments", "FileVersion", "ProductVersion")
# name: (make_launcher's identity, the command line's words, the strings in their order or None for no
# version information, file version, product version); <name> stands for the output's name less ".exe".
VERSIONS = {
    "none": ({}, [], None, None, None),
    "strings only": ({"version_strings": {"CompanyName": "Acme", "ProductName": "Widget"}},
                     ["--version-string", "CompanyName=Acme", "--version-string", "ProductName=Widget"],
                     [("FileDescription", "<name>"), ("ProductName", "Widget"), ("CompanyName", "Acme")],
                     (0, 0, 0, 0), (0, 0, 0, 0)),
    "file version only": ({"file_version": "1.2.3.4"}, ["--file-version", "1.2.3.4"],
                          [("FileDescription", "<name>"), ("FileVersion", "1.2.3.4"), ("ProductVersion", "1.2.3.4")],
                          (1, 2, 3, 4), (1, 2, 3, 4)),
    "both versions, every name": (
        {"version_strings": EVERY_NAME, "file_version": (65535, 0, 7, 65535), "product_version": "2.0.0.1"},
        [word for name, value in EVERY_NAME for word in ("--version-string", name + "=" + value)]
        + ["--file-version", "65535.0.7.65535", "--product-version", "2.0.0.1"],
        [(name, dict(EVERY_NAME)[name]) for name in NAME_ORDER], (65535, 0, 7, 65535), (2, 0, 0, 1)),
}
WINDOWS_BUILDS = ("win32", "win64", "arm64")

# Run by /usr/bin/python3, which has pefile: what each file's resources are, as JSON.
PEFILE_READER = r'''
import base64, json, re, sys
import pefile
def text(value):
    # pefile writes a character outside the BMP as the escapes of its surrogates.
    value = re.sub(r"\\u(d[89a-f][0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), value.decode("utf-8"))
    return value.encode("utf-16-le", "surrogatepass").decode("utf-16-le")
out = {}
for path in sys.argv[1:]:
    quick = pefile.PE(path, fast_load=True)
    found = {"checksum": [quick.OPTIONAL_HEADER.CheckSum, quick.generate_checksum()]}
    quick.close()
    pe = pefile.PE(path)
    found["resources"], found["data"] = [], {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                found["resources"].append([kind.id, name.id, language.id])
                entry = language.data.struct
                found["data"]["%d/%d" % (kind.id, name.id)] = base64.b64encode(
                    pe.get_data(entry.OffsetToData, entry.Size)).decode()
    found["strings"], found["translation"], found["fixed"] = None, None, None
    for info in getattr(pe, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            found["strings"] = [table.LangID.decode(), [[text(k), text(v)] for k, v in table.entries.items()]]
        for var in getattr(info, "Var", []):
            found["translation"] = var.entry[b"Translation"]
    if hasattr(pe, "VS_FIXEDFILEINFO"):
        fixed = pe.VS_FIXEDFILEINFO[0]
        found["fixed"] = [fixed.Signature, fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS,
                          fixed.ProductVersionLS, fixed.FileFlagsMask, fixed.FileOS, fixed.FileType]
    out[path] = found
print(json.dumps(out))
'''


def pefile_reads(paths):
    """What pefile (Debian's, for /usr/bin/python3) reads of each file."""
    ran = subprocess.run(["/usr/bin/python3", "-c", PEFILE_READER] + list(paths), capture_output=True, text=True,
                         timeout=300)
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout)


def version_block(data):
    """The version information's bytes, as its block's own length gives it."""
    found = data.find("VS_VERSION_INFO".encode("utf-16-le")) - 6
    return data[found:found + int.from_bytes(data[found:found + 2], "little")]


def has_pefile():
    return subprocess.run(["/usr/bin/python3", "-c", "import pefile"], capture_output=True).returncode == 0


def with_checksum(data):
    return checksum_made_anew(data) if data[:2] == b"MZ" else data


def cli_in_process(words):
    """(status, what it wrote on standard output and error) of the package's
    command line, main(words) called in this process."""
    from launchstamp.__main__ import main
    with tempfile.TemporaryFile() as said:
        sys.stdout.flush()
        sys.stderr.flush()
        kept = os.dup(1), os.dup(2)
        os.dup2(said.fileno(), 1)
        os.dup2(said.fileno(), 2)
        try:
            status = main(words)
        finally:
            os.dup2(kept[0], 1)
            os.dup2(kept[1], 2)
            os.close(kept[0])
            os.close(kept[1])
        said.seek(0)
        return status, said.read().decode("utf-8", "surrogateescape")


def resource_directory(entries, named=0):
    """A resource directory: its 16-byte header (named entries, then the id
    entries counted) and its entries, (type or id, offset) each."""
    return (struct.pack("<IIHHHH", 0, 0, 0, 0, named, len(entries))
            + b"".join(struct.pack("<II", key, offset) for key, offset in entries))


def resource_address(launcher):
    """The address of a Windows launcher's resource section (its last)."""
    header = int.from_bytes(launcher[0x3C:0x40], "little")
    sections = int.from_bytes(launcher[header + 6:header + 8], "little")
    last = header + 24 + int.from_bytes(launcher[header + 20:header + 22], "little") + (sections - 1) * 40
    return int.from_bytes(launcher[last + 12:last + 16], "little")


def with_resource_section(launcher, rsrc):
    """A Windows launcher whose resource section (its last) holds rsrc
    instead, padded to the file alignment; the section's, the directory's
    and the image's sizes set and the checksum made anew: only the section's
    contents are out of the ordinary."""
    data = bytearray(launcher)
    header = int.from_bytes(data[0x3C:0x40], "little")
    optional = header + 24
    sections = int.from_bytes(data[header + 6:header + 8], "little")
    last = optional + int.from_bytes(data[header + 20:header + 22], "little") + (sections - 1) * 40

    def get(at):
        return int.from_bytes(data[at:at + 4], "little")

    def put(at, value):
        data[at:at + 4] = value.to_bytes(4, "little")

    start, address = get(last + 20), get(last + 12)
    file_alignment, section_alignment = get(optional + 36), get(optional + 32)
    raw = -(-len(rsrc) // file_alignment) * file_alignment
    data[start:] = rsrc + bytes(raw - len(rsrc))
    put(last + 8, len(rsrc))
    put(last + 16, raw)
    put(optional + 56, -(-(address + len(rsrc)) // section_alignment) * section_alignment)
    put(pe_offsets(data)[2] - 16 + 4, len(rsrc))  # the resource directory's size
    return checksum_made_anew(data)


def run_limited(words, seconds=5, memory=1 << 30, **options):
    """(status, standard output, standard error) of words run in a process
    group of their own with memory bytes of address space; the group ended,
    and the test failed, when it outlives seconds."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    process = subprocess.Popen(words, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               start_new_session=True, preexec_fn=limit, **options)
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError("%s still running after %d seconds" % (" ".join(words[:3]), seconds)) from None
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


# verify(FILE, TEMPLATE) in a process of its own: its status, then its line.
VERIFY_CALL = ("import sys, launchstamp\n"
               "result = launchstamp.verify(sys.argv[1], sys.argv[2])\n"
               "print(result.status)\n"
               "print(result)\n")


def bounded_verdicts(path, template, seconds=5, memory=1 << 30):
    """[(status, line)] of the tool's --verify, python -m launchstamp --verify
    and verify(), each run with at most memory bytes of address space and
    within seconds."""
    env = dict(ENV, LC_ALL="C.UTF-8", PYTHONIOENCODING="utf-8")
    said = []
    for words, options in ((["launchstamp", "--verify", path, template], {"executable": TOOLS["native"]}),
                           ([sys.executable, "-m", "launchstamp", "--verify", path, template], {"env": env}),
                           ([sys.executable, "-c", VERIFY_CALL, path, template], {"env": env})):
        status, out, err = run_limited(words, seconds, memory, **options)
        if words[1] == "-c" and status == 0:  # verify(): the status it gave, its line
            status, out = out.split("\n", 1)
            status = int(status)
        elif words[1] == "-c":  # an exception: no status of verify()'s
            status = ("raised", status)
        said.append((status, out + err))
    return said


class Identity(unittest.TestCase):
    """A Windows launcher's icon and version information, written by the
    package (make_launcher and python -m launchstamp alike), read back by
    pefile as written, vouched for by both verifiers, signed; and every
    faulty icon or option refused with nothing written."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def icon(self, name):
        path = self.path(name.replace(" ", "-") + ".ico")
        with open(path, "wb") as f:
            f.write(ico_file(ICONS[name]))
        return path

    def sign(self, source, target):
        sign_file(self.dir, source, target)

    def verdicts(self, path, template):
        """The statuses of the tool's --verify, python -m launchstamp --verify
        (its entry called in this process, to keep the test fast) and verify(),
        and the tool's line."""
        tool = run_tool(["--verify", path, template], capture_output=True, text=True)
        cli_status, cli_output = cli_in_process(["--verify", path, template])
        result = launchstamp.verify(path, template)
        self.assertEqual(cli_output, tool.stdout + tool.stderr)
        return (tool.returncode, cli_status, result.status), tool.stdout

    def make(self, build, icon_name, version_name, name):
        """The launcher of the case, made by make_launcher twice and by the
        command line: the same bytes each time. Its path."""
        api, words, _, _, _ = VERSIONS[version_name]
        icon = self.icon(icon_name) if ICONS[icon_name] else None
        out = self.path(name)
        launchstamp.make_launcher(out, SCRIPT, TOOLS[build], icon=icon, **api)
        made = read_bytes(out)
        launchstamp.make_launcher(out, SCRIPT, TOOLS[build], icon=icon, **api)
        self.assertTrue(read_bytes(out) == made, "the same inputs gave other bytes")
        # The same name in another folder: the same default FileDescription.
        os.makedirs(self.path("cli"), exist_ok=True)
        cli_out = os.path.join(self.path("cli"), name)
        ran = run_cli(["--from", TOOLS[build]] + (["--icon", icon] if icon else []) + words + [cli_out],
                      input=SCRIPT, capture_output=True)
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        self.assertTrue(read_bytes(cli_out) == made, "the command line gave other bytes than make_launcher")
        os.unlink(cli_out)
        return out

    def test_written_read_back_and_verified(self):
        if not has_pefile():
            self.skipTest("pefile for /usr/bin/python3")
        signing = shutil.which("osslsigncode") and shutil.which("openssl")
        cases = []
        for build in WINDOWS_BUILDS:
            for icon_name in ICONS:
                for version_name in VERSIONS:
                    if ICONS[icon_name] is None and VERSIONS[version_name][2] is None:
                        continue  # no identity: test_no_identity_is_the_tools_launcher
                    name = "%s %d%d Ünï.EXE" % (build, list(ICONS).index(icon_name), list(VERSIONS).index(version_name))
                    with self.subTest(build=build, icon=icon_name, versions=version_name, step="made"):
                        cases.append((build, icon_name, version_name, self.make(build, icon_name, version_name, name)))
        read = pefile_reads([TOOLS[build] for build in WINDOWS_BUILDS] + [case[3] for case in cases])
        for build, icon_name, version_name, path in cases:
            with self.subTest(build=build, icon=icon_name, versions=version_name):
                found, images = read[path], ICONS[icon_name] or []
                _, _, strings, file_version, product_version = VERSIONS[version_name]
                # The resources, each in English (US), the manifest the template's own.
                expected = ([[3, i + 1, 1033] for i in range(len(images))] + ([[14, 1, 1033]] if images else [])
                            + ([[16, 1, 1033]] if strings else []) + [[24, 1, 1033]])
                self.assertEqual(found["resources"], expected)
                self.assertEqual(found["data"]["24/1"], read[TOOLS[build]]["data"]["24/1"])
                self.assertEqual(read[TOOLS[build]]["resources"], [[24, 1, 1033]])
                data = found["data"]
                for i, (width, height, bits, image) in enumerate(images):
                    self.assertTrue(base64.b64decode(data["3/%d" % (i + 1)]) == image, "image %d" % (i + 1))
                if images:
                    group = base64.b64decode(data["14/1"])
                    self.assertEqual(struct.unpack("<HHH", group[:6]), (0, 1, len(images)))
                    self.assertEqual(len(group), 6 + 14 * len(images))
                    entries = [struct.unpack("<BBBBHHIH", group[6 + 14 * i:20 + 14 * i]) for i in range(len(images))]
                    self.assertEqual([(e[0] or 256, e[1] or 256, e[5], e[6], e[7]) for e in entries],
                                     [(w, h, bits, len(image), i + 1) for i, (w, h, bits, image) in enumerate(images)])
                if strings:
                    description = os.path.basename(path)[:-4]
                    self.assertEqual(found["strings"], ["040904B0", [[k, v.replace("<name>", description)]
                                                                     for k, v in strings]])
                    self.assertEqual(found["translation"], "0x0409 0x04b0")
                    self.assertEqual(found["fixed"], [0xFEEF04BD, file_version[0] << 16 | file_version[1],
                                                      file_version[2] << 16 | file_version[3],
                                                      product_version[0] << 16 | product_version[1],
                                                      product_version[2] << 16 | product_version[3], 0x3F, 0x40004, 1])
                else:
                    self.assertIsNone(found["fixed"])
                # The checksum is the one the bytes give.
                made = read_bytes(path)
                field = pe_offsets(made)[0]
                self.assertEqual(found["checksum"][0], found["checksum"][1])
                self.assertEqual(found["checksum"][0], launchstamp.pe_checksum(made, field))
                self.assertEqual(int.from_bytes(made[field:field + 4], "little"), found["checksum"][0])
                self.check_verdicts(build, path, made, images, strings)
                if signing:
                    signed = self.path("signed.exe")
                    if os.path.exists(signed):
                        os.unlink(signed)  # osslsigncode writes no file that is there
                    self.sign(path, signed)
                    verdicts, line = self.verdicts(signed, TOOLS[build])
                    self.assertEqual(verdicts, (0, 0, 0), line)
                    self.assertIn("with a signature (not checked", line)

    def check_verdicts(self, build, path, made, images, strings):
        """The three verifiers: the launcher matches; a byte of the resource
        section's layout changed differs there; an icon's or a version
        string's byte changed differs at the checksum, and matches once the
        checksum is made anew: what the identity says is the launcher's own."""
        template = TOOLS[build]
        verdicts, line = self.verdicts(path, template)
        self.assertEqual(verdicts, (0, 0, 0), line)
        self.assertIn("matches", line)
        tampered = self.path("tampered.exe")
        field = pe_offsets(made)[0]
        # The first resource's language (0x409 in its directory): a layout the writer never makes.
        layout = made.find(b"\x09\x04\0\0", self.rsrc_start(made))
        self.assertLess(layout, self.rsrc_start(made) + 16 + 72 * 12)
        contents = []
        if images:
            contents.append(made.find(images[-1][3]) + len(images[-1][3]) // 2)
        if strings:
            contents.append(made.find(strings[-1][1].encode("utf-16-le")) + 1)
        for at, fix, status, offset in ([(layout, True, 1, layout)] + [(at, False, 1, field) for at in contents]
                                        + [(contents, True, 0, None)]):
            data = bytearray(made)
            for byte in at if isinstance(at, list) else [at]:
                data[byte] ^= 0x01
            with open(tampered, "wb") as f:
                f.write(checksum_made_anew(data) if fix else data)
            verdicts, line = self.verdicts(tampered, template)
            self.assertEqual(verdicts, (status,) * 3, "bytes %s changed: %s" % (at, line))
            if offset is not None:
                self.assertIn("differs at offset %d from" % offset, line)

    @staticmethod
    def rsrc_start(data):
        header = int.from_bytes(data[0x3C:0x40], "little")
        sections = int.from_bytes(data[header + 6:header + 8], "little")
        last = header + 24 + int.from_bytes(data[header + 20:header + 22], "little") + (sections - 1) * 40
        return int.from_bytes(data[last + 20:last + 24], "little")

    def test_refusals(self):
        """Each faulty icon or option: the status, one line naming the file or
        the option, nothing written: a new output not made (make_launcher),
        an output that is there left as it was (the command line)."""
        good = ico_file(ICONS["one 16x16"])
        bitmap = b"BM" + struct.pack("<IHHI", 14 + len(bmp_image(16)), 0, 0, 54) + bmp_image(16)
        core_header = struct.pack("<IHHHH", 12, 16, 32, 1, 32) + bytes(16 * 16 * 4 + 64)
        icon, native, win64 = self.path("icon.ico"), TOOLS["native"], TOOLS["win64"]
        bad_icon = "not an icon file (.ico), or one cut short"

        def shared_image(count, image):
            return (struct.pack("<HHH", 0, 1, count)
                    + struct.pack("<BBBBHHII", 48, 48, 0, 0, 1, 32, len(image), 6 + 16 * count) * count + image)

        # (case, the icon file's bytes (None: no --icon; "missing": none there), the command line's words or None,
        # make_launcher's identity or None, template, status, what the line says)
        rows = [
            ("a PNG file alone", png_image(16), [], {}, win64, 22, bad_icon),
            ("a text file", b"0 1 2\nnot an icon\n", [], {}, win64, 22, bad_icon),
            ("a bitmap file", bitmap, [], {}, win64, 22, bad_icon),
            ("a cursor (type 2)", good[:2] + b"\2\0" + good[4:], [], {}, win64, 22, bad_icon),
            ("an empty file", b"", [], {}, win64, 22, bad_icon),
            ("a header alone", good[:6], [], {}, win64, 22, bad_icon),
            ("count 0", struct.pack("<HHH", 0, 1, 0), [], {}, win64, 22, bad_icon),
            ("more images counted than entries", ico_file(ICONS["one 16x16"], count=3), [], {}, win64, 22, bad_icon),
            ("the last image cut short", good[:-1], [], {}, win64, 22, bad_icon),
            ("an image past the file's end", good[:18] + struct.pack("<I", len(good)) + good[22:], [], {}, win64, 22,
             bad_icon),
            ("an image's offset past 4 GiB", good[:14] + struct.pack("<II", 8, 0xFFFFFFF8) + good[22:], [], {}, win64,
             22, bad_icon),
            ("an image of 4 bytes", ico_file([(16, 16, 32, b"\x28\0\0\0")]), [], {}, win64, 22, bad_icon),
            ("an image with a 12-byte header", ico_file([(16, 16, 32, core_header)]), [], {}, win64, 22, bad_icon),
            ("a good image, then a bad one", ico_file(ICONS["one 16x16"] + [(8, 8, 32, b"GIF89a" + bytes(60))]), [],
             {}, win64, 22, bad_icon),
            # Entries that share an image's bytes: each would be its own copy in
            # the launcher (a 26 kB file would make one of 10 MB).
            ("two entries of one image", shared_image(2, bmp_image(16)), [], {}, win64, 22, bad_icon),
            ("1,000 entries of one image", shared_image(1000, bmp_image(48)), [], {}, win64, 22, bad_icon),
            ("an icon over 1 MiB", good + bytes((1 << 20) + 1 - len(good)), [], {}, win64, 27, "1 MiB"),
            ("a missing icon", "missing", [], {}, win64, 2, "No such file or directory"),
            ("the native template", good, [], {}, native, 22, "no resource section"),
            ("versions only, the native template", None, ["--file-version", "1.2.3.4"], {"file_version": "1.2.3.4"},
             native, 22, "no resource section"),
        ]
        for version in ("1.2.3", "1.2.3.4.5", "1.2.3.65536", "1.2.3.-1", "a.b.c.d", "1..2.3", " 1.2.3.4",
                        "1.2.3.4 ", "１.2.3.4", "0x1.2.3.4", ""):
            for option in ("--file-version", "--product-version"):
                rows.append(("%s %r" % (option, version), None, [option, version], {option[2:].replace("-", "_"): version},
                             win64, 22, "%s %s: not four numbers" % (option, version)))
        for numbers in ((1, 2, 3), (1, 2, 3, 65536), (1, 2, 3, -1), (1, 2, 3, True), (1, 2, 3, 4.0)):
            rows.append(("file version %r" % (numbers,), None, None, {"file_version": numbers}, win64, 22,
                         "--file-version"))
        rows += [
            ("an unknown name", None, ["--version-string", "Colour=red"], {"version_strings": {"Colour": "red"}},
             win64, 22, "--version-string Colour="),
            ("a name in other case", None, ["--version-string", "productname=x"],
             {"version_strings": {"productname": "x"}}, win64, 22, "--version-string productname="),
            ("no =", None, ["--version-string", "ProductName"], None, win64, 22, "--version-string ProductName"),
            ("an empty name", None, ["--version-string", "=x"], {"version_strings": {"": "x"}}, win64, 22,
             "--version-string ="),
            ("a value with a NUL", None, None, {"version_strings": {"ProductName": "a\0b"}}, win64, 22,
             "ProductName: holds a NUL"),
            ("a value that is no UTF-8", None, ["--version-string", os.fsdecode(b"ProductName=a\xffb")], None, win64,
             22, "ProductName"),
            ("version information over 65535 bytes", None, ["--version-string", "Comments=" + "x" * 32800],
             {"version_strings": {"Comments": "x" * 32800}}, win64, 22, "version information over 65535 bytes"),
        ]
        old = b"the launcher that was there\n"
        for case, icon_data, words, api, template, status, said in rows:
            with self.subTest(case):
                if os.path.exists(icon):
                    os.unlink(icon)
                if isinstance(icon_data, bytes):
                    with open(icon, "wb") as f:
                        f.write(icon_data)
                with_icon = icon_data is not None
                out = self.path("out.exe")
                if words is not None:
                    with open(out, "wb") as f:
                        f.write(old)
                    before = sorted(os.listdir(self.dir))
                    ran = run_cli(["--from", template] + (["--icon", icon] if with_icon else []) + words + [out],
                                  input=SCRIPT, capture_output=True)
                    message = ran.stderr.decode("utf-8", "replace")
                    self.assertEqual(ran.returncode, status, message)
                    self.assertTrue(one_line(message), message)
                    self.assertIn(said, message)
                    if with_icon:
                        self.assertIn(icon if status != 22 or icon_data is not good else template, message)
                    self.assertEqual(read_bytes(out), old)
                    self.assertEqual(sorted(os.listdir(self.dir)), before)
                    os.unlink(out)
                if api is not None:
                    with self.assertRaises(launchstamp.LaunchstampError) as raised:
                        launchstamp.make_launcher(out, SCRIPT, template, icon=icon if with_icon else None, **api)
                    self.assertEqual(raised.exception.status, status)
                    self.assertIn(said, str(raised.exception))
                    self.assertNotIn("\n", str(raised.exception))
                    self.assertFalse(os.path.exists(out))
        # A value that is not text, from a caller: a TypeError, nothing written.
        with self.assertRaises(TypeError):
            launchstamp.make_launcher(self.path("out.exe"), SCRIPT, win64, version_strings={"ProductName": b"x"})
        self.assertFalse(os.path.exists(self.path("out.exe")))

    def test_limits_themselves_are_taken(self):
        """An icon file of exactly 1 MiB, versions of 0 and 65535, and version
        information just under 65535 bytes are written; the tool's --verify
        vouches for them."""
        big = self.path("big.ico")
        image = ico_file([(0, 0, 32, png_image(4))])
        with open(big, "wb") as f:
            f.write(image + bytes((1 << 20) - len(image)))
        out = self.path("limits.exe")
        # The version information of these options with a Comments of n characters
        # takes 2n bytes more than with an empty one, and up to 2 of padding.
        identity = {"icon": big, "file_version": "0.0.0.0", "product_version": "65535.65535.65535.65535"}
        launchstamp.make_launcher(out, SCRIPT, "win64", version_strings={"Comments": ""}, **identity)
        empty = len(version_block(read_bytes(out)))
        longest = (65535 - empty) // 2
        launchstamp.make_launcher(out, SCRIPT, "win64", version_strings={"Comments": "x" * longest}, **identity)
        self.assertGreater(len(version_block(read_bytes(out))), 65535 - 4)
        told = run_tool(["--verify", out, TOOLS["win64"]], capture_output=True, text=True)
        self.assertEqual(told.returncode, 0, told.stdout + told.stderr)
        with self.assertRaisesRegex(launchstamp.LaunchstampError, "over 65535 bytes"):
            launchstamp.make_launcher(out, SCRIPT, "win64", version_strings={"Comments": "x" * (longest + 2)},
                                      **identity)

    def test_entries_of_nothing_do_not_multiply(self):
        """A launcher whose resource section holds 3,000 type entries leading
        to one directory of 3,000 ids of no language (9 million entries to
        look at in 48 kB): both verifiers answer within seconds."""
        launcher = bytearray(tool_made(TOOLS["win64"], SCRIPT, self.path("made.exe")))
        start, count = self.rsrc_start(launcher), 3000
        ids, empty = 16 + 8 * count, 32 + 16 * count
        rsrc = bytearray(empty + 16)
        rsrc[14:16] = count.to_bytes(2, "little")
        rsrc[ids + 14:ids + 16] = count.to_bytes(2, "little")
        for i in range(count):
            rsrc[16 + 8 * i:24 + 8 * i] = struct.pack("<II", 16, 0x80000000 | ids)
            rsrc[ids + 16 + 8 * i:ids + 24 + 8 * i] = struct.pack("<II", i, 0x80000000 | empty)
        header = int.from_bytes(launcher[0x3C:0x40], "little")
        sections = int.from_bytes(launcher[header + 6:header + 8], "little")
        last = header + 24 + int.from_bytes(launcher[header + 20:header + 22], "little") + (sections - 1) * 40
        rsrc += bytes(-len(rsrc) % 512)
        launcher = launcher[:start] + rsrc
        launcher[last + 16:last + 20] = len(rsrc).to_bytes(4, "little")
        path = self.path("entries.exe")
        with open(path, "wb") as f:
            f.write(checksum_made_anew(launcher))
        for name, check in (("the tool", lambda: run_tool(["--verify", path, TOOLS["win64"]], capture_output=True)),
                            ("verify()", lambda: launchstamp.verify(path, TOOLS["win64"]))):
            with self.subTest(name), Bounded(10):
                begun = time.monotonic()
                check()
                self.assertLess(time.monotonic() - begun, 2.0)

    def test_sections_that_name_more_than_they_hold(self):
        """Resource sections that name far more than they hold: 8,000 icon ids
        sharing one 256 KiB image (2 GiB named by a file of 330 kB), a type
        entry 64 times over 1,000 such ids, the root 65,535 times as its own
        type's directory (4 billion entries to look at in 560 kB): the tool's
        --verify, python -m launchstamp --verify and verify() each say
        "differs" in the same line, within 5 seconds and 1 GiB of address
        space."""
        launcher = tool_made(TOOLS["win64"], SCRIPT, self.path("made.exe"))
        address, to_directory = resource_address(launcher), 0x80000000

        def shared_image(type_entries, ids, size):
            # The root, the directory of the ids, the one language directory
            # they all lead to, its data entry, the image.
            directory = 16 + 8 * type_entries
            language = directory + 16 + 8 * ids
            entry = language + 24
            return (resource_directory([(3, to_directory | directory)] * type_entries)
                    + resource_directory([(i + 1, to_directory | language) for i in range(ids)])
                    + resource_directory([(0x409, entry)]) + struct.pack("<IIII", address + entry + 16, size, 0, 0)
                    + struct.pack("<I", 40) + bytes(size - 4))

        rows = [
            ("8,000 icons of one 256 KiB image", shared_image(1, 8000, 256 << 10)),
            ("a type entry 64 times, each to 1,000 icons of one 256 KiB image", shared_image(64, 1000, 256 << 10)),
            ("the root as its own type directory, 65,535 times", resource_directory([(3, to_directory)] * 0xFFFF)),
        ]
        for name, rsrc in rows:
            with self.subTest(name):
                path = self.path("hostile.exe")
                with open(path, "wb") as f:
                    f.write(with_resource_section(launcher, rsrc))
                said = bounded_verdicts(path, TOOLS["win64"])
                self.assertEqual([status for status, _ in said], [1, 1, 1], said)
                self.assertEqual(said[1][1], said[0][1])
                self.assertEqual(said[2][1], said[0][1])
                self.assertIn("differs at offset", said[0][1])

    def order_rows(self):
        """(name, a launcher's resources in the order laid out, the status
        of verifying it)."""
        from launchstamp._identity import collect
        icon = self.path("three.ico")
        with open(icon, "wb") as f:
            f.write(ico_file(ICONS["16, 32 and 48"]))
        made = self.path("made.exe")
        launchstamp.make_launcher(made, SCRIPT, TOOLS["win64"], icon=icon, file_version="1.2.3.4")
        (_, _, small), (_, _, middle), (_, _, large), group, version = collect(read_bytes(made), (3, 14, 16))
        return [
            ("the writer's order", [(3, 1, small), (3, 2, middle), (3, 3, large), group, version], 0),
            ("types 16, 3, 14", [version, (3, 1, small), (3, 2, middle), (3, 3, large), group], 1),
            ("types 3, 16, 14", [(3, 1, small), (3, 2, middle), (3, 3, large), version, group], 1),
            ("type 3 twice", [(3, 1, small), (3, 2, middle), group, (3, 3, large), version], 1),
            ("ids 2, 1, 3", [(3, 2, middle), (3, 1, small), (3, 3, large), group, version], 1),
            ("id 1 twice", [(3, 1, small), (3, 1, middle), (3, 3, large), group, version], 1),
            ("the last id twice", [(3, 1, small), (3, 2, middle), (3, 2, large), group, version], 1),
        ]

    def check_layouts(self, rows):
        """Each row's resources laid out in its order in the stamped template,
        as the writer would lay them out in that order, the checksum set:
        the three verifiers give the row's status, in the same line."""
        from launchstamp._identity import lay_out
        from launchstamp._image import finish_image
        plain = tool_made(TOOLS["win64"], SCRIPT, self.path("plain.exe"))
        for name, resources, status in rows:
            with self.subTest(name):
                laid_out = lay_out(bytearray(plain), resources)
                finish_image(laid_out)
                path = self.path("laid-out.exe")
                with open(path, "wb") as f:
                    f.write(laid_out)
                verdicts, line = self.verdicts(path, TOOLS["win64"])
                self.assertEqual(verdicts, (status,) * 3, line)
                self.assertIn("matches" if status == 0 else "differs at offset", line)

    def test_layouts_out_of_the_writers_order_differ(self):
        """A launcher whose resources are laid out as the writer lays them out
        but out of its order (types, then ids, ascending, each once) would
        lay itself out again as it stands, yet the system's search of its
        directories misses some of them: it differs; the writer's own order
        matches."""
        self.check_layouts(self.order_rows())

    def test_ids_past_16_bits_differ(self):
        """An id of 65536 or more, or one with the top bit (a name to the
        system) is out of the writer's order too."""
        rows = self.order_rows()
        icons, group, version = rows[0][1][:3], rows[0][1][3], rows[0][1][4]
        self.check_layouts([
            ("version id 65536", icons + [group, (16, 0x10000, version[2])], 1),
            ("version id 0x80000001", icons + [group, (16, 0x80000001, version[2])], 1),
            ("icon ids 1, 2, 0x80000003", icons[:2] + [(3, 0x80000003, icons[2][2]), group, version], 1),
        ])

    def test_launcher_over_4_mib_refused(self):
        """A template of just under 4 MiB (a long manifest) and an icon that
        takes it over: refused (EFBIG) in one line naming the template,
        nothing written; without the icon it is written."""
        from launchstamp._identity import lay_out
        from launchstamp._image import finish_image
        template = bytearray(read_bytes(TOOLS["win64"]))
        manifest = b"<!--" + b"x" * ((4 << 20) - len(template) - 700) + b"-->"
        template = lay_out(template, [(24, 2, manifest)])
        finish_image(template)
        big, icon, out = self.path("big.exe"), self.path("icon.ico"), self.path("out.exe")
        with open(big, "wb") as f:
            f.write(template)
        with open(icon, "wb") as f:
            f.write(ico_file(ICONS["one 16x16"]))
        self.assertLess(len(template), 4 << 20)
        self.assertGreater(len(template), (4 << 20) - 1024)
        old = b"the launcher that was there\n"
        with open(out, "wb") as f:
            f.write(old)
        ran = run_cli(["--from", big, "--icon", icon, "--file-version", "1.2.3.4", out], input=SCRIPT,
                      capture_output=True)
        self.assertEqual((ran.returncode, ran.stderr.decode()),
                         (27, "%s: the launcher would be larger than 4194304 bytes\n" % big))
        self.assertEqual(read_bytes(out), old)
        os.unlink(out)
        with self.assertRaises(launchstamp.LaunchstampError) as raised:
            launchstamp.make_launcher(out, SCRIPT, big, icon=icon, file_version="1.2.3.4")
        self.assertEqual(raised.exception.status, 27)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.exe", "icon.ico"])
        launchstamp.make_launcher(out, SCRIPT, big, file_version="1.2.3.4")
        self.assertLessEqual(os.path.getsize(out), 4 << 20)

    def test_no_identity_is_the_tools_launcher(self):
        for build in WINDOWS_BUILDS:
            with self.subTest(build):
                out = self.path(build + ".exe")
                launchstamp.make_launcher(out, SCRIPT, TOOLS[build], icon=None, version_strings={}, file_version=None,
                                          product_version=None)
                self.assertTrue(read_bytes(out) == tool_made(TOOLS[build], SCRIPT, self.path("tool.exe")))
                ran = run_cli(["--from", TOOLS[build], self.path("cli.exe")], input=SCRIPT, capture_output=True)
                self.assertEqual(ran.returncode, 0)
                self.assertTrue(read_bytes(self.path("cli.exe")) == read_bytes(out))



def run_bounded(words, env=None, seconds=120):
    """(status, standard output, standard error) of words run in a process
    group of their own; the whole group ended when it outlives seconds."""
    process = subprocess.Popen(words, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def has_wine():
    return bool(ENV.get("LS_WINE") and os.path.exists(ENV["LS_WINE"]) and ENV.get("LS_WINEPREFIX"))


class IdentityOnWindows(unittest.TestCase):
    """What the system itself reads of a launcher's identity (LS_IDENTITY_PROBE
    under wine); the launcher runs, and still runs, with its icon, version
    information and manifest readable, after a resource editor
    (LS_RESEDIT, UpdateResourceW) changed it. The 32-bit and ARM64 ones run
    in the emulator."""

    ICON = [(16, 16, 32, bmp_image(16, seed=5)), (32, 32, 8, bmp_image(32, 8, seed=6)),
            (48, 48, 32, bmp_image(48, seed=7)), (256, 256, 32, png_image(256))]

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.wine_env = dict(ENV, WINEPREFIX=ENV.get("LS_WINEPREFIX", ""), WINEDEBUG="-all", LS_CHILD_EXIT="7")

    def launcher(self, build, name):
        icon = os.path.join(self.dir, "app.ico")
        with open(icon, "wb") as f:
            f.write(ico_file(self.ICON))
        out = os.path.join(self.dir, name)
        launchstamp.make_launcher(out, "echoError identity %s\nexec %s\n" % (build, windows_path(ENV["LS_WIN_CHILD"])),
                                  TOOLS[build], icon=icon, version_strings=EVERY_NAME, file_version="1.2.3.4",
                                  product_version="65535.0.9.65535")
        return out

    def run_launcher(self, build, path):
        if build == "win64":
            return run_bounded([ENV["LS_WINE"], path, "typed"], self.wine_env)
        env = dict(self.wine_env, LS_EMU_CHILD=ENV["LS_WIN_CHILD"])
        return run_bounded(["/usr/bin/python3", ENV["LS_EMULATOR"], path, "typed"], env)

    def assert_runs(self, build, path):
        status, out, err = self.run_launcher(build, path)
        self.assertEqual(status, 7, err)  # the program's exit code, passed through
        self.assertIn("identity " + build, err)
        self.assertIn("typed", out)

    def test_the_system_reads_it(self):
        if not (has_wine() and ENV.get("LS_IDENTITY_PROBE")):
            self.skipTest("wine and LS_IDENTITY_PROBE")
        path = self.launcher("win64", "Wïdget 😀.exe")
        status, out, err = run_bounded([ENV["LS_WINE"], ENV["LS_IDENTITY_PROBE"], path], self.wine_env)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out.replace("\r\n", "\n").splitlines(), [
            "translation 0409 04b0",
            "FileDescription Gerät für Prüfungen",
            "ProductName 漢字 Widget 😀",
            "signature feef04bd",
            "file version 1.2.3.4",
            "product version 65535.0.9.65535",
            "icons 1",
            "extracted 32x32 16x16",
        ] + ["image %d %dx%d" % (i + 1, width, height) for i, (width, height, _, _) in enumerate(self.ICON)])
        # Without a FileDescription given, the launcher's name less ".exe".
        out_path = os.path.join(self.dir, "Wïdget 😀.exe")
        launchstamp.make_launcher(out_path, SCRIPT, "win64", file_version="0.0.0.1")
        status, out, err = run_bounded([ENV["LS_WINE"], ENV["LS_IDENTITY_PROBE"], out_path], self.wine_env)
        self.assertIn("FileDescription Wïdget 😀\r\n", out)
        self.assertIn("icons 0", out)

    def test_it_runs_and_survives_a_resource_editor(self):
        if not has_pefile():
            self.skipTest("pefile for /usr/bin/python3")
        editing = has_wine() and ENV.get("LS_RESEDIT")
        paths = []
        for build in WINDOWS_BUILDS:
            if build == "win64" and not has_wine():
                continue
            with self.subTest(build):
                path = self.launcher(build, build + ".exe")
                self.assert_runs(build, path)
                if not editing:
                    continue
                edited = os.path.join(self.dir, build + "-edited.exe")
                shutil.copyfile(path, edited)
                status, _, err = run_bounded([ENV["LS_WINE"], ENV["LS_RESEDIT"], edited], self.wine_env)
                self.assertEqual(status, 0, err)
                self.assert_runs(build, edited)
                paths.append((build, path, edited))
        read = pefile_reads([TOOLS[build] for build, _, _ in paths]
                            + [path for _, launcher, edited in paths for path in (launcher, edited)])
        for build, path, edited in paths:
            with self.subTest(build, step="edited"):
                before, after = read[path], read[edited]
                # The editor's 1x1 icon took id 1; all else stands as written.
                self.assertEqual(after["resources"], before["resources"])
                self.assertEqual(after["data"]["24/1"], read[TOOLS[build]]["data"]["24/1"])
                for key in before["data"]:
                    if key != "3/1":
                        self.assertEqual(after["data"][key], before["data"][key], key)
                self.assertEqual(len(base64.b64decode(after["data"]["3/1"])), 48)
                self.assertEqual((after["strings"], after["fixed"]), (before["strings"], before["fixed"]))
class IdentityRefusals(unittest.TestCase):
    """python -m launchstamp refuses a bad identity with the tool's status and
    one line, before it reads a script or writes anything."""

    def refusal(self, words, stdin=b"exec x\n"):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        env = dict(ENV, LC_ALL="C.UTF-8", PYTHONIOENCODING="utf-8")
        # An icon read that waits for a writer would never end: bounded.
        made = subprocess.run([sys.executable, "-m", "launchstamp", "--from", "win64"] + words + ["out.exe"],
                              input=stdin, capture_output=True, cwd=work, env=env, timeout=20)
        self.assertEqual(os.listdir(work), [], made.stderr)
        return made.returncode, made.stderr.decode()

    def test_version_values_over_the_limit(self):
        # A value of more than 65535 UTF-16 units overflows its own length field.
        for value in ("x" * 32622, "x" * 65535, "x" * 70000, "\U0001F600" * 20000):
            self.assertEqual(self.refusal(["--version-string", "Comments=" + value]),
                             (22, "launchstamp: version information over 65535 bytes\n"), len(value))

    def test_icon_that_is_no_regular_file(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        fifo = os.path.join(work, "icon.ico")
        os.mkfifo(fifo)
        self.assertEqual(self.refusal(["--icon", fifo]), (22, "%s: Invalid argument\n" % fifo))
        self.assertEqual(self.refusal(["--icon", work]), (21, "%s: Is a directory\n" % work))

    def test_output_name_that_is_no_utf8(self):
        """Version information takes its FileDescription from the launcher's
        name: a name that is no UTF-8 is refused, in one line naming it and
        the option that helps, nothing written; with a FileDescription given,
        or an icon alone, it is written and verifies."""
        work, other = tempfile.mkdtemp(), tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        self.addCleanup(shutil.rmtree, other)
        icon = os.path.join(other, "icon.ico")
        with open(icon, "wb") as f:
            f.write(ico_file(ICONS["one 16x16"]))
        name = b"caf\xe9.exe"
        refused = "caf?.exe: the launcher's name is not UTF-8: give --version-string FileDescription=TEXT"
        env = dict(ENV, LC_ALL="C.UTF-8", PYTHONIOENCODING="utf-8")
        for words, status in ((["--file-version", "1.2.3.4"], 22), (["--product-version", "0.0.0.1"], 22),
                              (["--version-string", "ProductName=Widget", "--icon", icon], 22),
                              (["--version-string", "FileDescription=Café", "--file-version", "1.2.3.4"], 0),
                              (["--icon", icon], 0)):
            with self.subTest(" ".join(words)):
                made = subprocess.run([sys.executable, "-m", "launchstamp", "--from", TOOLS["win64"]] + words + [name],
                                      input=SCRIPT, capture_output=True, cwd=work, env=env, timeout=20)
                message = made.stderr.decode("utf-8", "replace")
                self.assertEqual(made.returncode, status, message)
                if status:
                    self.assertEqual(message, refused + "\n")
                    self.assertEqual(os.listdir(work), [])
                    continue
                self.assertEqual((message, os.listdir(work.encode())), ("", [name]))
                path = os.path.join(work.encode(), name)
                if "--file-version" in words:
                    self.assertIn("Café".encode("utf-16-le"), read_bytes(path))
                told = run_tool(["--verify", os.fsdecode(path), TOOLS["win64"]], capture_output=True)
                self.assertEqual(told.returncode, 0, told.stdout + told.stderr)
                os.unlink(path)
        path = os.path.join(work.encode(), name)
        with self.assertRaises(launchstamp.LaunchstampError) as raised:
            launchstamp.make_launcher(path, SCRIPT, TOOLS["win64"], file_version="1.2.3.4")
        self.assertEqual(raised.exception.status, 22)
        self.assertIn(refused[len("caf?.exe"):], str(raised.exception))
        self.assertEqual(os.listdir(work), [])
        launchstamp.make_launcher(path, SCRIPT, TOOLS["win64"], version_strings={"FileDescription": "x"},
                                  file_version="1.2.3.4")
        self.assertEqual(os.listdir(work.encode()), [name])


if __name__ == "__main__":
    unittest.main()
