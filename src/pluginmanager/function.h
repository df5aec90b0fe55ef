// Method objects: C++ functions that behave like Python functions defined
// in a class body (binding, argument handling, __name__/__qualname__/__doc__,
// defaults, introspection).
#pragma once

#include "refs.h"

namespace pm {

// One parameter: its name and its default (none: required; a null text:
// None; otherwise the str given).
struct Param {
    const char* name;
    bool has_default = false;
    const char* default_text = nullptr;
};
constexpr Param required(const char* name) {
    return {name, false, nullptr};
}
constexpr Param defaults_to_none(const char* name) {
    return {name, true, nullptr};
}
constexpr Param defaults_to(const char* name, const char* text) {
    return {name, true, text};
}

constexpr int kMaxParams = 8;

// The body of a method: args[i] holds parameter i (borrowed, defaults filled
// in). Returns a new reference, or nullptr with the error set.
using Body = PyObject* (*)(PyObject* const* args);

// What a method object is made from: its name, docstring (nullptr: none),
// parameters in order, and body.
struct MethodShape {
    const char* name;
    const char* doc;
    int nparams;
    Param params[kMaxParams];
    Body body;
};

int ready_function_type();
// A new method object for `shape`, with __qualname__ "<owner>.<name>" and
// __module__ `module_name`.
Ref make_function(const MethodShape* shape, PyObject* owner, PyObject* module_name);

// Counts one call of a method towards the interpreter's recursion limit, as
// the call of a Python function does; false (with RecursionError set) when
// the limit is reached, or when the running thread's C stack is nearly used
// up. From 3.12 on, where the interpreter counts C calls only against a much
// deeper C limit, the nesting of these calls on the thread is also held to
// sys.getrecursionlimit(). Each successful enter_call() is matched by one
// leave_call().
bool enter_call();
void leave_call();
// The same for a call that an explicit stack stands in for, which takes no C
// stack: from 3.12 on it counts towards sys.getrecursionlimit() only, not
// towards the interpreter's limit of nested C calls.
bool enter_stackless_call();
void leave_stackless_call();

// The accounting of the calls that one method makes directly (no
// Python-level call in between), at a bounded depth below a call that has
// checked the C stack: each counts as enter_call() counts it, without that
// check. On 3.10 the thread state and the limit are read once, when the
// method starts: the thread's state stays its own, and Python code run in
// between can only lower the limit to above the depth it runs at, which is
// deeper than any of these calls (a raised limit sends them the checked way).
class NestedCalls {
public:
    NestedCalls();
    bool enter() {
#if PY_VERSION_HEX < 0x030B0000
        // Below the limit the interpreter only counts the call: done in place.
        if (tstate_->recursion_depth < limit_) {
            ++tstate_->recursion_depth;
            return true;
        }
#endif
        return enter_checked();
    }
    void leave() {
#if PY_VERSION_HEX < 0x030B0000
        --tstate_->recursion_depth;
#else
        leave_call();
#endif
    }

private:
    bool enter_checked();
#if PY_VERSION_HEX < 0x030B0000
    PyThreadState* tstate_;
    int limit_;
#endif
};

// enter_call() for the lifetime of the guard.
class CallDepth {
public:
    CallDepth() : entered_(enter_call()) {}
    ~CallDepth() {
        if (entered_) leave_call();
    }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

// One call of `calls` for the lifetime of the guard.
class NestedCallDepth {
public:
    explicit NestedCallDepth(NestedCalls& calls) : calls_(calls), entered_(calls.enter()) {}
    ~NestedCallDepth() {
        if (entered_) calls_.leave();
    }
    NestedCallDepth(const NestedCallDepth&) = delete;
    NestedCallDepth& operator=(const NestedCallDepth&) = delete;
    bool entered() const { return entered_; }

private:
    NestedCalls& calls_;
    bool entered_;
};

}  // namespace pm
