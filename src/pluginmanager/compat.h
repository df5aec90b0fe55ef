// The one home of interpreter specifics: the version predicates, what each
// interpreter offers, and every read or write of interpreter internals.
// Nothing outside this header tests PY_VERSION_HEX or reaches into an
// interpreter struct (tests/test_house_rules.py checks that); the rest of
// the module asks the questions below. Which fast paths use what is offered
// here is decided in fastpath.h.
//
// Adding a CPython version: read its changes to what this header mirrors
// (each mirrored piece names its source), adjust, and raise
// PM_NEWEST_VERIFIED_MINOR. A version newer than that builds on public API
// alone (PM_INTERNALS is 0): no internal is read, no fast path is compiled.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// ---- version predicates ----------------------------------------------------

#define PM_PY_AT_LEAST_3_11 (PY_VERSION_HEX >= 0x030B0000)
#define PM_PY_AT_LEAST_3_12 (PY_VERSION_HEX >= 0x030C0000)
#define PM_PY_AT_LEAST_3_13 (PY_VERSION_HEX >= 0x030D0000)
#define PM_PY_AT_LEAST_3_14 (PY_VERSION_HEX >= 0x030E0000)

// A free-threaded build.
#ifdef Py_GIL_DISABLED
#define PM_FREE_THREADED 1
#else
#define PM_FREE_THREADED 0
#endif

// The newest minor version of CPython 3 whose internals this header has
// been checked against, and the newest whose free-threaded build has been
// (its objects, dicts and key tables are laid out differently, and only
// the free-threaded builds that the tests run on count as checked).
#define PM_NEWEST_VERIFIED_MINOR 15
#define PM_NEWEST_VERIFIED_FREE_THREADED_MINOR 13
#if PM_FREE_THREADED
#define PM_NEWEST_VERIFIED_MINOR_OF_BUILD PM_NEWEST_VERIFIED_FREE_THREADED_MINOR
#else
#define PM_NEWEST_VERIFIED_MINOR_OF_BUILD PM_NEWEST_VERIFIED_MINOR
#endif

// Whether this build reads interpreter internals: on every verified version
// of its kind of build, unless the build asks for public API alone
// (PM_PUBLIC_API_ONLY, the build that stands in for an unknown version in
// the tests).
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION <= PM_NEWEST_VERIFIED_MINOR_OF_BUILD && \
    !defined(PM_PUBLIC_API_ONLY)
#define PM_INTERNALS 1
#else
#define PM_INTERNALS 0
#endif

// ---- what the interpreter offers --------------------------------------------

// Every change to a dict gives it a new version (3.10, 3.11; deprecated
// from 3.12 on).
#define PM_HAS_DICT_VERSIONS (PM_INTERNALS && !PM_PY_AT_LEAST_3_12)
// Dict watchers report every change to a watched dict (public API, 3.12 on).
#define PM_HAS_DICT_WATCHERS PM_PY_AT_LEAST_3_12
// Types carry a version tag that changes with them, and the MRO lookup that
// the generic attribute lookup uses can be asked directly.
#define PM_HAS_TYPE_TAGS PM_INTERNALS
// The kind of a dict's key table tells whether it holds exact strs only.
#define PM_HAS_KEY_TABLE_KINDS PM_INTERNALS
// A module can declare that it runs without the interpreter lock (3.13 on).
#define PM_HAS_MOD_GIL_SLOT PM_PY_AT_LEAST_3_13
// A dict lookup that gives a strong reference (PyDict_GetItemRef, 3.13 on,
// gh-106004): where other threads run at once, a borrowed one may be gone
// before it is taken.
#define PM_HAS_DICT_GET_ITEM_REF PM_PY_AT_LEAST_3_13

