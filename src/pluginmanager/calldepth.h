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
    // As the frame of a Python function and as a nested call on the C
    // stack: the thread's stack must have room for it, and where the
    // interpreter counts C calls apart (3.12 on) it counts there too.
    AsFrameOnCStack,
};

// The lowest stack address a nested call may start from on this thread (0:
// not found yet), with a margin for the frames of the call itself and what
// it calls before the next check. Read in place (initial-exec TLS: no call
// into the dynamic linker).
[[gnu::tls_model("initial-exec")]] extern constinit thread_local uintptr_t t_stack_floor;
uintptr_t find_stack_floor();

inline bool c_stack_has_room() {
    if (t_stack_floor == 0) t_stack_floor = find_stack_floor();
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) > t_stack_floor;
}

// RecursionError for a call that the C stack has no room for.
void raise_c_stack_exhausted();

// One call, counted for the lifetime of the guard; entered() is false (with
// RecursionError set) when the limit is reached or the stack is nearly used
// up. `ts` is the running thread's state, read once by the method that
// makes the calls.
class CallDepth {
public:
    CallDepth(PyThreadState* ts, Counted how) : ts_(ts), how_(how), entered_(enter()) {}
    explicit CallDepth(Counted how) : CallDepth(compat::thread_state(), how) {}
    // A guard that counts nothing (for a place that may hold a count).
    static CallDepth uncounted() { return CallDepth(); }
    // The count goes with the guard.
    CallDepth(CallDepth&& o) noexcept
        : ts_(o.ts_), how_(o.how_), entered_(std::exchange(o.entered_, false)) {}
    ~CallDepth() {
        if (!entered_) return;
        if (how_ == Counted::AsFrameOnCStack) compat::leave_c_call(ts_);
        compat::leave_frame(ts_);
    }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
    CallDepth& operator=(CallDepth&&) = delete;
    bool entered() const { return entered_; }

private:
    CallDepth() : ts_(nullptr), how_(Counted::AsFrame), entered_(false) {}
    bool enter() {
        if (how_ == Counted::AsFrameOnCStack && !c_stack_has_room()) {
            raise_c_stack_exhausted();
            return false;
        }
        if (!compat::enter_frame(ts_)) return false;
        if (how_ == Counted::AsFrameOnCStack && !compat::enter_c_call(ts_)) {
            compat::leave_frame(ts_);
            return false;
        }
        return true;
    }

    PyThreadState* ts_;
    Counted how_;
    bool entered_;
};

}  // namespace pm
