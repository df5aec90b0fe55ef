// Call-depth accounting: every call that the module makes of its own
// methods, or that stands for one, counts towards the interpreter's
// recursion limit as the call of a Python method would, together with the
// Python frames below it.
#pragma once

#include "compat.h"

#include <cstdint>
#include <utility>

namespace pm {

// How a call is counted.
enum class Counted {
    // As the frame of a Python function, and nothing more: a call that an
    // explicit stack stands for (it takes no C stack), or one made directly
    // at a bounded depth below a call that has checked the C stack.
    AsFrame,
    // As the frame of a Python function, made as a nested call on the C
    // stack: the stack it runs on must have room for it.
    AsFrameOnCStack,
};

// A C stack as the check of the stack knows it: the addresses [low, high)
// and the lowest address a nested call may start from. The floor leaves a
// margin below it for the frames of the call itself, what it calls before
// the next check and, where the interpreter bounds its own nested C calls
// by a count rather than by the stack, room for those (compat.h). `lasting`
// bounds (the thread's own stack) hold for every later call on them; others
// only for the calls nested inside the one that read them.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    uintptr_t floor = 0;
    bool lasting = false;

    bool holds(uintptr_t sp) const { return low <= sp && sp < high; }
    bool has_room_at(uintptr_t sp) const { return floor < sp && sp < high; }
};

// The stack that this thread's last checked call ran on (all zero: none
// yet), and how many checked calls are running on this thread. Read in
// place (initial-exec TLS: no call into the dynamic linker).
[[gnu::tls_model("initial-exec")]] extern constinit thread_local StackBounds t_stack;
[[gnu::tls_model("initial-exec")]] extern constinit thread_local int t_calls_on_c_stack;

// The check for a call outside the bounds known for the stack it runs on,
// at their floor, or outermost on bounds that do not last: learns the
// bounds of its stack again (calldepth.cpp).
bool c_stack_has_room_elsewhere(uintptr_t sp);

inline uintptr_t stack_address() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

inline bool c_stack_has_room() {
    const uintptr_t sp = stack_address();
    if (t_stack.has_room_at(sp) && (t_stack.lasting || t_calls_on_c_stack > 0)) [[likely]]
        return true;
    return c_stack_has_room_elsewhere(sp);
}

// RecursionError for a call that the C stack has no room for, worded as
// the interpreter words it where a Python function finds the stack used up.
void raise_c_stack_exhausted();

// One call, counted for the lifetime of the guard; entered() is false (with
// RecursionError set) when the limit is reached or the stack is nearly used
// up. `ts` is the running thread's state, read once by the method that
// makes the calls.
class CallDepth {
public:
    CallDepth(PyThreadState* ts, Counted how)
        : ts_(ts), on_c_stack_(how == Counted::AsFrameOnCStack), entered_(enter()) {}
    explicit CallDepth(Counted how) : CallDepth(compat::thread_state(), how) {}
    // A guard that counts nothing (for a place that may hold a count).
    static CallDepth uncounted() { return CallDepth(); }
    // The count goes with the guard.
    CallDepth(CallDepth&& o) noexcept
        : ts_(o.ts_), on_c_stack_(o.on_c_stack_), entered_(std::exchange(o.entered_, false)) {}
    ~CallDepth() {
        if (!entered_) return;
        if (on_c_stack_) --t_calls_on_c_stack;
        compat::leave_frame(ts_);
    }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
    CallDepth& operator=(CallDepth&&) = delete;
    bool entered() const { return entered_; }

private:
    CallDepth() : ts_(nullptr), on_c_stack_(false), entered_(false) {}
    bool enter() {
        if (!on_c_stack_) return compat::enter_frame(ts_);
        if (!c_stack_has_room()) {
            raise_c_stack_exhausted();
            return false;
        }
        if (!compat::enter_frame(ts_)) return false;
        ++t_calls_on_c_stack;
        return true;
    }

    PyThreadState* ts_;
    bool on_c_stack_;
    bool entered_;
};

}  // namespace pm
