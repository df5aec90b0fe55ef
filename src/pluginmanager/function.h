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

}  // namespace pm
