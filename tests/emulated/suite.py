#!/usr/bin/python3
"""The emulated Windows test: checks the kernel32 model once, then runs the
end-to-end case tables against a 32-bit x86 or ARM64 build under the emulator,
with the image moved from its preferred base (every relocation applied), and a
part of them again at the preferred base.

    suite.py --name NAME --tool EXE --e2e E2E_TESTS --child EXE --driver EXE
             [--kernel32-lib LIB --nm NM] [--shard INDEX/COUNT]

With --shard, the moved run is cut into COUNT shards (googletest's own
sharding) and this one runs shard INDEX; shard 0 also checks the model and
runs the preferred-base part, so the shards together run everything once.

Exits 77 (skipped) when Unicorn is not installed, unless CI=true."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# The part run again at the preferred base: a few cases of the interpreter, the
# builder and exec.
PREFERRED_BASE_FILTER = ":".join([
    "Launcher/ScriptCases.RunsAsDesigned/keywords_any_case",
    "Launcher/ScriptCases.RunsAsDesigned/addpath_append",
    "Builder.LongestScriptFillsTheBlock",
    "Launcher/ExecCases.RunsAsDesigned/addpath_seen_by_program",
    "Launcher/ExecCases.RunsAsDesigned/first_start_wins",
    "Options.ShowPrintsTheScript",
])


def fail(message):
    print("emulated: FAILED: " + message, flush=True)
    return 1


def declared_counts(nm, library):
    """{name: argument bytes} from the decorated names of mingw's i386 kernel32
    import library (_CreateFileA@28)."""
    out = subprocess.run([nm, library], capture_output=True, text=True, check=True).stdout
    counts = {}
    for match in re.finditer(r"__imp__(\w+)@(\d+)$", out, re.M):
        counts[match.group(1)] = int(match.group(2))
    return counts


def check_argument_counts(nm, library):
    """Every routine the model declares takes as many arguments as the system's
    declares: a stdcall routine that pops a wrong count breaks the caller's stack.
    The libraries are mingw's, kernel32's as given and the others beside it."""
    import kernel32
    problems = []
    counts = {}
    for (dll, name), (arg_types, _) in sorted(kernel32.ROUTINES.items()):
        path = os.path.join(os.path.dirname(library), "lib%s.a" % dll[:-len(".dll")])
        if path not in counts:
            counts[path] = declared_counts(nm, path)
        if name not in counts[path]:
            problems.append("%s is not in %s" % (name, path))
        elif counts[path][name] != 4 * len(arg_types):
            problems.append("%s takes %d bytes of arguments, the model %d" % (name, counts[path][name],
                                                                              4 * len(arg_types)))
    return problems


def check_model(tool):
    """The model's own guards: a routine it lacks stops the load, naming it; a
    free of what was never allocated, or freed twice, is a fault."""
    import kernel32
    import machine
    import pe
    problems = []
    with open(tool, "rb") as f:
        image = pe.Image(f.read())

    def load():
        model = kernel32.Kernel32("Z:\\tool.exe", "tool.exe", [], "Z:\\", {})
        loaded = machine.Loaded(image, model, True)
        model.attach(loaded)
        return model

    taken = ("kernel32.dll", "GetStdHandle")
    kept = kernel32.ROUTINES.pop(taken)
    try:
        load()
        problems.append("a program importing a routine the model lacks was loaded")
    except machine.Fault as fault:
        if "GetStdHandle" not in str(fault):
            problems.append("the missing import is not named: %s" % fault)
    finally:
        kernel32.ROUTINES[taken] = kept

    model = load()
    block = model.heap.alloc(32, "the process heap")
    for what, action in (("a free of a block never allocated", lambda: model.heap.free(block + 16, "the process heap", "HeapFree")),
                         ("a free of the wrong kind", lambda: model.heap.free(block, "LocalAlloc", "LocalFree"))):
        try:
            action()
            problems.append(what + " went unnoticed")
        except machine.Fault:
            pass
    model.heap.free(block, "the process heap", "HeapFree")
    try:
        model.heap.free(block, "the process heap", "HeapFree")
        problems.append("a double free went unnoticed")
    except machine.Fault:
        pass
    return problems


def run_e2e(args, base, gtest_filter=None, shard=None):
    env = dict(os.environ)
    env.pop("GTEST_SHARD_INDEX", None)
    env.pop("GTEST_TOTAL_SHARDS", None)
    if shard:
        env["GTEST_SHARD_INDEX"], env["GTEST_TOTAL_SHARDS"] = str(shard[0]), str(shard[1])
    env.update({
        "LS_TARGET": args.name,
        "LS_TOOL": args.tool,
        "LS_CHILD": args.child,
        "LS_DRIVER": args.driver,
        "LS_EMU_CHILD": args.child,
        "LS_EMU_DRIVER": args.driver,
        "LS_EMU_BASE": base,
        "LS_EMULATOR": "%s %s" % (sys.executable, os.path.join(HERE, "run.py")),
    })
    command = [args.e2e]
    if gtest_filter:
        command.append("--gtest_filter=" + gtest_filter)
    part = " (shard %d of %d)" % (shard[0] + 1, shard[1]) if shard else ""
    print("emulated: %s, image %s%s: %s" % (args.name, "at its preferred base" if base == "preferred"
                                            else "moved (relocations applied)", part, " ".join(command)), flush=True)
    return subprocess.run(command, env=env).returncode


def main():
    parser = argparse.ArgumentParser()
    for option in ("--name", "--tool", "--e2e", "--child", "--driver"):
        parser.add_argument(option, required=True)
    parser.add_argument("--kernel32-lib")
    parser.add_argument("--nm")
    parser.add_argument("--shard", help="INDEX/COUNT: run one of COUNT parts")
    args = parser.parse_args()
    shard = None
    if args.shard:
        match = re.fullmatch(r"(\d+)/(\d+)", args.shard)
        if not match or not int(match.group(1)) < int(match.group(2)):
            parser.error("--shard takes INDEX/COUNT with INDEX below COUNT: " + args.shard)
        shard = (int(match.group(1)), int(match.group(2)))
    first = shard is None or shard[0] == 0
    try:
        import machine  # noqa: F401 (Unicorn)
    except ImportError as error:
        print("emulated: Unicorn is not installed (%s): python3-unicorn" % error)
        return 1 if os.environ.get("CI") == "true" else 77
    for path in (args.tool, args.child, args.driver):
        if not os.path.isfile(path):
            return fail("not built: " + path)

    if first:
        problems = []
        if args.kernel32_lib and args.nm:
            problems += check_argument_counts(args.nm, args.kernel32_lib)
        problems += check_model(args.tool)
        if problems:
            return fail("the kernel32 model:\n  " + "\n  ".join(problems))
        print("emulated: the model's argument counts and guards checked", flush=True)

    with tempfile.TemporaryDirectory(prefix="ls-emulated-") as tmp:
        os.environ["TMPDIR"] = tmp
        status = run_e2e(args, "moved", shard=shard)
        if first:
            status = run_e2e(args, "preferred", PREFERRED_BASE_FILTER) or status
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