// A block run while this thread holds the object's own lock, where no
// interpreter lock keeps other threads out (the free-threaded build; the
// interpreter takes the lock back if the thread waits inside). Nothing in
// the block may leave it but its end.
#if PM_FREE_THREADED
#define PM_BEGIN_OBJECT_LOCKED(op) Py_BEGIN_CRITICAL_SECTION(op);
#define PM_END_OBJECT_LOCKED Py_END_CRITICAL_SECTION()
#else
#define PM_BEGIN_OBJECT_LOCKED(op) \
    {                              \
        (void)(op);
#define PM_END_OBJECT_LOCKED }
#endif

namespace pm::compat {

// ---- behaviour that differs between versions --------------------------------

// A from-import statement that finds no such name also sets the error's
// name_from to the missing name.
constexpr bool kImportErrorNamesMissingName = PM_PY_AT_LEAST_3_12;
// An error raised while reading a module's __spec__._initializing for that
// message propagates (older interpreters clear any error there).
constexpr bool kInitializingReadErrorsPropagate = PM_PY_AT_LEAST_3_13;

// The CPython version this build is for (major, minor).
constexpr int kBuiltForMajor = PY_MAJOR_VERSION;
constexpr int kBuiltForMinor = PY_MINOR_VERSION;

// Whether this build reads interpreter internals (see PM_INTERNALS).
constexpr bool kReadsInternals = PM_INTERNALS;
constexpr int kNewestVerifiedMinor = PM_NEWEST_VERIFIED_MINOR_OF_BUILD;
constexpr bool kFreeThreaded = PM_FREE_THREADED;

// ---- suggestions -------------------------------------------------------------

// The name among `names` that a call's "unexpected keyword argument" error
// offers for `keyword` ("... Did you mean 'os'?"), as a new reference, or
// nullptr: none offered (3.13 on, where the interpreter's edit cost can be
// had; never before, nor on public API alone), possibly with an error set,
// which the TypeError replaces.
PyObject* suggested_name(PyObject* const* names, int count, PyObject* keyword);

// ---- types -------------------------------------------------------------------

#if PM_HAS_TYPE_TAGS
// Whether the type's version tag identifies its current state: the
// interpreter gives a type a new tag whenever it or a base changes
// (Objects/typeobject.c). Up to 3.11 a type could lose its
// Py_TPFLAGS_VALID_VERSION_TAG and keep a stale tag; from 3.12 on the flag
// is the interpreter's own and a tag of 0 alone says "none" (gh-99293,
// GH-101736).
inline bool type_version_valid(PyTypeObject* type) {
#if PM_PY_AT_LEAST_3_12
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// The type's version tag (PyTypeObject.tp_version_tag, Include/cpython/object.h;
// without the interpreter lock another thread may give the type a new one
// at any time; the free-threaded build writes it atomically).
inline unsigned int type_tag(PyTypeObject* type) {
    return __atomic_load_n(&type->tp_version_tag, __ATOMIC_RELAXED);
}

// Whether the generic attribute lookup finds `expected` (a live object, or
// nullptr: nothing) for `name` along the type's MRO. _PyType_Lookup
// (Objects/typeobject.c), private on every version; comparing keys with the
// name may run Python code (a str-subclass key's __eq__). Without the
// interpreter lock what it lends may be dropped by another thread at once:
// _PyType_LookupRef (3.13 on) gives a reference, held for the comparison.
inline bool type_lookup_finds(PyTypeObject* type, PyObject* name, PyObject* expected) {
#if PM_FREE_THREADED
    PyObject* found = _PyType_LookupRef(type, name);
    const bool same = found == expected;
    Py_XDECREF(found);
    return same;
#else
    return _PyType_Lookup(type, name) == expected;
#endif
}
#endif

// ---- weak references ------------------------------------------------------

// The referent of a weak reference as a new reference, or nullptr (no error
// set) once it has gone.
inline PyObject* weakref_referent(PyObject* ref) {
#if PM_PY_AT_LEAST_3_13
    // PyWeakref_GET_OBJECT is deprecated in 3.13 and gone in 3.15, beside
    // PyWeakref_GetRef, which gives a strong reference (gh-105927).
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref, &target) < 0) PyErr_Clear();  // always a weak reference
    return target;
#else
    PyObject* target = PyWeakref_GET_OBJECT(ref);
    return target == Py_None ? nullptr : Py_NewRef(target);
#endif
}

// ---- the exception being handled --------------------------------------------

// Makes `exc` the exception being handled (as inside an except block) and
// gives back what the slot held, to be put back by restore_handled().
struct HandledSlot {
#if !PM_PY_AT_LEAST_3_11
    PyObject* type = nullptr;
    PyObject* traceback = nullptr;
#endif
    PyObject* value = nullptr;
};
inline HandledSlot swap_handled(PyObject* exc) {
    HandledSlot saved;
#if PM_PY_AT_LEAST_3_11
#if PM_INTERNALS
    // What the current item of the thread's exception stack holds, as an
    // except block saves it (PyErr_GetHandledException() would look further
    // down the stack): PyThreadState.exc_info, Include/cpython/pystate.h,
    // whose items hold the exception alone from 3.11 on (bpo-45711,
    // GH-30122).
    saved.value = Py_XNewRef(PyThreadState_Get()->exc_info->exc_value);
#else
    // What is found with the current item emptied came from further down:
    // the current item held only what differs from it.
    saved.value = PyErr_GetHandledException();
    PyErr_SetHandledException(nullptr);
    PyObject* below = PyErr_GetHandledException();
    if (below == saved.value) Py_CLEAR(saved.value);
    Py_XDECREF(below);
#endif
    PyErr_SetHandledException(exc);
#elif PM_INTERNALS
    // 3.10 has no API for it: the thread state's exc_info item
    // (Include/cpython/pystate.h, _PyErr_StackItem) is written directly.
    _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
    saved.type = item->exc_type;
    saved.value = item->exc_value;
    saved.traceback = item->exc_traceback;
    item->exc_type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    item->exc_value = Py_NewRef(exc);
    item->exc_traceback = PyException_GetTraceback(exc);
#else
    PyErr_GetExcInfo(&saved.type, &saved.value, &saved.traceback);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                     PyException_GetTraceback(exc));
#endif
    return saved;
}
inline void restore_handled(HandledSlot saved) {
#if PM_PY_AT_LEAST_3_11
    PyErr_SetHandledException(saved.value);
    Py_XDECREF(saved.value);
#elif PM_INTERNALS
    _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
    Py_XSETREF(item->exc_type, saved.type);
    Py_XSETREF(item->exc_value, saved.value);
    Py_XSETREF(item->exc_traceback, saved.traceback);
#else
    PyErr_SetExcInfo(saved.type, saved.value, saved.traceback);
#endif
}

