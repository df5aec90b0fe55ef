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

// The body of a method: args[i] holds parameter i (borrowed, defaults filled
// in). Returns a new reference, or nullptr with the error set.
using Body = PyObject* (*)(PyObject* const* args);

// What a method object is made from: its parameters in order, and its
// body. Its name and docstring are given beside it.
struct MethodShape {
    int nparams;
    const Param* params;
    Body body;
};

int ready_function_type();
// A new method object for `shape` (which lives as long as the process)
// named `name`, with the docstring `doc` (nullptr: none), __qualname__
// "<owner>.<name>" and __module__ `module_name`.
Ref make_function(const MethodShape* shape, const char* doc, PyObject* name, PyObject* owner,
                  PyObject* module_name);

}  // namespace pm
