// The process state: made once, when the module is first executed.
#include "state.h"

#include <initializer_list>
#include <iterator>

namespace pm {

Strings S;
ModuleBinding g_binding;
InterpreterFacts g_interpreter;
#if PM_FREE_THREADED
[[gnu::tls_model("initial-exec")]] constinit thread_local GuardCache t_guard;
#else
GuardCache g_guard;
#endif

namespace {

int intern_into(PyObject** slot, const char* text) {
    if (*slot == nullptr) *slot = PyUnicode_InternFromString(text);
    return *slot != nullptr ? 0 : -1;
}

int tuple_into(PyObject** slot, std::initializer_list<PyObject*> items) {
    if (*slot == nullptr) *slot = tuple_of(items).release();
    return *slot != nullptr ? 0 : -1;
}

// The tuple of the keyword names of the keyword call of M, in its order,
// interned from the names its parameters are declared with.
template <Method M>
int keyword_tuple_into() {
    using Call = KeywordCall<M>;
    PyObject** slot = &S.kw_call[static_cast<int>(M)];
    if (*slot != nullptr) return 0;
    const auto count = static_cast<Py_ssize_t>(std::size(Call::keywords));
    Ref tuple = Ref::steal(PyTuple_New(count));
    if (!tuple) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyUnicode_InternFromString(shape_of(M).params[Call::keywords[i]].name);
        if (name == nullptr) return -1;
        PyTuple_SET_ITEM(tuple.get(), i, name);
    }
    *slot = tuple.release();
    return 0;
}

}  // namespace

int init_state_constants() {
#define PM_INTERN_NAME(n) \
    if (intern_into(&S.str_##n, #n) < 0) return -1;
#define PM_INTERN_LISTED(Enum, n, ...) PM_INTERN_NAME(n)
#define PM_INTERN_TEXT(n, text) \
    if (intern_into(&S.str_##n, text) < 0) return -1;
    PM_NAME_LIST(PM_INTERN_NAME)
    PM_METHOD_LIST(PM_INTERN_LISTED, , , )
    PM_ATTR_LIST(PM_INTERN_LISTED)
    PM_TEXT_LIST(PM_INTERN_TEXT)
#undef PM_INTERN_NAME
#undef PM_INTERN_LISTED
#undef PM_INTERN_TEXT
#define PM_KEYWORD_TUPLE(Enum, ...) \
    if (keyword_tuple_into<Method::Enum>() < 0) return -1;
    PM_KEYWORD_CALL_LIST(PM_KEYWORD_TUPLE)
#undef PM_KEYWORD_TUPLE
    return tuple_into(&S.kw_group, {S.str_group});
}

int bind_state_module(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    // As for a module imported from source: __builtins__ is the builtins
    // namespace, and the methods fall back to it.
    PyObject* builtins = PyDict_GetItemWithError(dict, S.str___builtins__);
    if (builtins == nullptr) {
        if (PyErr_Occurred()) return -1;
        builtins = PyEval_GetBuiltins();
        if (builtins == nullptr || PyDict_SetItem(dict, S.str___builtins__, builtins) < 0)
            return -1;
    }
    PyObject* builtins_dict = PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
    if (!PyDict_Check(builtins_dict)) {
        PyErr_SetString(PyExc_ImportError, "__builtins__ is not a dict");
        return -1;
    }
    Py_XSETREF(g_binding.builtins, Py_NewRef(builtins_dict));
    Py_XSETREF(g_binding.globals, Py_NewRef(dict));
    Py_XSETREF(g_binding.live_module, Py_NewRef(module));
    return 0;
}

void unbind_state_module() {
    Py_CLEAR(g_binding.live_module);
    for (PyObject*& own : g_binding.own) Py_CLEAR(own);
    // The watcher stays the process's: a later execution uses it again.
    guard_cache() = GuardCache();
}

}  // namespace pm
