// The module's set-up: its creation and execution, the import-time
// sequence, and the class PluginManager built from the method list (the
// bodies live in the files the list names).
#include "fastpath.h"
#include "methodlist.h"
#include "pyops.h"
#include "state.h"

namespace pm {

namespace {

constexpr const char* kModuleName = "zelmic.core.pluginmanager";

const char kModuleDoc[] =
    "\n"
    "Module:\n"
    "    zelmic.core.pluginmanager\n"
    "\n"
    "Authors:\n"
    "    Zelmic platform team\n"
    "\n"
    "Description:\n"
    "    This module provides\n"
    "    1. Methods for identifying and loading plugin implementations\n"
    "    2. Methods for validating and accessing platform implementation\n";

const char kClassDoc[] =
    "\n        Loads all plugin implementation,\n"
    "        provides API's for accessing plugins\n    ";

}  // namespace

namespace {

// ---- building the class ----------------------------------------------------

// The docstrings of the methods, by Method, each defined beside its body.
constexpr const char* const* kDocs[kMethodCount] = {
#define PM_METHOD_DOC(Enum, name, file, body, ...) &file::body##_doc,
    PM_METHOD_LIST(PM_METHOD_DOC, , , )
#undef PM_METHOD_DOC
};

// Puts a new method object for `m` into the class namespace; the own
// object of an instance method is kept for the fast paths' guards.
int put_function(PyObject* ns, Method m, PyObject* owner, PyObject* module_name) {
    PyObject* name = method_name(m);
    const Binding binding = kBindings[static_cast<int>(m)];
    Ref fn = make_function(&shape_of(m), *kDocs[static_cast<int>(m)], name, owner, module_name);
    if (!fn) return -1;
    if (binding == Binding::Instance) {
        PyObject* ref = PyWeakref_NewRef(fn.get(), nullptr);
        if (ref == nullptr) return -1;
        Py_XSETREF(g_binding.own[static_cast<int>(m)], ref);
    }
    if (binding == Binding::Static) {
        fn = call1(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), fn.get());
        if (!fn) return -1;
    }
    return PyObject_SetItem(ns, name, fn.get());
}

// <name> = property(getter); <name> = <name>.setter(setter)
int put_property(PyObject* ns, Method m, PyObject* owner, PyObject* module_name) {
    PyObject* name = method_name(m);
    Ref getter = make_function(&shape_of(m), *kDocs[static_cast<int>(m)], name, owner, module_name);
    if (!getter) return -1;
    Ref prop = call1(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get());
    if (!prop || PyObject_SetItem(ns, name, prop.get()) < 0) return -1;
    Ref setter_fn = make_function(&instance::plugins_setter_shape, instance::plugins_setter_doc,
                                  name, owner, module_name);
    if (!setter_fn) return -1;
    Ref with_setter = call_method1(prop.get(), S.str_setter, setter_fn.get());
    if (!with_setter) return -1;
    return PyObject_SetItem(ns, name, with_setter.get());
}

Ref build_class() {
    PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(&PyBaseObject_Type));
    Ref class_name = Ref::borrow(S.str_PluginManager);
    Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!class_name || !bases) return Ref();
    Ref prepare = getattr(meta, S.str___prepare__);
    if (!prepare) return Ref();
    PyObject* prep_args[] = {class_name.get(), bases.get()};
    Ref ns = Ref::steal(PyObject_Vectorcall(prepare.get(), prep_args, 2, nullptr));
    if (!ns) return Ref();

    Ref module_name = global(S.str___name__);
    if (!module_name) return Ref();
    Ref doc = Ref::steal(PyUnicode_FromString(kClassDoc));
    if (!doc || PyObject_SetItem(ns.get(), S.str___module__, module_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), S.str___qualname__, class_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), S.str___doc__, doc.get()) < 0)
        return Ref();

    PyObject* owner = class_name.get();
    // The class body, in the order of the method list.
    for (int i = 0; i < kMethodCount; ++i) {
        const Method m = static_cast<Method>(i);
        int rc = kBindings[i] == Binding::Property
                     ? put_property(ns.get(), m, owner, module_name.get())
                     : put_function(ns.get(), m, owner, module_name.get());
        if (rc < 0) return Ref();
    }

    PyObject* call_args[] = {class_name.get(), bases.get(), ns.get()};
    return Ref::steal(PyObject_Vectorcall(meta, call_args, 3, nullptr));
}

// ---- the import-time sequence ------------------------------------------

int bind(PyObject* dict, PyObject* name, PyObject* value) {
    return PyDict_SetItem(dict, name, value);
}

// `import <name>`
int import_and_bind(PyObject* dict, PyObject* name) {
    Ref module = import_module_level(name, dict, nullptr, 0);
    if (!module) return -1;
    return bind(dict, name, module.get());
}

