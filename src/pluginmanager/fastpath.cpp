// Guards of the fast paths. What a type is found to hold is noted per name
// and per version tag (the interpreter gives a type a new tag whenever it
// or a base changes), an instance namespace until it changes (told by the
// dict's version, or by a dict watcher), so that the check at each call is
// a few comparisons.
#include "fastpath.h"

namespace pm {

#if PM_GUARDS && PM_FREE_THREADED
std::atomic<uint64_t> g_watched_dict_events{0};
#endif

namespace {

// The own method object, or an empty Ref once it has gone.
Ref own_method(Method m) {
    PyObject* ref = g_binding.own[static_cast<int>(m)];
    return Ref::steal(ref != nullptr ? compat::weakref_referent(ref) : nullptr);
}

#if PM_GUARDS

#if PM_GUARDS_BY_WATCHER
// Whether the guards can note anything: where a watcher tells changes, only
// once it has passed its self-test. (Dict versions always tell them.)
bool guards_enabled() {
    return g_interpreter.watcher >= 0;
}

// `name` looked up in the instance's namespace now, as the generic
// attribute lookup looks there, into `value` (borrowed; nullptr: absent):
// false where that cannot be done without running Python code (no
// namespace dict to look in, a dict subclass, keys other than exact strs).
// The namespace is made a dict where the interpreter keeps the attributes
// elsewhere until asked; from then on the dict holds them all, whatever
// stores them.
bool instance_lookup(PyObject* self, PyObject* name, PyObject*& value) {
#if PM_FREE_THREADED
    // Another thread may drop what the namespace lends at any time.
    (void)self;
    (void)name;
    (void)value;
    return false;
#else
    PyObject** slot = compat::materialised_dict_slot(self);
    if (slot == nullptr || *slot == nullptr) return false;
    PyObject* dict = *slot;
    if (!str_lookup_is_pure(dict, name)) return false;
    value = PyDict_GetItemWithError(dict, name);  // an exact str: cannot fail
    return true;
#endif
}
#endif

// Forgets the namespace noted (and stops watching it).
void forget_noted_dict() {
    GuardCache& g = guard_cache();
#if PM_GUARDS_BY_WATCHER && !PM_FREE_THREADED
    // (Without the interpreter lock other threads may have noted it too: it
    // stays watched.)
    if (g.dict != nullptr && PyDict_Unwatch(g_interpreter.watcher, g.dict) < 0) PyErr_Clear();
#endif
    g.dict = nullptr;
}

// Whether `name` resolves on the instance's type to `expected` (the own
// method object; nullptr: to nothing), with the generic attribute lookup.
// The verdict is noted for the type at its tag. Looking a name up may run
// Python code (a str-subclass key of a class namespace compares itself with
// the name), which may change the class, a base, or the class of `self`:
// the verdict is noted only if the type has the same tag afterwards and
// `self` is still its instance; otherwise it holds for this lookup alone.
bool type_resolves(PyObject* self, uint32_t bit, PyObject* name, PyObject* expected) {
    GuardCache& g = guard_cache();
    PyTypeObject* type = Py_TYPE(self);
    const bool valid = compat::type_version_valid(type);
    const unsigned int tag = compat::type_tag(type);
    if (valid && type == g.type && tag == g.type_tag && (g.checked & bit))
        return g.resolves_as_assumed & bit;
    bool resolves = false;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        // What the lookup may drop stays alive for the comparison.
        Ref keep_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
        Ref keep_expected = Ref::borrow(expected);
        resolves = compat::type_lookup_finds(type, name, expected);
        if (!valid || !compat::type_version_valid(type) || compat::type_tag(type) != tag ||
            Py_TYPE(self) != type)
            return resolves;
    } else if (!valid) {
        return false;
    }
    if (type != g.type || tag != g.type_tag) {
        g.type = type;
        g.type_tag = tag;
        g.checked = g.resolves_as_assumed = 0;
        forget_noted_dict();
    }
    g.checked |= bit;
    if (resolves) g.resolves_as_assumed |= bit;
    return resolves;
}

bool is_method_name(PyObject* key) {
    for (int i = 0; i < kMethodCount; ++i) {
        PyObject* name = method_name(static_cast<Method>(i));
        if (key == name) return true;
        if (!PyUnicode_CHECK_INTERNED(key) && PyUnicode_Compare(key, name) == 0) return true;
    }
    return false;
}

// Notes `dict`, found in `slot` of `self`, until it changes; false where
// that cannot be told (the general path then).
bool note_dict(PyObject* self, PyObject** slot, PyObject* dict, uint64_t events) {
    GuardCache& g = guard_cache();
    forget_noted_dict();
    // Instances of a type with items keep their namespace at an offset of
    // their own: nothing to note for the type.
    if (Py_TYPE(self) != g.type || Py_TYPE(self)->tp_itemsize != 0) return false;
#if PM_GUARDS_BY_WATCHER
    if (g_interpreter.watcher < 0) return false;
    int watched;
    // (The watch marks the dict, as its changes do: under its own lock.)
    PM_BEGIN_OBJECT_LOCKED(dict)
    watched = PyDict_Watch(g_interpreter.watcher, dict);
    PM_END_OBJECT_LOCKED
    if (watched < 0) {
        PyErr_Clear();
        return false;
    }
    g.dict_tag = events;
#else
    g.dict_tag = compat::dict_version(dict);
#endif
    g.dict = dict;
    g.dict_offset = reinterpret_cast<char*>(slot) - reinterpret_cast<char*>(self);
    return true;
}

// The instance's namespace, when it is an exact dict whose keys are exact
// strs none of which names a method; nullptr otherwise (also when the
// instance has no namespace). It is noted, with the values of the
// attributes that __init__ sets, where its changes can be told. Runs no
// Python code.
PyObject* unshadowing_dict(PyObject* self) {
    // Asked of the interpreter each time: until the namespace is made a dict,
    // the place noted for the type's instances may hold something else.
    PyObject** slot = compat::materialised_dict_slot(self);
    PyObject* dict = slot != nullptr ? compat::dict_in_slot(slot) : nullptr;
    if (dict == nullptr || !PyDict_CheckExact(dict)) return nullptr;
    GuardCache& g = guard_cache();
    if (is_noted_dict(g, dict)) return dict;
#if PM_FREE_THREADED
    // Held while the namespace is looked at: the events counted before it
    // is, and the namespace itself, so that it cannot go meanwhile.
    const uint64_t events = g_watched_dict_events.load(std::memory_order_acquire);
    Ref keep = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!keep) PyErr_Clear();
    if (keep.get() != dict) return nullptr;
#else
    const uint64_t events = 0;
#endif
    PyObject* found[kAttrCount] = {};
    bool shadowed = false;
    PM_BEGIN_OBJECT_LOCKED(dict)
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || is_method_name(key)) {
            shadowed = true;
            break;
        }
        for (int a = 0; a < kAttrCount; ++a)
            if (key == attr_name(static_cast<Attr>(a))) found[a] = value;
    }
    PM_END_OBJECT_LOCKED
    if (shadowed || !note_dict(self, slot, dict, events)) return nullptr;
    // Without the interpreter lock the values are read at each use.
    if (!PM_FREE_THREADED)
        for (int a = 0; a < kAttrCount; ++a) g.attrs[a] = found[a];
    return dict;
}

