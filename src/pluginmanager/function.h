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
constexpr Param required(const char* name) { return {name, false, nullptr}; }
constexpr Param defaults_to_none(const char* name) { return {name, true, nullptr}; }
constexpr Param defaults_to(const char* name, const char* text) { return {name, true, text}; }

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

// Counts one call towards the interpreter's recursion limit for its
// lifetime, as the call of a Python function does; entered() is false (with
// RecursionError set) when the limit is reached. From 3.12 on, where the
// interpreter counts C calls only against a much deeper C limit, the nesting
// of these calls on the thread is also held to sys.getrecursionlimit().
class CallDepth {
public:
    CallDepth() {
#if PY_VERSION_HEX >= 0x030C0000
        if (t_depth >= Py_GetRecursionLimit()) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while calling a Python object");
            return;
        }
#endif
        if (Py_EnterRecursiveCall(" while calling a Python object")) return;
#if PY_VERSION_HEX >= 0x030C0000
        ++t_depth;
#endif
        entered_ = true;
    }
    ~CallDepth() {
        if (!entered_) return;
#if PY_VERSION_HEX >= 0x030C0000
        --t_depth;
#endif
        Py_LeaveRecursiveCall();
    }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
#if PY_VERSION_HEX >= 0x030C0000
    static thread_local int t_depth;
#endif
};

}  // namespace pm