// ---- recursion accounting --------------------------------------------------
//
// A call counted "as a Python frame" is counted where the interpreter counts
// the frames of Python functions, so that it shares the recursion limit with
// the Python frames below it: 3.10's recursion_depth, 3.11's
// recursion_remaining (both shared with C calls), and from 3.12 on
// py_recursion_remaining. The counters are fields of PyThreadState
// (Include/cpython/pystate.h). The common case is counted in place; at the
// limit the check mirrors the interpreter's, so that its headroom for
// handling the error applies.
//
// The limit is read at each call: another thread may lower it at any time.
// From 3.11 on the interpreter writes a lowered limit into every thread's
// remaining count, so reading that count is reading the limit; 3.10 keeps
// the limit apart and it is read through Py_GetRecursionLimit().
//
// The changes that made them differ: 3.11 counts down what remains
// (recursion_remaining) instead of up; 3.12 counts the frames of Python
// functions apart from C calls (py_recursion_remaining,
// c_recursion_remaining: gh-91079, GH-96510).

inline PyThreadState* thread_state() {
    return PyThreadState_Get();
}

// The check at the limit, where the interpreter raises RecursionError
// unless it is already handling one.
bool enter_frame_at_limit(PyThreadState* ts);

#if !PM_INTERNALS
// Public API alone: the thread's Python frames cannot be read, so the
// module's own calls are counted apart, on this thread, against the limit.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local int t_own_depth;
#endif

