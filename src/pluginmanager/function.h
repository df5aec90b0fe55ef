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

// enter_call() without the check of the C stack, for a call that a method
// makes directly (no Python-level call in between) at a bounded depth below
// a call that has checked it.
bool enter_nested_call_checked();
inline bool enter_nested_call() {
#if PY_VERSION_HEX < 0x030B0000
    // Below the limit the interpreter only counts the call: done in place.
    PyThreadState* tstate = PyThreadState_Get();
    if (tstate->recursion_depth < Py_GetRecursionLimit()) {
        ++tstate->recursion_depth;
        return true;
    }
#endif
    return enter_nested_call_checked();
}
inline void leave_nested_call() {
#if PY_VERSION_HEX < 0x030B0000
    --PyThreadState_Get()->recursion_depth;
#else
    leave_call();
#endif
}

// A call counted by `enter` for the lifetime of the guard, left by `leave`.
template <bool (*enter)(), void (*leave)()>
class ScopedCall {
public:
    ScopedCall() : entered_(enter()) {}
    ~ScopedCall() {
        if (entered_) leave();
    }
    ScopedCall(const ScopedCall&) = delete;
    ScopedCall& operator=(const ScopedCall&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};
using CallDepth = ScopedCall<enter_call, leave_call>;
using NestedCallDepth = ScopedCall<enter_nested_call, leave_nested_call>;

}  // namespace pm
