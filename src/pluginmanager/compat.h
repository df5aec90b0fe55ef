// The one home of interpreter specifics: the version predicates, and every
// read or write of interpreter internals. Nothing outside this header tests
// PY_VERSION_HEX or reaches into an interpreter struct; the rest of the
// module asks the questions below. Dropping an interpreter version is a
// deletion here (and in the guards that use what it offers).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// ---- version predicates ----------------------------------------------------

#define PM_PY_AT_LEAST_3_11 (PY_VERSION_HEX >= 0x030B0000)
#define PM_PY_AT_LEAST_3_12 (PY_VERSION_HEX >= 0x030C0000)
#define PM_PY_AT_LEAST_3_13 (PY_VERSION_HEX >= 0x030D0000)

// A free-threaded build: every fast path is compiled out, since nothing a
// guard checks would stay true between the check and the use.
#ifdef Py_GIL_DISABLED
#define PM_FREE_THREADED 1
#else
#define PM_FREE_THREADED 0
#endif

// The guarded fast paths are compiled where an instance's namespace dict,
// once it exists, tells every change by its version (3.10, 3.11), or where
// a dict watcher reports every change to it (3.12 on; enabled only after a
// self-test when the module is executed, see fastpath.cpp).
#define PM_GUARDS_BY_DICT_VERSION (!PM_PY_AT_LEAST_3_12 && !PM_FREE_THREADED)
#define PM_GUARDS_BY_WATCHER (PM_PY_AT_LEAST_3_12 && !PM_FREE_THREADED)
#define PM_GUARDS (PM_GUARDS_BY_DICT_VERSION || PM_GUARDS_BY_WATCHER)