inline bool enter_frame(PyThreadState* ts) {
#if !PM_INTERNALS
    (void)ts;
    if (t_own_depth < Py_GetRecursionLimit()) {
        ++t_own_depth;
        return true;
    }
    return enter_frame_at_limit(ts);
#elif PM_PY_AT_LEAST_3_12
    if (ts->py_recursion_remaining > 0) {
        --ts->py_recursion_remaining;
        return true;
    }
#elif PM_PY_AT_LEAST_3_11
    if (ts->recursion_remaining > 0) {
        --ts->recursion_remaining;
        return true;
    }
#else
    if (ts->recursion_depth < Py_GetRecursionLimit()) {
        ++ts->recursion_depth;
        return true;
    }
#endif
    return enter_frame_at_limit(ts);
}

inline void leave_frame(PyThreadState* ts) {
#if !PM_INTERNALS
    (void)ts;
    --t_own_depth;
#elif PM_PY_AT_LEAST_3_12
    ++ts->py_recursion_remaining;
#elif PM_PY_AT_LEAST_3_11
    ++ts->recursion_remaining;
#else
    --ts->recursion_depth;
#endif
}

// ---- the C stack ------------------------------------------------------------
//
// The module checks the stack its nested calls run on itself (calldepth.h);
// what it must leave below its deepest frame, and what it says when the
// stack is used up, depend on how the interpreter guards its own C calls:
// - 3.10, 3.11: by the count the frames of Python functions share with C
//   calls (recursion_depth, recursion_remaining), which the module's calls
//   count on as well;
// - 3.12, 3.13: by a count of C calls of their own, c_recursion_remaining
//   (Include/cpython/pystate.h), whose limit (C_RECURSION_LIMIT in 3.12,
//   Py_C_RECURSION_LIMIT in 3.13) does not follow sys.setrecursionlimit:
//   the frames of Python functions do not count there, and neither do the
//   module's calls, which stand for them; so the module leaves room on the
//   stack for the whole count below its deepest frame (the count came with
//   gh-91079, GH-96510; its limit was raised by GH-107535 and, for 3.12's
//   release builds, gh-112215). A count stands for
//   up to about 210 bytes of the stack in the interpreter's own recursions
//   (repr of nested lists and dicts, a __repr__ written in Python that
//   calls repr) on x86-64; the room is reckoned at 256;
// - 3.14 on: by the stack pointer, against limits the interpreter computes
//   once per thread for the thread's own stack (Python/ceval.c,
//   _Py_InitializeRecursionLimits; the count of C calls is gone there:
//   gh-91079, GH-130007, and from the thread library, gh-130396,
//   GH-130398): below the module's floor it checks itself.
#if PM_PY_AT_LEAST_3_14
constexpr size_t kInterpreterCCallRoom = 0;
#elif PM_PY_AT_LEAST_3_13
constexpr size_t kInterpreterCCallRoom = size_t{Py_C_RECURSION_LIMIT} * 256;
#elif PM_PY_AT_LEAST_3_12
constexpr size_t kInterpreterCCallRoom = size_t{C_RECURSION_LIMIT} * 256;
#else
constexpr size_t kInterpreterCCallRoom = 0;
#endif

// Where a Python function called from C finds the stack used up, 3.14 on
// say "Stack overflow (used N kB)" (Python/ceval.c, _Py_CheckRecursiveCall,
// since the limits became addresses: GH-130007),
// and earlier versions, whose count stands for the stack,
// "maximum recursion depth exceeded".
constexpr bool kStackOverflowSaysUsed = PM_PY_AT_LEAST_3_14;

// ---- instance namespaces -----------------------------------------------------