#if PM_GUARDS_BY_WATCHER
// The watcher's self-test (watcher_reports_attribute_stores()): the dict it
// watches (not owned) and whether the watcher has reported a change to it.
// Lifetime: written and read only while the module is executed, on the
// thread that executes it, before the class exists; nullptr (no test under
// way) at any other time.
struct WatcherProbe {
    PyObject* dict = nullptr;
    bool changed = false;
};
WatcherProbe g_probe;

// Any event of the noted namespace (a change, a clear, its deallocation)
// ends what was noted of it.
int on_dict_event(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
#if PM_FREE_THREADED
    // Each thread's noted namespace ends with any event of a watched dict.
    g_watched_dict_events.fetch_add(1, std::memory_order_acq_rel);
#else
    GuardCache& g = guard_cache();
    if (dict == g.dict) g.dict = nullptr;
#endif
    if (dict == g_probe.dict) g_probe.changed = true;
    return 0;
}

// The self-test of the watcher: an instance of a class made for the
// purpose gets an attribute, its namespace is made a dict and watched, and
// a store to the existing attribute must be reported and found in the
// dict. 1 passed, 0 failed, -1 error.
int watcher_reports_attribute_stores(int watcher) {
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}",
                                               "probe", &PyBaseObject_Type));
    Ref instance = cls ? call0(cls.get()) : Ref();
    if (!instance || PyObject_SetAttr(instance.get(), S.str_data, Py_False) < 0) return -1;
    PyObject** slot = compat::materialised_dict_slot(instance.get());
    if (slot == nullptr || *slot == nullptr || !PyDict_CheckExact(*slot)) return 0;
    Ref dict = Ref::borrow(*slot);
    if (PyDict_Watch(watcher, dict.get()) < 0) return -1;
    g_probe.dict = dict.get();
    g_probe.changed = false;
    int stored = PyObject_SetAttr(instance.get(), S.str_data, Py_True);
    g_probe.dict = nullptr;
    // A failed store keeps its error: the watch goes with the dict.
    if (stored < 0 || PyDict_Unwatch(watcher, dict.get()) < 0) return -1;
    PyObject* seen = PyDict_GetItemWithError(dict.get(), S.str_data);
    if (seen == nullptr && PyErr_Occurred()) return -1;
    return g_probe.changed && seen == Py_True;
}
#endif

