"""The processor side of the emulator: a PE image loaded into Unicorn, the stubs
its imports lead to, and the calling conventions of i386 (stdcall) and ARM64."""
import struct
import sys
import types


def _import_unicorn_quickly():
    """Debian's binding of Unicorn imports distutils and pkg_resources and uses
    neither; the two cost some 150 ms a run, most of an emulated run. Empty
    stand-ins are given for the import, and taken back when it fails."""
    stand_ins = [name for name in ("distutils", "distutils.sysconfig", "pkg_resources") if name not in sys.modules]
    for name in stand_ins:
        sys.modules[name] = types.ModuleType(name)
    try:
        import unicorn  # noqa: F401
    except Exception:
        for name in stand_ins:
            del sys.modules[name]
            sys.modules.pop("unicorn", None)
            sys.modules.pop("unicorn.unicorn", None)
    else:
        for name in stand_ins:
            del sys.modules[name]


_import_unicorn_quickly()

from unicorn import (UC_ARCH_ARM64, UC_ARCH_X86, UC_HOOK_CODE, UC_HOOK_MEM_FETCH_PROT,
                     UC_HOOK_MEM_FETCH_UNMAPPED, UC_HOOK_MEM_READ_UNMAPPED, UC_HOOK_MEM_WRITE_PROT,
                     UC_HOOK_MEM_WRITE_UNMAPPED, UC_MODE_32, UC_MODE_ARM, UC_PROT_ALL, UC_PROT_EXEC,
                     UC_PROT_READ, UC_PROT_WRITE, Uc, UcError)
from unicorn.arm64_const import (UC_ARM64_REG_LR, UC_ARM64_REG_PC, UC_ARM64_REG_SP, UC_ARM64_REG_X0,
                                 UC_ARM64_REG_X18)
from unicorn.x86_const import UC_X86_REG_EAX, UC_X86_REG_EIP, UC_X86_REG_ESP

import pe

PAGE = 0x1000


def align(value, to=PAGE):
    return (value + to - 1) & ~(to - 1)


class Fault(Exception):
    """The program did what Windows would end it for, or what the model refuses."""

    def __init__(self, message, code=0xC0000005):
        super().__init__(message)
        self.code = code


class Layout:
    """Where things live in the emulated address space."""

    def __init__(self, stack, heap, heap_size, system, stubs, moved_base):
        self.stack, self.heap, self.heap_size = stack, heap, heap_size
        self.system, self.stubs, self.moved_base = system, stubs, moved_base


STACK_SIZE = 0x100000
EXTRA_STUBS = 16  # room for routines found at run time
SYSTEM_SIZE = 0x400000


class Machine:
    word = 4
    stack_args_at = 0

    def __init__(self, uc):
        self.uc = uc

    def read_word(self, address):
        return int.from_bytes(self.uc.mem_read(address, self.word), "little")

    def write_word(self, address, value):
        self.uc.mem_write(address, (value & ((1 << (8 * self.word)) - 1)).to_bytes(self.word, "little"))


class X86(Machine):
    """i386, stdcall: arguments on the stack above the return address, the
    callee removes them; the result in EAX."""
    machine = pe.MACHINE_I386
    word = 4
    layout = Layout(stack=0x00100000, heap=0x20000000, heap_size=0x10000000, system=0x30000000,
                    stubs=0x7FF00000, moved_base=0x5A370000)

    def __init__(self):
        super().__init__(Uc(UC_ARCH_X86, UC_MODE_32))

    def stub(self, arg_count):
        # ret imm16: returns and pops the arguments, as a stdcall routine does.
        return b"\xC2" + struct.pack("<H", 4 * arg_count) if arg_count else b"\xC3"

    def arg(self, index):
        return self.read_word(self.uc.reg_read(UC_X86_REG_ESP) + 4 + 4 * index)

    def set_result(self, value):
        self.uc.reg_write(UC_X86_REG_EAX, value & 0xFFFFFFFF)

    def result(self):
        return self.uc.reg_read(UC_X86_REG_EAX)

    def pc(self):
        return self.uc.reg_read(UC_X86_REG_EIP)

    def prepare_entry(self, stack_top, return_to):
        sp = (stack_top - 64) & ~15
        sp -= 4
        self.write_word(sp, return_to)
        self.uc.reg_write(UC_X86_REG_ESP, sp)

    def save_call(self):
        return self.uc.reg_read(UC_X86_REG_ESP)

    def redirect_call(self, routine, argument, return_to):
        """Calls routine(argument), a stdcall routine, returning to return_to,
        from a stub about to return."""
        sp = self.uc.reg_read(UC_X86_REG_ESP) - 8
        self.write_word(sp, return_to)
        self.write_word(sp + 4, argument)
        self.uc.reg_write(UC_X86_REG_ESP, sp)
        self.uc.reg_write(UC_X86_REG_EIP, routine)

    def restore_call(self, saved, stub):
        self.uc.reg_write(UC_X86_REG_ESP, saved)
        self.uc.reg_write(UC_X86_REG_EIP, stub)


