#!/usr/bin/env python3
"""The manifest of every Windows file the project writes, read back with
Debian's PE reader (python3-pefile) and parsed as XML: the templates and the
launchers stamped from them, console and GUI. Each must ask to run as its
caller, be long-path aware, name Windows 7 to 11, and carry the checksum that
its bytes make; the image must be terminal-server aware (and NO_SEH on
win32), with its resources in the last section, which ends the file. With LS_RESEDIT (a Windows program that adds an icon to a
file through UpdateResourceW, as resource editors do), LS_WINE and
LS_WINEPREFIX, each launcher edited so keeps its manifest beside the icon and
still starts: a 64-bit one under wine, the others in the emulator (the words
in LS_EMULATOR, when set).

    manifest_test.py NATIVE_TOOL WINDOWS_TOOL...
"""
import os
import shutil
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


def check(path, edited=False):
    def fail(text):
        failures.append(f"{path}: {text}")

    pe = pefile.PE(path)
    # (The system's resource editor leaves the checksum as it was.)
    if not edited and pe.OPTIONAL_HEADER.CheckSum != pe.generate_checksum():
        fail(f"checksum {pe.OPTIONAL_HEADER.CheckSum:#x}, its bytes make {pe.generate_checksum():#x}")
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    if not flags & 0x8000:
        fail("not terminal-server aware")
    if pe.FILE_HEADER.Machine == 0x14C and not flags & 0x400:
        fail("a 32-bit image without NO_SEH")
    last = pe.sections[-1]
    resource_entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
    if last.Name.rstrip(b"\0") != b".rsrc" or resource_entry.VirtualAddress != last.VirtualAddress:
        fail(f"the resources are not the last section, {last.Name.rstrip(bytes(1))}")
    if last.PointerToRawData + last.SizeOfRawData != len(pe.__data__):
        fail("the last section does not end the file")
    imports = [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    if imports != ["KERNEL32.dll"]:
        fail(f"imports {imports}")
    found = []
    resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in resources.entries if resources else []:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                found.append((kind.id, name.id, language.data.struct))
    kinds = [(kind, name) for kind, name, _ in found]
    if kinds != ([(3, 1), (24, 1)] if edited else [(24, 1)]):
        return fail(f"resources {kinds}, not {'an icon (3, 1) and ' if edited else ''}one manifest (24, 1)")
    entry = found[-1][2]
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


def edit(launcher):
    """A copy of the launcher given an icon by LS_RESEDIT under wine, checked;
    a 64-bit one is run."""
    edited = launcher.replace(".exe", "-edited.exe")
    shutil.copyfile(launcher, edited)
    wine = [os.environ["LS_WINE"], os.environ["LS_RESEDIT"], edited]
    done = subprocess.run(wine, env=WINE_ENVIRONMENT, capture_output=True, timeout=120)
    if done.returncode != 0:
        return failures.append(f"{edited}: the resource editor failed: {done.stderr.decode(errors='replace')}")
    check(edited, edited=True)
    if pefile.PE(edited, fast_load=True).FILE_HEADER.Machine == 0x8664:
        loader = [os.environ["LS_WINE"]]
    elif os.environ.get("LS_EMULATOR"):
        loader = os.environ["LS_EMULATOR"].split()
    else:
        return
    ran = subprocess.run(loader + [edited], env=WINE_ENVIRONMENT, capture_output=True, timeout=120)
    if ran.returncode != 0 or b"edited launcher" not in ran.stderr:
        failures.append(f"{edited}: ended with {ran.returncode}: {ran.stderr.decode(errors='replace')}")


native, templates = sys.argv[1], sys.argv[2:]
editing = all(os.environ.get(name) for name in ("LS_RESEDIT", "LS_WINE", "LS_WINEPREFIX"))
WINE_ENVIRONMENT = dict(os.environ, WINEPREFIX=os.environ.get("LS_WINEPREFIX", ""), WINEDEBUG="-all")
edits = 0
with tempfile.TemporaryDirectory() as folder:
    for number, template in enumerate(templates):
        check(template)
        for options in ([], ["--gui"]):
            launcher = os.path.join(folder, f"launcher{number}{''.join(options)}.exe")
            script = b"exec C:/Windows/notepad.exe\n" if options else b"echoError edited launcher\n"
            subprocess.run([native, "--from", template, *options, launcher], check=True, input=script)
            check(launcher)
            if editing and not options:
                edit(launcher)
                edits += 1
for failure in failures:
    print(failure)
print(f"manifest_test: {len(templates) * 3 + edits} files ({edits} edited), {len(failures)} faults")
sys.exit(1 if failures else 0)
