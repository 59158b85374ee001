"""Make, read and verify launchstamp launchers, in pure Python.

A launcher is a copy of a launchstamp program (a template) with a launch script
written into its script block; docs/FORMAT.md in the launchstamp sources says
how. The copies made here are byte for byte those the launchstamp tool makes
from the same template and script, and they are written by the tool's rules.

    import launchstamp
    launchstamp.make_launcher("dist/mytool", "exec /usr/bin/python3\\n")   # native
    launchstamp.make_launcher("dist/mytool.exe", "exec <launcherDir>\\\\python\\\\python.exe\\n", template="win64")
    launchstamp.read_script("dist/mytool.exe")
    if not launchstamp.verify("dist/mytool.exe"):
        ...   # not a launcher of the win64 template with nothing else changed
"""

from ._image import (BLOCK_SIZE, BUILDS, IMAGE_LIMIT, MAX_SCRIPT, PRISTINE, LaunchstampError, build_of, pe_checksum,
                     read_script, read_template, script_bytes, stamp, stamp_text, template_path, version_of)
from ._identity import VERSION_NAMES, identity_resources, stamp_identity
from ._verify import Verification, verify
from ._write import write_output

__version__ = "0.1.0"
__all__ = ["make_launcher", "read_script", "verify", "Verification", "LaunchstampError", "BUILDS", "VERSION_NAMES"]


def make_launcher(path, script, template="native", gui=False, icon=None, version_strings=None, file_version=None,
                  product_version=None):
    """Writes to path a launcher that runs script (text or bytes; a UTF-8
    byte-order mark at its start is dropped): a copy of template (native, the
    default, win32, win64, arm64, or a launchstamp file). gui: a Windows
    launcher without a console window. The output is written as the tool
    writes it: links followed as the kernel follows them, a device or pipe
    written as it stands, a replaced file's mode and owner kept. Returns
    whether the template's signature was left out (the launcher must then be
    signed anew). Raises LaunchstampError, whose status is the tool's exit
    status for the same refusal.

    A Windows launcher's identity (docs/FORMAT.md): icon, the path of an .ico
    file (at most 1 MiB); version_strings, a dict of VERSION_NAMES to texts;
    file_version and product_version, "A.B.C.D" (or four numbers). Without a
    FileDescription the launcher's file name, less ".exe", is its description."""
    resources = identity_resources(icon, version_strings, file_version, product_version, path)
    source = template_path(template)
    data, signed = stamp_identity(read_template(source), script_bytes(script), gui, source, resources)
    write_output(path, data)
    return signed

