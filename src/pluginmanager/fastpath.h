// Guards of the fast paths: when `self.<method>` is known to find the
// module's own method object, a method calls the body directly (no bound
// method, no keyword packing), with the same recursion accounting. The
// guards are re-checked at every call; anything a caller could change (the
// instance's namespace, its class or a base, the class of the instance, an
// attribute hook) sends the call down the general path from then on. The
// guards are kept on 3.10, whose instance namespace dict shows every change
// by its version; later interpreters take the general path.
#pragma once

#include "function.h"
#include "pyops.h"
#include "state.h"

namespace pm {

// Whether `self.<m>` resolves to the own method object: the type uses the
// generic attribute lookup and finds the own object for the name, and the
// instance's namespace does not shadow any method name.
bool resolves_to_own(PyObject* self, Method m);

// Whether `bound`, the result of looking `self.<m>` up, is the own method
// object bound to self.
bool is_own_bound_method(PyObject* bound, PyObject* self, Method m);

// `self.<name>` where the name is an instance attribute that __init__ sets:
// read from the instance's namespace directly while the guards show that
// nothing on the type could intercept it.
Ref instance_attr(PyObject* self, PyObject* name);

// self.<m>(...): `slots` holds self and the arguments in parameter order,
// for the direct call of `body`; `args`, `nargs` and `kwnames` describe the
// same call as the general path makes it (args[0] is self).
inline Ref call_on_self(Method m, Body body, PyObject* const* slots, PyObject* name,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (resolves_to_own(slots[0], m)) {
        CallDepth depth;
        if (!depth.entered()) return Ref();
        return Ref::steal(body(slots));
    }
    return call_method_kw(name, args, nargs, kwnames);
}

}  // namespace pm
