"""Running a function on a stack of its own: a fiber made with the C
library's getcontext/makecontext/swapcontext through ctypes, on the calling
thread, over a stack mapped for it (x86-64 Linux with glibc).

run_on_fiber(fn, size, stack=None) switches to a stack of `size` bytes (the
one given, or one mapped for the call wherever the kernel puts it), calls
`fn()` there and switches back: the result is fn's return value, and an
exception that fn raises is raised again here. A stack has an inaccessible
page below it, as fiber libraries map them."""
import ctypes
import mmap
import platform
import sys

SUPPORTED = sys.platform == "linux" and platform.machine() == "x86_64"

# Where glibc's ucontext_t on x86-64 keeps the fields that makecontext reads:
# uc_link (the context resumed when the function returns) and uc_stack's
# ss_sp and ss_size. The whole struct is under 1 KiB; the buffer has room.
_UC_LINK, _SS_SP, _SS_SIZE = 8, 16, 32
_UCONTEXT_SIZE = 4096

_MAP_FIXED_NOREPLACE = 0x100000
_MAP_FAILED = ctypes.c_void_p(-1).value
_PROT_NONE = 0

if SUPPORTED:
    _libc = ctypes.CDLL(None, use_errno=True)
    _libc.mmap.restype = ctypes.c_void_p
    _libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                           ctypes.c_int, ctypes.c_long]
    _libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    _libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]


def map_stack(size, at=None):
    """A stack of `size` bytes of fresh memory above a guard page (the guard
    page at exactly `at` if given; None if that place is taken); the
    address of the stack's lowest byte."""
    page = mmap.PAGESIZE
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS
    if at is not None:
        flags |= _MAP_FIXED_NOREPLACE
    address = _libc.mmap(at, size + page, mmap.PROT_READ | mmap.PROT_WRITE, flags, -1, 0)
    if address in (None, _MAP_FAILED) or (at is not None and address != at):
        if at is None:
            raise OSError(ctypes.get_errno(), "mmap of a fiber stack failed")
        if address not in (None, _MAP_FAILED):
            _libc.munmap(address, size + page)
        return None
    if _libc.mprotect(ctypes.c_void_p(address), page, _PROT_NONE) != 0:
        raise OSError(ctypes.get_errno(), "mprotect of a guard page failed")
    return address + page


def unmap_stack(stack, size):
    _libc.munmap(stack - mmap.PAGESIZE, size + mmap.PAGESIZE)


def _mapped_ranges():
    with open("/proc/self/maps") as maps:
        for line in maps:
            low, high = line.split()[0].split("-")
            yield int(low, 16), int(high, 16)


def map_stack_above(address, size):
    """A stack of `size` bytes (see map_stack) at the first free place above
    `address`, a page apart from any other mapping."""
    page = mmap.PAGESIZE
    need = size + 2 * page
    start = (address // page + 1) * page
    for low, high in sorted(_mapped_ranges()):
        if high + page <= start:
            continue
        if low >= start + need:
            break
        start = high + page
    stack = map_stack(size, at=start)
    if stack is None:
        raise OSError("no room for a fiber stack above %#x" % address)
    return stack


def thread_stack_top():
    """The upper end of the mapping that holds the calling thread's stack."""
    sp = _stack_pointer()
    for low, high in _mapped_ranges():
        if low <= sp < high:
            return high
    raise OSError("the calling thread's stack is not mapped")


def _stack_pointer():
    # getcontext saves the stack pointer of the moment, on the caller's
    # stack, in uc_mcontext.gregs[REG_RSP] (offset 160).
    context = ctypes.create_string_buffer(_UCONTEXT_SIZE)
    _libc.getcontext(context)
    return ctypes.c_uint64.from_buffer(context, 160).value


def run_on_fiber(fn, size=4 << 20, stack=None):
    """fn() run on a fiber stack of `size` bytes (mapped for the call, or
    the mapping `stack` given); its result, or its exception raised again."""
    own = stack is None
    if own:
        stack = map_stack(size)
    caller = ctypes.create_string_buffer(_UCONTEXT_SIZE)
    fiber = ctypes.create_string_buffer(_UCONTEXT_SIZE)
    outcome = {}

    @ctypes.CFUNCTYPE(None)
    def entry():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # raised again on the caller's stack
            outcome["error"] = exc

    try:
        if _libc.getcontext(fiber) != 0:
            raise OSError(ctypes.get_errno(), "getcontext failed")
        ctypes.c_void_p.from_buffer(fiber, _UC_LINK).value = ctypes.addressof(caller)
        ctypes.c_void_p.from_buffer(fiber, _SS_SP).value = stack
        ctypes.c_size_t.from_buffer(fiber, _SS_SIZE).value = size
        _libc.makecontext(fiber, entry, 0)
        if _libc.swapcontext(caller, fiber) != 0:
            raise OSError(ctypes.get_errno(), "swapcontext failed")
    finally:
        if own:
            unmap_stack(stack, size)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