class Arm64(Machine):
    """ARM64: arguments in X0-X7, then on the stack; the result in X0; the
    return address in LR. X18 points to the thread's environment block."""
    machine = pe.MACHINE_ARM64
    word = 8
    layout = Layout(stack=0x300000000, heap=0x200000000, heap_size=0x10000000, system=0x380000000,
                    stubs=0x7FF00000, moved_base=0x7FF712340000)

    def __init__(self):
        super().__init__(Uc(UC_ARCH_ARM64, UC_MODE_ARM))

    def stub(self, arg_count):
        return struct.pack("<I", 0xD65F03C0)  # ret

    def arg(self, index):
        if index < 8:
            return self.uc.reg_read(UC_ARM64_REG_X0 + index)
        return self.read_word(self.uc.reg_read(UC_ARM64_REG_SP) + 8 * (index - 8))

    def set_result(self, value):
        self.uc.reg_write(UC_ARM64_REG_X0, value & 0xFFFFFFFFFFFFFFFF)

    def result(self):
        return self.uc.reg_read(UC_ARM64_REG_X0)

    def pc(self):
        return self.uc.reg_read(UC_ARM64_REG_PC)

    def prepare_entry(self, stack_top, return_to):
        self.uc.reg_write(UC_ARM64_REG_SP, (stack_top - 64) & ~15)
        self.uc.reg_write(UC_ARM64_REG_LR, return_to)

    def save_call(self):
        return (self.uc.reg_read(UC_ARM64_REG_X0), self.uc.reg_read(UC_ARM64_REG_X0 + 1),
                self.uc.reg_read(UC_ARM64_REG_LR))

    def redirect_call(self, routine, argument, return_to):
        self.uc.reg_write(UC_ARM64_REG_X0, argument)
        self.uc.reg_write(UC_ARM64_REG_LR, return_to)
        self.uc.reg_write(UC_ARM64_REG_PC, routine)

    def restore_call(self, saved, stub):
        self.uc.reg_write(UC_ARM64_REG_X0, saved[0])
        self.uc.reg_write(UC_ARM64_REG_X0 + 1, saved[1])
        self.uc.reg_write(UC_ARM64_REG_LR, saved[2])
        self.uc.reg_write(UC_ARM64_REG_PC, stub)


MACHINES = {X86.machine: X86, Arm64.machine: Arm64}


def protection(characteristics):
    prot = 0
    if characteristics & pe.SCN_READ:
        prot |= UC_PROT_READ
    if characteristics & pe.SCN_WRITE:
        prot |= UC_PROT_WRITE
    if characteristics & pe.SCN_EXECUTE:
        prot |= UC_PROT_EXEC | UC_PROT_READ
    return prot


