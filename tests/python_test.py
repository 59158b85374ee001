"""The Python package, installed from its wheel into a fresh virtual environment
(this file runs with that environment's python): launchers of every build made
in Python are byte for byte the tool's, read back, verify, and run.

Environment: LS_NATIVE_TOOL, LS_WIN32_TOOL, LS_WIN64_TOOL, LS_ARM64_TOOL (the
builds), LS_CHILD and LS_WIN_CHILD (the fixtures that print their command line),
LS_WINE and LS_WINEPREFIX, LS_EMULATOR (tests/emulated/run.py).
"""
import os
import shutil
import subprocess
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
        for build in ("win32", "win64", "arm64"):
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
        with self.assertRaises(launchstamp.LaunchstampError):
            launchstamp.verify(os.path.join(self.dir, "plain"))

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
        self.assertIn("(console, signed, script of 12 bytes)", told.stdout)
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


if __name__ == "__main__":
    unittest.main()
