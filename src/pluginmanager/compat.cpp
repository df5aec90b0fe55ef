// The out-of-line parts of the interpreter specifics (see compat.h).
#include "compat.h"

#include "refs.h"

namespace pm::compat {

#if !PM_INTERNALS
[[gnu::tls_model("initial-exec")]] constinit thread_local int t_own_depth = 0;
#endif

#if PM_PY_AT_LEAST_3_13 && PM_INTERNALS
// Python/suggestions.c; exported for the interpreter's own test module, not
// in the public headers.
extern "C" Py_ssize_t _Py_UTF8_Edit_Cost(PyObject* a, PyObject* b, Py_ssize_t max_cost);

// As _Py_CalculateSuggestions (Python/suggestions.c) picks it: the nearest
// name by edit cost, within a third of the characters involved, the first
// of equals; a name equal to the keyword is passed over.
PyObject* suggested_name(PyObject* const* names, int count, PyObject* keyword) {
    constexpr Py_ssize_t kMoveCost = 2;
    Py_ssize_t keyword_size = 0;
    if (PyUnicode_AsUTF8AndSize(keyword, &keyword_size) == nullptr) return nullptr;
    PyObject* best = nullptr;
    Py_ssize_t best_cost = PY_SSIZE_T_MAX;
    for (int i = 0; i < count; ++i) {
        PyObject* name = names[i];
        Py_ssize_t name_size = 0;
        if (PyUnicode_AsUTF8AndSize(name, &name_size) == nullptr) return nullptr;
        if (PyUnicode_Compare(keyword, name) == 0) continue;
        Py_ssize_t max_cost = (keyword_size + name_size + 3) * kMoveCost / 6;
        if (max_cost > best_cost - 1) max_cost = best_cost - 1;
        const Py_ssize_t cost = _Py_UTF8_Edit_Cost(keyword, name, max_cost);
        if (cost < 0) return nullptr;
        if (cost > max_cost) continue;
        best = name;
        best_cost = cost;
    }
    return Py_XNewRef(best);
}
#else
PyObject* suggested_name(PyObject* const*, int, PyObject*) {
    return nullptr;
}
#endif

bool enter_frame_at_limit(PyThreadState* ts) {
#if !PM_INTERNALS
    (void)ts;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return false;
#elif PM_PY_AT_LEAST_3_12
    // As the interpreter checks the frame of a Python function
    // (_Py_CheckRecursiveCallPy, Python/ceval.c): while it is handling a
    // RecursionError already it allows some more frames.
    if (ts->recursion_headroom == 0 || ts->py_recursion_remaining < -50) {
        ++ts->recursion_headroom;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        --ts->recursion_headroom;
        return false;
    }
    --ts->py_recursion_remaining;
    return true;
#else
    // The count is the one of C calls too: the interpreter's own check, as
    // it makes it for the frame of a Python function (with nothing after
    // "exceeded": _Py_EnterRecursiveCall(tstate, "") in Python/ceval.c).
    (void)ts;
    return Py_EnterRecursiveCall("") == 0;
#endif
}

int learn_str_only_tables(StrOnlyTables& tables) {
    tables = StrOnlyTables();
#if PM_HAS_KEY_TABLE_KINDS
    // A dict made with str keys has a table of exact strs only, and keeps
    // one after a deletion; a dict with another key has a general table.
    Ref strs = Ref::steal(PyDict_New());
    Ref any = Ref::steal(PyDict_New());
    if (!strs || !any) return -1;
    Ref key = Ref::steal(PyUnicode_FromString("key"));
    Ref other = Ref::steal(PyUnicode_FromString("other"));
    if (!key || !other) return -1;
    if (PyDict_SetItem(any.get(), Py_None, Py_None) < 0) return -1;
#if PM_PY_AT_LEAST_3_11
    const uint8_t empty_kind = table_kind(strs.get());
    if (PyDict_SetItem(strs.get(), key.get(), Py_None) < 0 ||
        PyDict_SetItem(strs.get(), other.get(), Py_None) < 0)
        return -1;
    const uint8_t str_kind = table_kind(strs.get());
    if (PyDict_DelItem(strs.get(), key.get()) < 0) return -1;
    const uint8_t deleted_kind = table_kind(strs.get());
    const uint8_t general_kind = table_kind(any.get());
    // DICT_KEYS_GENERAL is 0 and DICT_KEYS_UNICODE 1 wherever the head is as
    // mirrored; anything else means another layout.
    tables.general_kind = general_kind;
    tables.known = general_kind == 0 && str_kind == 1 && empty_kind == 1 && deleted_kind == 1;
#else
    // An empty dict shares the empty table; a dict made with str keys has
    // the table for strs that has seen no deletion; after a deletion, the
    // one that allows for it. (Instance namespaces that share their keys
    // use the same function as the empty table.)
    tables.lookups[0] = table_lookup(strs.get());
    if (PyDict_SetItem(strs.get(), key.get(), Py_None) < 0 ||
        PyDict_SetItem(strs.get(), other.get(), Py_None) < 0)
        return -1;
    tables.lookups[1] = table_lookup(strs.get());
    if (PyDict_DelItem(strs.get(), key.get()) < 0) return -1;
    tables.lookups[2] = table_lookup(strs.get());
    // Whatever lookup serves a dict with another key must not be among them.
    const void* general = table_lookup(any.get());
    tables.known = true;
    for (const void* known : tables.lookups)
        if (known == general || known == nullptr) tables.known = false;
#endif
#endif
    return 0;
}

}  // namespace pm::compat