class Loaded:
    """A program in the emulator: the image at a base, its imports bound to
    stubs that call into the model, a stack, and the model's memory."""

    def __init__(self, image, model, moved):
        cls = MACHINES.get(image.machine)
        if cls is None:
            raise pe.PeError("machine 0x%x is not emulated" % image.machine)
        self.image = image
        self.cpu = cls()
        self.model = model
        uc = self.cpu.uc
        layout = cls.layout
        self.base = layout.moved_base if moved else image.image_base
        if moved and image.characteristics & 0x1:
            raise pe.PeError("the image cannot be moved: its relocations are stripped")
        size = align(image.size_of_image)
        uc.mem_map(self.base, size, UC_PROT_ALL)
        uc.mem_write(self.base, image.data[:image.size_of_headers])
        for s in image.sections:
            raw = image.data[s.raw_offset:s.raw_offset + min(s.raw_size, s.virtual_size or s.raw_size)]
            uc.mem_write(self.base + s.rva, raw)
        self.relocate(self.base - image.image_base)
        self.bind_imports()
        # Section permissions as Windows gives them: a write to constants or
        # code, or a jump into data, is a fault here as there.
        if image.section_alignment >= PAGE:
            uc.mem_protect(self.base, align(image.size_of_headers), UC_PROT_READ)
            for s in image.sections:
                span = align(max(s.virtual_size, s.raw_size))
                if span:
                    uc.mem_protect(self.base + s.rva, span, protection(s.characteristics) or UC_PROT_READ)
        uc.mem_map(layout.stack, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        uc.mem_map(layout.heap, layout.heap_size, UC_PROT_READ | UC_PROT_WRITE)
        uc.mem_map(layout.system, SYSTEM_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        self.sentinel = layout.stubs + align(16 * (len(self.stubs) + EXTRA_STUBS + 2)) - 16
        uc.mem_write(self.sentinel, self.cpu.stub(0))
        uc.hook_add(UC_HOOK_CODE, self.on_stub, begin=layout.stubs,
                    end=layout.stubs + 16 * (len(self.stubs) + EXTRA_STUBS) - 1)
        uc.hook_add(UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED | UC_HOOK_MEM_FETCH_UNMAPPED
                    | UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_FETCH_PROT, self.on_fault)
        self.fault = None
        self.pending = None  # a call to make from a stub before it returns

    def relocate(self, delta):
        if delta == 0:
            return
        uc = self.cpu.uc
        for rva, kind in self.image.relocations():
            at = self.base + rva
            if kind == 3:  # HIGHLOW
                value = int.from_bytes(uc.mem_read(at, 4), "little")
                uc.mem_write(at, ((value + delta) & 0xFFFFFFFF).to_bytes(4, "little"))
            elif kind == 10:  # DIR64
                value = int.from_bytes(uc.mem_read(at, 8), "little")
                uc.mem_write(at, ((value + delta) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little"))
            else:
                raise pe.PeError("relocation type %d at rva 0x%x is not handled" % (kind, rva))

    def bind_imports(self):
        uc = self.cpu.uc
        layout = self.cpu.layout
        self.stubs = []
        for dll, name, iat in self.image.imports():
            routine = self.model.routine(dll, name)  # raises for one the model lacks
            self.stubs.append(routine)
        uc.mem_map(layout.stubs, align(16 * (len(self.stubs) + EXTRA_STUBS + 2)), UC_PROT_READ | UC_PROT_EXEC)
        for i, (dll, name, iat) in enumerate(self.image.imports()):
            uc.mem_write(layout.stubs + 16 * i, self.cpu.stub(self.stubs[i].arg_count))
            self.cpu.write_word(self.base + iat, layout.stubs + 16 * i)
        self.imported = len(self.stubs)

    def stub_address(self, routine):
        return self.cpu.layout.stubs + 16 * self.stubs.index(routine)

    def extra_stub(self, routine):
        """A stub for a routine found at run time (GetProcAddress), not imported."""
        for known in self.stubs:
            if (known.dll, known.name) == (routine.dll, routine.name):
                return self.stub_address(known)
        if len(self.stubs) >= self.imported + EXTRA_STUBS:
            raise Fault("more routines found at run time than the emulator has room for")
        self.stubs.append(routine)
        address = self.stub_address(routine)
        self.cpu.uc.mem_write(address, self.cpu.stub(routine.arg_count))
        return address

    def on_stub(self, uc, address, size, user_data):
        index, offset = divmod(address - self.cpu.layout.stubs, 16)
        if offset or index >= len(self.stubs):
            return
        routine = self.stubs[index]
        try:
            self.model.call(routine, self.cpu)
        except Fault as fault:
            self.fault = fault
            uc.emu_stop()
        except Exception as error:  # a fault of the model itself: name the routine
            self.fault = Fault("the model's %s failed: %r" % (routine.name, error), code=0xC0000001)
            uc.emu_stop()

    def on_fault(self, uc, access, address, size, value, user_data):
        self.fault = Fault("access violation: %s of %d bytes at 0x%x (pc 0x%x)" % (
            {19: "read", 20: "write", 21: "fetch", 22: "write", 23: "read", 24: "fetch"}.get(access, "access"),
            size, address, self.cpu.pc()))
        return False

    def run(self, timeout_seconds, instruction_budget):
        """Runs the program from its entry; returns the exit code."""
        cpu = self.cpu
        cpu.prepare_entry(cpu.layout.stack + STACK_SIZE, self.sentinel)
        if isinstance(cpu, Arm64):
            cpu.uc.reg_write(UC_ARM64_REG_X18, cpu.layout.system)  # the TEB's place
        try:
            cpu.uc.emu_start(self.base + self.image.entry_rva, self.sentinel,
                             timeout=int(timeout_seconds * 1e6), count=instruction_budget)
        except UcError as error:
            if self.fault is None:
                self.fault = Fault("%s at pc 0x%x" % (error, cpu.pc()))
        if self.fault is not None:
            raise self.fault
        if self.model.exit_code is None:
            if cpu.pc() == self.sentinel:
                raise Fault("the entry returned instead of calling ExitProcess")
            raise Fault("the program did not end within %d s and %d instructions (pc 0x%x)" % (
                timeout_seconds, instruction_budget, cpu.pc()), code=0x102)
        return self.model.exit_code
