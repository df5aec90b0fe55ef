// Guards of the fast paths. A type is checked once per version tag (the
// interpreter gives a type a new tag whenever it or a base changes), an
// instance namespace once per version of the dict (every change to a dict
// gives it a new version), so that the check at each call is a few
// comparisons.
#include "fastpath.h"

namespace pm {

namespace {

// The own method object (borrowed), or nullptr once it has gone.
PyObject* own_method(Method m) {
    PyObject* ref = S.own[static_cast<int>(m)];
    if (ref == nullptr) return nullptr;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    PyObject* own = PyWeakref_GET_OBJECT(ref);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return own == Py_None ? nullptr : own;
}

#if PY_VERSION_HEX < 0x030B0000

// The names of the methods, by Method.
PyObject* State::*const kMethodNames[kMethodCount] = {
    &State::__init__,           &State::validate_model, &State::validate_submodel,
    &State::validate_platform,  &State::validate_os,    &State::validate_chassis_type,
    &State::validate_arguments, &State::get_plugin,     &State::unregister_plugin,
    &State::register_plugin,    &State::print_tree,     &State::__repr__,
};

PyObject* method_name(Method m) {
    return S.*kMethodNames[static_cast<int>(m)];
}

constexpr unsigned int bit(Method m) {
    return 1u << static_cast<int>(m);
}

bool version_tag_valid(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// Which methods of `type` resolve to the own objects.
unsigned int check_type(PyTypeObject* type) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return 0;
    unsigned int mask = 0;
    for (int i = 0; i < kMethodCount; ++i) {
        Method m = static_cast<Method>(i);
        PyObject* own = own_method(m);
        if (own != nullptr && _PyType_Lookup(type, method_name(m)) == own) mask |= bit(m);
    }
    if (_PyType_Lookup(type, S._plugins) == nullptr &&
        _PyType_Lookup(type, S.supported_os) == nullptr &&
        _PyType_Lookup(type, S.chassis_type_list) == nullptr)
        mask |= kAttrsUnhooked;
    return mask;
}

// The guard bits of the instance's type, re-checked when the type changed.
unsigned int type_mask(PyTypeObject* type) {
    auto& g = S.guard;
    if (type == g.type && type->tp_version_tag == g.type_tag && version_tag_valid(type))
        return g.own_mask;
    unsigned int mask = check_type(type);
    if (!version_tag_valid(type)) return mask;  // nothing to key a cache on
    g.type = type;
    g.type_tag = type->tp_version_tag;
    g.own_mask = mask;
    g.dict_offset = type->tp_dictoffset;
    g.dict = nullptr;
    return mask;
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
// are noted in the guard.
PyObject* unshadowing_dict(PyObject* self) {
    PyObject** slot = dict_slot(self);
    if (slot == nullptr || *slot == nullptr) return nullptr;
    PyObject* dict = *slot;
    if (!PyDict_CheckExact(dict)) return nullptr;
    auto& g = S.guard;
    if (dict == g.dict && dict_version(dict) == g.dict_tag) return dict;
    g.dict = nullptr;
    PyObject* found[3] = {};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || is_method_name(key)) return nullptr;
        if (key == S._plugins)
            found[0] = value;
        else if (key == S.supported_os)
            found[1] = value;
        else if (key == S.chassis_type_list)
            found[2] = value;
    }
    g.dict = dict;
    g.dict_tag = dict_version(dict);
    g.plugins = found[0];
    g.supported_os = found[1];
    g.chassis_type_list = found[2];
    return dict;
}

#endif

}  // namespace

int learn_str_table_lookups() {
#if PY_VERSION_HEX < 0x030B0000
    // An empty dict shares the empty table; a dict made with str keys has
    // the table for strs that has seen no deletion; after a deletion, the
    // one that allows for it. (Instance namespaces that share their keys
    // use the same function as the empty table.)
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return -1;
    S.str_table_lookups[0] = dict_table_lookup(dict.get());
    if (PyDict_SetItem(dict.get(), S.data, Py_None) < 0 ||
        PyDict_SetItem(dict.get(), S.cls, Py_None) < 0)
        return -1;
    S.str_table_lookups[1] = dict_table_lookup(dict.get());
    if (PyDict_DelItem(dict.get(), S.data) < 0) return -1;
    S.str_table_lookups[2] = dict_table_lookup(dict.get());
    // Whatever lookup serves a dict with another key must not be among them.
    Ref other = Ref::steal(PyDict_New());
    if (!other || PyDict_SetItem(other.get(), Py_None, Py_None) < 0) return -1;
    for (const void*& known : S.str_table_lookups)
        if (known == dict_table_lookup(other.get())) known = nullptr;
#endif
    return 0;
}

bool is_own_bound_method(PyObject* bound, PyObject* self, Method m) {
    return PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == self &&
           PyMethod_GET_FUNCTION(bound) == own_method(m);
}

bool resolves_to_own_checked(PyObject* self, Method m) {
#if PY_VERSION_HEX >= 0x030B0000
    // Newer interpreters keep instance attributes in the object itself and
    // may change them without a new version of the namespace dict: the
    // general path there.
    (void)self;
    (void)m;
    return false;
#else
    if (!(type_mask(Py_TYPE(self)) & bit(m))) return false;
    PyObject** slot = dict_slot(self);
    if (slot == nullptr) return false;  // no namespace to be sure of
    if (*slot == nullptr) return true;  // nothing set on the instance yet
    return unshadowing_dict(self) != nullptr;
#endif
}

Ref instance_attr_checked(PyObject* self, PyObject* name) {
#if PY_VERSION_HEX < 0x030B0000
    if ((type_mask(Py_TYPE(self)) & kAttrsUnhooked) && unshadowing_dict(self) != nullptr) {
        PyObject* value = noted_attr(name);
        if (value != nullptr) return Ref::borrow(value);
    }
#endif
    return getattr(self, name);
}

}  // namespace pm
