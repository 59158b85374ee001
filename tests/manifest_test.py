#!/usr/bin/env python3
"""The manifest of every Windows file the project writes, read back with
Debian's PE reader (python3-pefile) and parsed as XML: the templates and the
launchers stamped from them, console and GUI. Each must ask to run as its
caller, be long-path aware, name Windows 7 to 11, and carry the checksum that
its bytes make.

    manifest_test.py NATIVE_TOOL WINDOWS_TOOL...
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

try:
    import pefile
except ImportError:
    print("manifest_test: python3-pefile is not installed (scripts/setup installs it)")
    sys.exit(77)

ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}
failures = []


def check(path):
    def fail(text):
        failures.append(f"{path}: {text}")

    pe = pefile.PE(path)
    if pe.OPTIONAL_HEADER.CheckSum != pe.generate_checksum():
        fail(f"checksum {pe.OPTIONAL_HEADER.CheckSum:#x}, its bytes make {pe.generate_checksum():#x}")
    imports = [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    if imports != ["KERNEL32.dll"]:
        fail(f"imports {imports}")
    found = []
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                found.append((kind.id, name.id, language.data.struct))
    if [(kind, name) for kind, name, _ in found] != [(24, 1)]:
        return fail(f"resources {[(kind, name) for kind, name, _ in found]}, not one manifest (24, 1)")
    entry = found[0][2]
    text = pe.get_data(entry.OffsetToData, entry.Size)
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        return fail(f"manifest is no XML: {error}")
    levels = root.findall(f".//{ASM_V3}requestedExecutionLevel")
    if [(level.get("level"), level.get("uiAccess")) for level in levels] != [("asInvoker", "false")]:
        fail(f"execution levels {[level.attrib for level in levels]}")
    aware = root.findall(f".//{WINDOWS_SETTINGS}longPathAware")
    if [setting.text for setting in aware] != ["true"]:
        fail(f"longPathAware {[setting.text for setting in aware]}")
    systems = {system.get("Id") for system in root.findall(f".//{COMPATIBILITY}supportedOS")}
    if systems != SUPPORTED:
        fail(f"supportedOS {sorted(systems)}")
    if b"activeCodePage" in text:
        fail("the manifest sets a code page")


native, templates = sys.argv[1], sys.argv[2:]
with tempfile.TemporaryDirectory() as folder:
    for number, template in enumerate(templates):
        check(template)
        for options in ([], ["--gui"]):
            launcher = os.path.join(folder, f"launcher{number}{''.join(options)}.exe")
            subprocess.run([native, "--from", template, *options, launcher], check=True,
                           input=b"exec C:/Windows/notepad.exe\n")
            check(launcher)
for failure in failures:
    print(failure)
print(f"manifest_test: {len(templates) * 3} files, {len(failures)} faults")
sys.exit(1 if failures else 0)