namespace pm::compat {

// ---- behaviour that differs between versions --------------------------------

// A from-import statement that finds no such name also sets the error's
// name_from to the missing name.
constexpr bool kImportErrorNamesMissingName = PM_PY_AT_LEAST_3_12;
// An error raised while reading a module's __spec__._initializing for that
// message propagates (older interpreters clear any error there).
constexpr bool kInitializingReadErrorsPropagate = PM_PY_AT_LEAST_3_13;

// ---- suggestions -------------------------------------------------------------

// The name among `names` that a call's "unexpected keyword argument" error
// offers for `keyword` ("... Did you mean 'os'?"), as a new reference, or
// nullptr: none offered (3.13 on; never before), possibly with an error
// set, which the TypeError replaces.
PyObject* suggested_name(PyObject* const* names, int count, PyObject* keyword);

// ---- types -------------------------------------------------------------------

// Whether the type's version tag identifies its current state: the
// interpreter gives a type a new tag whenever it or a base changes.
inline bool type_version_valid(PyTypeObject* type) {
#if PM_PY_AT_LEAST_3_12
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// The type's version tag (PyTypeObject.tp_version_tag, Include/cpython/object.h).
inline unsigned int type_tag(PyTypeObject* type) {
    return type->tp_version_tag;
}

// What the generic attribute lookup finds for `name` along the type's MRO
// (borrowed; nullptr: nothing, no error set). _PyType_Lookup
// (Objects/typeobject.c), private on every version; comparing keys with the
// name may run Python code (a str-subclass key's __eq__).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

// ---- weak references ------------------------------------------------------

// The referent of a weak reference (borrowed), or nullptr once it has gone.
// Only compared, never used past the next call into Python code.
inline PyObject* weakref_target(PyObject* ref) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    PyObject* target = PyWeakref_GET_OBJECT(ref);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return target == Py_None ? nullptr : target;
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
    // What the current item of the thread's exception stack holds, as an
    // except block saves it (PyErr_GetHandledException() would look further
    // down the stack): PyThreadState.exc_info, Include/cpython/pystate.h.
    saved.value = Py_XNewRef(PyThreadState_Get()->exc_info->exc_value);
    PyErr_SetHandledException(exc);
#else
    // 3.10 has no API for it: the thread state's exc_info item
    // (Include/cpython/pystate.h, _PyErr_StackItem) is written directly.
    _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
    saved.type = item->exc_type;
    saved.value = item->exc_value;
    saved.traceback = item->exc_traceback;
    item->exc_type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    item->exc_value = Py_NewRef(exc);
    item->exc_traceback = PyException_GetTraceback(exc);
#endif
    return saved;
}
inline void restore_handled(HandledSlot saved) {
#if PM_PY_AT_LEAST_3_11
    PyErr_SetHandledException(saved.value);
    Py_XDECREF(saved.value);
#else
    _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
    Py_XSETREF(item->exc_type, saved.type);
    Py_XSETREF(item->exc_value, saved.value);
    Py_XSETREF(item->exc_traceback, saved.traceback);
#endif
}

// ---- recursion accounting --------------------------------------------------
//
// A call counted "as a Python frame" is counted where the interpreter counts
// the frames of Python functions, so that it shares the recursion limit with
// the Python frames below it: 3.10's recursion_depth, 3.11's
// recursion_remaining (both shared with C calls), and from 3.12 on
// py_recursion_remaining, apart from the C calls' c_recursion_remaining. The
// counters are fields of PyThreadState (Include/cpython/pystate.h). The
// common case is counted in place; at the limit the interpreter's own check
// decides, so that its headroom for handling the error applies.
//
// The limit is read at each call: another thread may lower it at any time.
// From 3.11 on the interpreter writes a lowered limit into every thread's
// remaining count, so reading that count is reading the limit; 3.10 keeps
// the limit apart and it is read through Py_GetRecursionLimit().

constexpr const char kRecursionWhere[] = " while calling a Python object";

inline PyThreadState* thread_state() {
    return PyThreadState_Get();
}

// The check at the limit, where the interpreter raises RecursionError
// unless it is already handling one.
bool enter_frame_at_limit(PyThreadState* ts);

inline bool enter_frame(PyThreadState* ts) {
#if PM_PY_AT_LEAST_3_12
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
#if PM_PY_AT_LEAST_3_12
    ++ts->py_recursion_remaining;
#elif PM_PY_AT_LEAST_3_11
    ++ts->recursion_remaining;
#else
    --ts->recursion_depth;
#endif
}

// Whether C calls have a count of their own, beside the frames' (3.12 on).
constexpr bool kSeparateCCallCount = PM_PY_AT_LEAST_3_12;

// One more nested C call on the interpreter's count of them, when it keeps
// one apart from the frames'; false with RecursionError set at its limit.
inline bool enter_c_call(PyThreadState* ts) {
#if PM_PY_AT_LEAST_3_12
    if (ts->c_recursion_remaining > 0) {
        --ts->c_recursion_remaining;
        return true;
    }
    return Py_EnterRecursiveCall(kRecursionWhere) == 0;
#else
    (void)ts;
    return true;
#endif
}
inline void leave_c_call(PyThreadState* ts) {
#if PM_PY_AT_LEAST_3_12
    ++ts->c_recursion_remaining;
#else
    (void)ts;
#endif
}

// ---- instance namespaces -----------------------------------------------------

// Where the instance keeps its namespace dict, made now if the interpreter
// keeps the attributes elsewhere until asked (3.11 on: the object's own
// values, which stores can change without a dict to show it); nullptr when
// the instance can have none. From then on every change to the namespace
// goes through the dict.
inline PyObject** materialised_dict_slot(PyObject* self) {
    return _PyObject_GetDictPtr(self);
}

// ---- dicts -----------------------------------------------------------------

#if PM_GUARDS_BY_DICT_VERSION
// The dict's version: every change to the dict gives it a new one
// (PyDictObject.ma_version_tag, Include/cpython/dictobject.h).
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
// (struct _dictkeysobject, 3.11 to 3.13, builds with the GIL): dk_kind tells
// a table of any keys (DICT_KEYS_GENERAL) from one of exact strs only
// (DICT_KEYS_UNICODE, DICT_KEYS_SPLIT).
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
};
inline uint8_t table_kind(PyObject* dict) {
    return reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)
        ->dk_kind;
}
#else
// The head of a dict's key table, from 3.10's Objects/dict-common.h (struct
// _dictkeysobject): the lookup function (dk_lookup) follows the reference
// count and the size, and the table of exact strs only has lookups of its
// own.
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
#if PM_FREE_THREADED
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
