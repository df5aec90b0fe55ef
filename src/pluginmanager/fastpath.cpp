// Guards of the fast paths. What a type is found to hold is noted per name
// and per version tag (the interpreter gives a type a new tag whenever it
// or a base changes), an instance namespace once per version of the dict
// (every change to a dict gives it a new version), so that the check at
// each call is a few comparisons.
#include "fastpath.h"

namespace pm {

namespace {

// The own method object (borrowed), or nullptr once it has gone.
PyObject* own_method(Method m) {
    PyObject* ref = S.own[static_cast<int>(m)];
    return ref != nullptr ? compat::weakref_target(ref) : nullptr;
}

#if PM_GUARDS_BY_DICT_VERSION

// The names of the methods, by Method.
PyObject* State::*const kMethodNames[kMethodCount] = {
#define PM_METHOD_NAME(Enum, name, ...) &State::name,
    PM_METHOD_LIST(PM_METHOD_NAME)
#undef PM_METHOD_NAME
};

PyObject* method_name(Method m) {
    return S.*kMethodNames[static_cast<int>(m)];
}

// Whether `name` resolves on the instance's type to `expected` (the own
// method object; nullptr: to nothing), with the generic attribute lookup.
// The verdict is noted for the type at its tag. Looking a name up may run
// Python code (a str-subclass key of a class namespace compares itself with
// the name), which may change the class, a base, or the class of `self`:
// the verdict is noted only if the type has the same tag afterwards and
// `self` is still its instance; otherwise it holds for this lookup alone.
bool type_resolves(PyObject* self, uint32_t bit, PyObject* name, PyObject* expected) {
    auto& g = S.guard;
    PyTypeObject* type = Py_TYPE(self);
    const bool valid = compat::type_version_valid(type);
    const unsigned int tag = type->tp_version_tag;
    if (valid && type == g.type && tag == g.type_tag && (g.checked & bit)) return g.clear & bit;
    bool clear = false;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        // What the lookup may drop stays alive for the comparison.
        Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
        Ref keep_expected = Ref::borrow(expected);
        clear = _PyType_Lookup(type, name) == expected;
        if (!valid || !compat::type_version_valid(type) || type->tp_version_tag != tag ||
            Py_TYPE(self) != type)
            return clear;
    } else if (!valid) {
        return false;
    }
    if (type != g.type || tag != g.type_tag) {
        g.type = type;
        g.type_tag = tag;
        g.checked = g.clear = 0;
        g.dict_offset = type->tp_dictoffset;
        g.dict = nullptr;
    }
    g.checked |= bit;
    if (clear) g.clear |= bit;
    return clear;
}

bool is_method_name(PyObject* key) {
    for (int i = 0; i < kMethodCount; ++i) {
        PyObject* name = method_name(static_cast<Method>(i));
        if (key == name) return true;
        if (!PyUnicode_CHECK_INTERNED(key) && PyUnicode_Compare(key, name) == 0) return true;
    }
    return false;
}

// Where the instance keeps its namespace: at a fixed offset for the
// guarded type (no work), else as the interpreter finds it.
PyObject** dict_slot(PyObject* self) {
    if (Py_TYPE(self) == S.guard.type && S.guard.dict_offset > 0)
        return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + S.guard.dict_offset);
    return _PyObject_GetDictPtr(self);
}

// The instance's namespace, when it is an exact dict whose keys are exact
// strs none of which names a method; nullptr otherwise (also when the
// instance has no namespace). The values of the attributes __init__ sets
// are noted in the guard. Runs no Python code.
PyObject* unshadowing_dict(PyObject* self) {
    PyObject** slot = dict_slot(self);
    if (slot == nullptr || *slot == nullptr) return nullptr;
    PyObject* dict = *slot;
    if (!PyDict_CheckExact(dict)) return nullptr;
    auto& g = S.guard;
    if (dict == g.dict && compat::dict_version(dict) == g.dict_tag) return dict;
    g.dict = nullptr;
    PyObject* found[kAttrCount] = {};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || is_method_name(key)) return nullptr;
        for (int a = 0; a < kAttrCount; ++a)
            if (key == attr_name(static_cast<Attr>(a))) found[a] = value;
    }
    g.dict = dict;
    g.dict_tag = compat::dict_version(dict);
    for (int a = 0; a < kAttrCount; ++a) g.attrs[a] = found[a];
    return dict;
}

#endif

}  // namespace

bool is_own_bound_method(PyObject* bound, PyObject* self, Method m) {
    return PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == self &&
           PyMethod_GET_FUNCTION(bound) == own_method(m);
}

bool resolves_to_own_checked(PyObject* self, Method m) {
#if PM_GUARDS_BY_DICT_VERSION
    PyObject* own = own_method(m);
    if (own == nullptr || !type_resolves(self, guard_bit(m), method_name(m), own)) return false;
    PyObject** slot = dict_slot(self);
    if (slot == nullptr) return false;  // no namespace to be sure of
    if (*slot == nullptr) return true;  // nothing set on the instance yet
    return unshadowing_dict(self) != nullptr;
#else
    (void)self;
    (void)m;
    return false;
#endif
}

Ref instance_attr_checked(PyObject* self, Attr a) {
    PyObject* name = attr_name(a);
#if PM_GUARDS_BY_DICT_VERSION
    if (type_resolves(self, guard_bit(a), name, nullptr) && unshadowing_dict(self) != nullptr) {
        PyObject* value = S.guard.attrs[static_cast<int>(a)];
        if (value != nullptr) return Ref::borrow(value);
    }
#endif
    return getattr(self, name);
}

}  // namespace pm