// `from <source> import <names...>` (level 0 or relative)
int import_names_and_bind(PyObject* dict, PyObject* source, int level,
                          std::initializer_list<PyObject*> names) {
    Ref fromlist = tuple_of(names);
    if (!fromlist) return -1;
    Ref module = import_module_level(source, dict, fromlist.get(), level);
    if (!module) return -1;
    for (PyObject* name : names) {
        Ref value = import_from(module.get(), name);
        if (!value || bind(dict, name, value.get()) < 0) return -1;
    }
    return 0;
}

// Says once, at import, that this build reads no interpreter internals (a
// CPython newer than those verified): a debug line, which no warning filter
// turns into an error, and which cannot fail the import.
void note_public_api_only() {
    int noted = log_debug([] {
        const char* kind = compat::kFreeThreaded ? " free-threaded" : "";
        return Ref::steal(PyUnicode_FromFormat(
            "%s: CPython %d.%d%s, public API only (internals verified up to 3.%d%s): "
            "every call takes the general path",
            kModuleName, compat::kBuiltForMajor, compat::kBuiltForMinor, kind,
            compat::kNewestVerifiedMinor, kind));
    });
    if (noted < 0) PyErr_Clear();
}

int run_import_sequence(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (import_and_bind(dict, S.str_os) < 0) return -1;
    if (import_and_bind(dict, S.str_pkgutil) < 0) return -1;
    if (import_and_bind(dict, S.str_importlib) < 0) return -1;
    if (import_names_and_bind(dict, S.str_zelmic, 0, {S.str_log}) < 0) return -1;
    if (import_names_and_bind(dict, S.str_zelmic_plugins, 0,
                              {S.str_supported_chassis, S.str_supported_os}) < 0)
        return -1;
    if (import_names_and_bind(dict, S.str_inspect, 0, {S.str_getfile}) < 0) return -1;
    if (import_names_and_bind(dict, S.str_errors, 1, {S.str_ConnectionInfraError}) < 0) return -1;
    if (import_names_and_bind(dict, S.str_importlib_metadata, 0, {S.str_entry_points}) < 0)
        return -1;
    if (bind(dict, S.str_ENTRYPOINT_GROUP, S.str_zelmic_plugins) < 0) return -1;
    Ref cls = build_class();
    if (!cls) return -1;
    if (bind(dict, S.str_PluginManager, cls.get()) < 0) return -1;
    Ref test = Ref::steal(PyDict_New());
    if (!test || bind(dict, S.str___test__, test.get()) < 0) return -1;
    if (!compat::kReadsInternals) note_public_api_only();
    return 0;
}

// ---- multi-phase initialisation ------------------------------------------

PyObject* module_create(PyObject* import_spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (g_binding.interpreter_id == -1) {
        g_binding.interpreter_id = current;
    } else if (g_binding.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(import_spec, "name"));
    if (!name) return nullptr;
    if (g_binding.live_module != nullptr) {
        // The live module is handed back only under its own name: the
        // import system writes the new `__spec__` onto what it is given, which
        // would leave the live module describing another module.
        PyObject* own =
            PyDict_GetItemWithError(PyModule_GetDict(g_binding.live_module), S.str___name__);
        if (own == nullptr && PyErr_Occurred()) return nullptr;
        int same = own != nullptr && PyUnicode_Check(own) ? equals(own, name.get()) : 1;
        if (same < 0) return nullptr;
        if (!same) {
            Ref message = Ref::steal(
                PyUnicode_FromFormat("Module 'pluginmanager' has already been imported as %R; "
                                     "it cannot be loaded again as %R.",
                                     own, name.get()));
            if (message) PyErr_SetImportError(message.get(), name.get(), nullptr);
            return nullptr;
        }
        return Py_NewRef(g_binding.live_module);
    }
    // The docstring goes on here rather than in the definition, which the
    // interpreter would write again over a module handed back above.
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module || PyModule_SetDocString(module.get(), kModuleDoc) < 0) return nullptr;
    return module.release();
}

int module_exec(PyObject* module) {
    if (g_binding.live_module != nullptr) {
        if (g_binding.live_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pluginmanager' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    if (init_state_constants() == 0 &&
        compat::learn_str_only_tables(g_interpreter.str_tables) == 0 && start_guards() == 0 &&
        ready_function_type() == 0 && bind_state_module(module) == 0 &&
        run_import_sequence(module) == 0)
        return 0;
    unbind_state_module();
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "init %s", kModuleName);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PM_HAS_MOD_GIL_SLOT
    // Safe to run without the interpreter lock: see treelock.h and
    // docs/internals.md.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "pluginmanager",  // m_name
    nullptr,          // m_doc: set by the create step
    0,                // m_size: all state is process-wide
    nullptr,          // m_methods
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace pm

extern "C" PyMODINIT_FUNC PyInit_pluginmanager(void) {
    return PyModuleDef_Init(&pm::module_def);
}