// The instance's own value of the attribute (borrowed), or nullptr: none, or
// none known without running Python code.
PyObject* instance_value(PyObject* self, Attr a, PyObject* name) {
#if PM_GUARDS_BY_WATCHER
    if (!guards_enabled()) {
        // Nothing can be noted of the namespace: it is looked at now.
        PyObject* value = nullptr;
        return instance_lookup(self, name, value) ? value : nullptr;
    }
#else
    (void)name;
#endif
    return unshadowing_dict(self) != nullptr ? guard_cache().attrs[static_cast<int>(a)] : nullptr;
}

#endif

}  // namespace

int start_guards() {
#if PM_GUARDS_BY_WATCHER
    if (g_interpreter.watcher >= 0) return 0;
    int watcher = PyDict_AddWatcher(on_dict_event);
    if (watcher < 0) {
        PyErr_Clear();  // none free: the general path
        return 0;
    }
    int passed = watcher_reports_attribute_stores(watcher);
    if (passed > 0) {
        g_interpreter.watcher = watcher;
        return 0;
    }
    // The self-test's error, if any, outlives the watcher's release.
    CaughtException failure;
    if (PyDict_ClearWatcher(watcher) < 0) return -1;
    if (passed < 0) failure.restore();
    return passed;
#else
    return 0;
#endif
}

bool is_own_bound_method(PyObject* bound, PyObject* self, Method m) {
    return PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == self &&
           PyMethod_GET_FUNCTION(bound) == own_method(m).get();
}

bool resolves_to_own_checked(PyObject* self, Method m) {
#if PM_GUARDS
    Ref own = own_method(m);
    if (!own || !type_resolves(self, guard_bit(m), method_name(m), own.get())) return false;
#if PM_GUARDS_BY_WATCHER
    if (!guards_enabled()) {
        // Nothing can be noted of the namespace: it is looked at now.
        PyObject* shadow = nullptr;
        return instance_lookup(self, method_name(m), shadow) && shadow == nullptr;
    }
#endif
    return unshadowing_dict(self) != nullptr;
#else
    (void)self;
    (void)m;
    return false;
#endif
}

Ref instance_attr_checked(PyObject* self, Attr a) {
    PyObject* name = attr_name(a);
#if PM_GUARDS
    if (type_resolves(self, guard_bit(a), name, nullptr)) {
        PyObject* value = instance_value(self, a, name);
        if (value != nullptr) return Ref::borrow(value);
    }
#endif
    return getattr(self, name);
}

}  // namespace pm
