"""The Python package, installed from its wheel into a fresh virtual environment
(this file runs with that environment's python): launchers of every build made
in Python are byte for byte the tool's, read back, verify, and run; the tool's
--verify and the package's agree on one tamper table; the package writes and
refuses as the tool does, as root and as nobody.

Environment: LS_NATIVE_TOOL, LS_WIN32_TOOL, LS_WIN64_TOOL, LS_ARM64_TOOL (the
builds), LS_CHILD and LS_WIN_CHILD (the fixtures that print their command line),
LS_WINE and LS_WINEPREFIX, LS_EMULATOR (tests/emulated/run.py).
"""
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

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
        key, cert = self.path("key.pem"), self.path("cert.pem")
        if not os.path.exists(key):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=launchstamp test"], check=True, capture_output=True)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", source, "-out", target],
                       check=True, capture_output=True)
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


if __name__ == "__main__":
    unittest.main()
