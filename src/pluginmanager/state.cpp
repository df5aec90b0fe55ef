// The process state: made once, when the module is first executed.
#include "state.h"

#include <initializer_list>

namespace pm {

State S;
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

}  // namespace

int init_state_constants() {
#define PM_INTERN_NAME(n) \
    if (intern_into(&S.n, #n) < 0) return -1;
#define PM_INTERN_TEXT(n, text) \
    if (intern_into(&S.n, text) < 0) return -1;
    PM_NAME_LIST(PM_INTERN_NAME)
    PM_TEXT_LIST(PM_INTERN_TEXT)
#undef PM_INTERN_NAME
#undef PM_INTERN_TEXT
    if (tuple_into(&S.kw_model, {S.os, S.platform, S.model}) < 0 ||
        tuple_into(&S.kw_submodel, {S.os, S.platform, S.model, S.submodel}) < 0 ||
        tuple_into(&S.kw_platform, {S.platform, S.os}) < 0 || tuple_into(&S.kw_os, {S.os}) < 0 ||
        tuple_into(&S.kw_chassis_type, {S.chassis_type}) < 0 ||
        tuple_into(&S.kw_data_output, {S.data, S.output}) < 0 ||
        tuple_into(&S.kw_group, {S.group}) < 0)
        return -1;
    return 0;
}

int bind_state_module(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    // As for a module imported from source: __builtins__ is the builtins
    // namespace, and the methods fall back to it.
    PyObject* builtins = PyDict_GetItemWithError(dict, S.__builtins__);
    if (builtins == nullptr) {
        if (PyErr_Occurred()) return -1;
        builtins = PyEval_GetBuiltins();
        if (builtins == nullptr || PyDict_SetItem(dict, S.__builtins__, builtins) < 0) return -1;
    }
    PyObject* builtins_dict = PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
    if (!PyDict_Check(builtins_dict)) {
        PyErr_SetString(PyExc_ImportError, "__builtins__ is not a dict");
        return -1;
    }
    Py_XSETREF(S.builtins, Py_NewRef(builtins_dict));
    Py_XSETREF(S.globals, Py_NewRef(dict));
    Py_XSETREF(S.live_module, Py_NewRef(module));
    return 0;
}

void unbind_state_module() {
    Py_CLEAR(S.live_module);
    for (PyObject*& own : S.own) Py_CLEAR(own);
    // The watcher stays the process's: a later execution uses it again.
    guard_cache() = GuardCache();
}

}  // namespace pm
