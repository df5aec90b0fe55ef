// The bounds of the C stack a call runs on, for the call-depth guard.
//
// The thread's own stack is known from the thread library; its bounds hold
// as long as the thread (but for the main thread's, which follow
// RLIMIT_STACK: they are read again when a call finds itself at the
// floor). Code may also run on a stack of its own, such as a fiber's
// (makecontext/swapcontext over mapped memory): such a stack is the mapping
// that holds the stack pointer, from the process's memory map. Its bounds
// are read again at each outermost checked call, since the stack may have
// been unmapped and another mapped in its place since the last one; the
// calls nested inside one use them as read. Where nothing tells the bounds,
// the stack is not checked.
#include "calldepth.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace pm {

[[gnu::tls_model("initial-exec")]] constinit thread_local StackBounds t_stack;
[[gnu::tls_model("initial-exec")]] constinit thread_local int t_calls_on_c_stack = 0;

namespace {

// The thread's own stack, as last read (all zero: not read, or unknown).
[[gnu::tls_model("initial-exec")]] constinit thread_local StackBounds t_own;

// Room below the floor for the frames of a checked call and what it calls
// before the next check, at most a quarter of a small stack.
constexpr size_t kCallMargin = size_t{64} * 1024;

StackBounds checked(uintptr_t low, uintptr_t high, bool lasting) {
    const size_t size = high - low;
    const size_t margin =
        std::min(size / 2, std::min(size / 4, kCallMargin) + compat::kInterpreterCCallRoom);
    return StackBounds{low, high, low + margin, lasting};
}

// Bounds within which no call is refused.
StackBounds unchecked(uintptr_t low, uintptr_t high) {
    return StackBounds{low, high, low == 0 ? 0 : low - 1, false};
}

StackBounds thread_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return StackBounds();
    void* low = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr || size == 0) return StackBounds();
    const auto start = reinterpret_cast<uintptr_t>(low);
    return checked(start, start + size, true);
}

// Reads /proc/self/maps line by line ("<low>-<high> perms ...", addresses
// in hex) for the mapping that holds `address`. A fixed buffer: this runs
// at the floor of a stack too.
class MappingFinder {
public:
    explicit MappingFinder(uintptr_t address) : address_(address) {}

    // True with the mapping's bounds in `low`, `high` once found.
    bool feed(const char* text, size_t size) {
        for (size_t i = 0; i < size; ++i)
            if (take(text[i])) return true;
        return false;
    }
    uintptr_t low = 0;
    uintptr_t high = 0;

private:
    enum class State { Low, High, Rest };
    bool take(char c) {
        if (c == '\n') {
            state_ = State::Low;
            low = high = 0;
            return false;
        }
        if (state_ == State::Rest) return false;
        if (state_ == State::Low && c == '-') {
            state_ = State::High;
            return false;
        }
        const int digit = hex_digit(c);
        if (digit >= 0) {
            uintptr_t& field = state_ == State::Low ? low : high;
            field = field * 16 + static_cast<uintptr_t>(digit);
            return false;
        }
        const bool range_read = state_ == State::High;
        state_ = State::Rest;
        return range_read && low <= address_ && address_ < high;
    }
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    uintptr_t address_;
    State state_ = State::Low;
};

bool mapping_holding(uintptr_t address, StackBounds& found) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    MappingFinder finder(address);
    char buffer[1024];
    bool hit = false;
    while (!hit) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        hit = finder.feed(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (hit) found = checked(finder.low, finder.high, false);
    return hit;
}

// The part of the address space on the side of the thread's own stack
// where `sp` lies (all of it if that stack is unknown).
StackBounds around_own_stack(uintptr_t sp, const StackBounds& own) {
    if (own.high == 0) return unchecked(0, UINTPTR_MAX);
    return sp < own.low ? unchecked(0, own.low) : unchecked(own.high, UINTPTR_MAX);
}

}  // namespace

bool c_stack_has_room_elsewhere(uintptr_t sp) {
    if (t_own.has_room_at(sp)) {  // back on the thread's own stack
        t_stack = t_own;
        return true;
    }
    const int saved_errno = errno;  // the calls below may set it
    if (t_own.high == 0 || t_own.holds(sp)) t_own = thread_stack();
    if (t_own.holds(sp))
        t_stack = t_own;
    else if (!mapping_holding(sp, t_stack))
        t_stack = around_own_stack(sp, t_own);
    errno = saved_errno;
    return t_stack.has_room_at(sp);
}

void raise_c_stack_exhausted() {
    if constexpr (compat::kStackOverflowSaysUsed) {
        const uintptr_t sp = stack_address();
        const uintptr_t used = t_stack.holds(sp) ? t_stack.high - sp : 0;
        PyErr_Format(PyExc_RecursionError, "Stack overflow (used %d kB)",
                     static_cast<int>(used / 1024));
    } else {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    }
}

}  // namespace pm
