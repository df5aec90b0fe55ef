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

// Set in the guard's mask when the instance attributes that __init__ sets
// have no class attribute of the same name to intercept them.
constexpr unsigned int kAttrsUnhooked = 1u << kMethodCount;

#if PY_VERSION_HEX < 0x030B0000
inline uint64_t dict_version(PyObject* dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// The head of a dict's key table, as 3.10 lays it out: the lookup function
// follows the reference count and the size.
struct DictKeysHead {
    Py_ssize_t refcnt;
    Py_ssize_t size;
    const void* lookup;
};
inline const void* dict_table_lookup(PyObject* dict) {
    return reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)
        ->lookup;
}

// Whether the verdict of the last full check still stands for `self`: the
// same type at the same version, and the same namespace dict at the same
// version. A few loads and comparisons, inlined at every use.
inline bool guard_stands(PyObject* self) {
    const auto& g = S.guard;
    PyTypeObject* type = Py_TYPE(self);
    if (type != g.type || type->tp_version_tag != g.type_tag ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || g.dict == nullptr ||
        g.dict_offset <= 0)
        return false;
    PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + g.dict_offset);
    return dict == g.dict && dict_version(dict) == g.dict_tag;
}
#endif

// Whether looking the exact str `key` up in `container` runs no Python code
// (no __eq__, no __hash__, no __missing__), so that a test for the key and a
// read of it can be one lookup and nobody can tell: `container` is an exact
// dict whose key table holds exact strs only. 3.10 marks such a table by its
// lookup function, whose addresses are learnt when the module is executed.
inline bool str_lookup_is_pure(PyObject* container, PyObject* key) {
#if PY_VERSION_HEX < 0x030B0000
    if (!PyDict_CheckExact(container) || !PyUnicode_CheckExact(key)) return false;
    const void* lookup = dict_table_lookup(container);
    for (const void* str_only : S.str_table_lookups)
        if (lookup == str_only && lookup != nullptr) return true;
#else
    (void)container;
    (void)key;
#endif
    return false;
}
// Learns the lookup functions of key tables that hold exact strs only; 0 or -1.
int learn_str_table_lookups();

// Whether `self.<m>` resolves to the own method object: the type uses the
// generic attribute lookup and finds the own object for the name, and the
// instance's namespace does not shadow any method name.
bool resolves_to_own_checked(PyObject* self, Method m);
inline bool resolves_to_own(PyObject* self, Method m) {
#if PY_VERSION_HEX < 0x030B0000
    if (guard_stands(self)) return S.guard.own_mask & (1u << static_cast<int>(m));
#endif
    return resolves_to_own_checked(self, m);
}

// Whether `bound`, the result of looking `self.<m>` up, is the own method
// object bound to self.
bool is_own_bound_method(PyObject* bound, PyObject* self, Method m);

// `self.<name>` where the name is an instance attribute that __init__ sets:
// read from the instance's namespace directly while the guards show that
// nothing on the type could intercept it.
Ref instance_attr_checked(PyObject* self, PyObject* name);
// The value of such an attribute as the guard noted it (nullptr: absent).
inline PyObject* noted_attr(PyObject* name) {
    const auto& g = S.guard;
    return name == S._plugins            ? g.plugins
           : name == S.supported_os      ? g.supported_os
           : name == S.chassis_type_list ? g.chassis_type_list
                                         : nullptr;
}
inline Ref instance_attr(PyObject* self, PyObject* name) {
#if PY_VERSION_HEX < 0x030B0000
    if (guard_stands(self) && (S.guard.own_mask & kAttrsUnhooked)) {
        PyObject* value = noted_attr(name);
        if (value != nullptr) return Ref::borrow(value);
    }
#endif
    return instance_attr_checked(self, name);
}

// self.<m>(...): `slots` holds self and the arguments in parameter order,
// for the direct call of `body`, counted in `calls`; `args`, `nargs` and
// `kwnames` describe the same call as the general path makes it (args[0] is
// self).
inline Ref call_on_self(NestedCalls& calls, Method m, Body body, PyObject* const* slots,
                        PyObject* name, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    if (resolves_to_own(slots[0], m)) {
        NestedCallDepth depth(calls);
        if (!depth.entered()) return Ref();
        return Ref::steal(body(slots));
    }
    return call_method_kw(name, args, nargs, kwnames);
}

}  // namespace pm
