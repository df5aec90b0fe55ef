// Guards of the fast paths: when `self.<method>` is known to find the
// module's own method object, a method calls the body directly (no bound
// method, no keyword packing), with the same recursion accounting; when
// `self.<attribute>` is known to come from the instance's namespace, it is
// read from what the guard noted. The guards are re-checked at every call;
// anything a caller could change (the instance's namespace, its class or a
// base, the class of the instance, an attribute hook) sends the call down
// the general path from then on. Where the guards are compiled out (see
// below), every call takes the general path.
#pragma once

#include "calldepth.h"
#include "function.h"
#include "pyops.h"
#include "state.h"

#include <atomic>

// The guarded fast paths are compiled where an instance's namespace dict,
// once it exists, tells every change by its version (3.10, 3.11), or where
// a dict watcher reports every change to it (3.12 on; enabled only after a
// self-test when the module is executed, see fastpath.cpp); both need the
// types' version tags. Without the interpreter lock each thread keeps its
// own guard cache (state.h) and the watcher counts the events of every
// watched dict, so that a thread's noted namespace holds while the count
// is what it was when it was noted.
#define PM_GUARDS_BY_DICT_VERSION (PM_HAS_DICT_VERSIONS && PM_HAS_TYPE_TAGS && !PM_FREE_THREADED)
#define PM_GUARDS_BY_WATCHER (PM_HAS_DICT_WATCHERS && PM_HAS_TYPE_TAGS)
#define PM_GUARDS (PM_GUARDS_BY_DICT_VERSION || PM_GUARDS_BY_WATCHER)

namespace pm {

// A bit per guarded name: each method, then each attribute.
constexpr uint32_t guard_bit(Method m) {
    return 1u << static_cast<int>(m);
}
constexpr uint32_t guard_bit(Attr a) {
    return 1u << (kMethodCount + static_cast<int>(a));
}
static_assert(kMethodCount + kAttrCount <= 32, "a guard bit for every name");

#if PM_GUARDS
#if PM_FREE_THREADED
// Events of the watched dicts so far (see PM_GUARDS_BY_WATCHER).
extern std::atomic<uint64_t> g_watched_dict_events;
#endif

// Whether the namespace found in the instance is the one noted, unchanged
// since.
inline bool is_noted_dict(const GuardCache& g, PyObject* dict) {
#if PM_GUARDS_BY_DICT_VERSION
    return dict == g.dict && compat::dict_version(dict) == g.dict_tag;
#elif PM_FREE_THREADED
    return dict == g.dict && g_watched_dict_events.load(std::memory_order_acquire) == g.dict_tag;
#else
    return dict == g.dict;  // the watcher forgets the dict at its first change
#endif
}

// Whether what the guard noted still holds for `self`: the same type at the
// same version, and the same namespace dict, unchanged since. A few loads
// and comparisons, inlined at every use.
inline bool guard_stands(PyObject* self) {
    const GuardCache& g = guard_cache();
    PyTypeObject* type = Py_TYPE(self);
    if (type != g.type || compat::type_tag(type) != g.type_tag ||
        !compat::type_version_valid(type) || g.dict == nullptr)
        return false;
    return is_noted_dict(g, compat::dict_in_slot(reinterpret_cast<PyObject**>(
                                reinterpret_cast<char*>(self) + g.dict_offset)));
}
#endif

// The verdict the guard noted for `bit` while it stands: 1 resolves as the
// fast paths assume, 0 does not, -1 not known (check it).
inline int noted_verdict(PyObject* self, uint32_t bit) {
#if PM_GUARDS
    if (guard_stands(self) && (guard_cache().checked & bit))
        return (guard_cache().resolves_as_assumed & bit) != 0;
#else
    (void)self;
    (void)bit;
#endif
    return -1;
}

// Whether looking the exact str `key` up in `container` runs no Python code
// (no __eq__, no __hash__, no __missing__), so that a test for the key and a
// read of it can be one lookup and nobody can tell: `container` is an exact
// dict whose key table holds exact strs only.
inline bool str_lookup_is_pure(PyObject* container, PyObject* key) {
    return PyDict_CheckExact(container) && PyUnicode_CheckExact(key) &&
           compat::str_only_table(g_interpreter.str_tables, container);
}

// Whether `self.<m>` resolves to the own method object: the type uses the
// generic attribute lookup and finds the own object for the name, and the
// instance's namespace does not shadow any method name.
bool resolves_to_own_checked(PyObject* self, Method m);
inline bool resolves_to_own(PyObject* self, Method m) {
    int noted = noted_verdict(self, guard_bit(m));
    return noted >= 0 ? noted != 0 : resolves_to_own_checked(self, m);
}

// Starts the guards where they need the interpreter's help (a dict
// watcher), after a self-test that the help is there; 0 or -1.
int start_guards();

// Whether `bound`, the result of looking `self.<m>` up, is the own method
// object bound to self.
bool is_own_bound_method(PyObject* bound, PyObject* self, Method m);

// `self.<a>`: read from the instance's namespace directly while the guards
// show that nothing on the type could intercept it.
Ref instance_attr_checked(PyObject* self, Attr a);
inline Ref instance_attr(PyObject* self, Attr a) {
    if (noted_verdict(self, guard_bit(a)) == 1) {
        PyObject* value = guard_cache().attrs[static_cast<int>(a)];
        if (value != nullptr) return Ref::borrow(value);
    }
    return instance_attr_checked(self, a);
}

}  // namespace pm