// Where the instance keeps its namespace dict, made now if the interpreter
// keeps the attributes elsewhere until asked (3.11 on: the object's own
// values, which stores can change without a dict to show it); nullptr when
// the instance can have none. From then on every change to the namespace
// goes through the dict.
#if PM_HAS_TYPE_TAGS
inline PyObject** materialised_dict_slot(PyObject* self) {
    return _PyObject_GetDictPtr(self);
}
// What the slot holds; without the interpreter lock another thread may put
// a new namespace there at any time.
inline PyObject* dict_in_slot(PyObject** slot) {
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
#endif

// ---- dicts -----------------------------------------------------------------

#if PM_HAS_DICT_VERSIONS
// The dict's version: every change to the dict gives it a new one
// (PyDictObject.ma_version_tag, Include/cpython/dictobject.h, PEP 509;
// deprecated from 3.12 on by PEP 699, gh-101152, GH-101193).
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
#endif

// How key tables that hold exact strs only are told apart, learnt when the
// module is executed (learn_str_only_tables()); a layout that does not
// answer as expected leaves `known` false, and the check always says no.
struct StrOnlyTables {
    bool known = false;
#if PM_PY_AT_LEAST_3_11
    // The kind of a table that may hold any key: every other kind holds
    // exact strs only.
    uint8_t general_kind = 0;
#else
    // 3.10: the lookup functions of the tables that hold exact strs only.
    const void* lookups[3] = {};
#endif
};

#if PM_PY_AT_LEAST_3_11
// The head of a dict's key table, from Include/internal/pycore_dict.h
// (struct _dictkeysobject, 3.11 to 3.15): dk_kind tells a table of any keys
// (DICT_KEYS_GENERAL) from one of exact strs only (DICT_KEYS_UNICODE,
// DICT_KEYS_SPLIT). It took the place of 3.10's dk_lookup when the table
// got its version (bpo-44206, GH-26333); dk_log2_index_bytes came before it
// in the same release (GH-31439), and the free-threaded build adds its
// lock, dk_mutex, after it (gh-112075, GH-114741). Without the interpreter
// lock another thread may put a new table in place at any time; the one
// read here stays readable while this thread runs (the interpreter frees
// replaced tables only once every thread has been quiet), and the lookup
// that follows takes whichever is current.
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
};
inline uint8_t table_kind(PyObject* dict) {
    PyDictKeysObject* keys =
        __atomic_load_n(&reinterpret_cast<PyDictObject*>(dict)->ma_keys, __ATOMIC_ACQUIRE);
    return reinterpret_cast<const DictKeysHead*>(keys)->dk_kind;
}
#else
// The head of a dict's key table, from 3.10's Objects/dict-common.h (struct
// _dictkeysobject): the lookup function (dk_lookup) follows the reference
// count and the size, and the table of exact strs only has lookups of its
// own. (3.11 replaced the function by dk_kind: bpo-44206, GH-26333.)
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    Py_ssize_t dk_size;
    const void* dk_lookup;
};
inline const void* table_lookup(PyObject* dict) {
    return reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)
        ->dk_lookup;
}
#endif

// Whether `dict`, an exact dict, has a key table of exact strs only, so that
// looking an exact str up in it compares by identity, hash and characters and
// runs no Python code.
inline bool str_only_table(const StrOnlyTables& tables, PyObject* dict) {
#if !PM_HAS_KEY_TABLE_KINDS
    (void)tables;
    (void)dict;
    return false;
#elif PM_PY_AT_LEAST_3_11
    return tables.known && table_kind(dict) != tables.general_kind;
#else
    const void* lookup = table_lookup(dict);
    for (const void* str_only : tables.lookups)
        if (lookup == str_only) return tables.known;
    return false;
#endif
}

// Learns `tables` from dicts made for the purpose; 0 or -1.
int learn_str_only_tables(StrOnlyTables& tables);

}  // namespace pm::compat
