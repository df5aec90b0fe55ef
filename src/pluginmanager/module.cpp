// The module frame: initialisation, the import-time sequence, the class
// PluginManager with its method table, __init__ and the plugins property.
#include "fastpath.h"
#include "methods.h"
#include "pyops.h"
#include "state.h"

#include <iterator>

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

// ---- __init__ and the plugins property -----------------------------------

namespace frame {

// __init__(self)
struct InitArgs {
    enum { self, count };
};
PyObject* init(PyObject* const* args) {
    PyObject* self = args[InitArgs::self];
    Ref tree = Ref::steal(PyDict_New());
    if (!tree || PyObject_SetAttr(self, S._plugins, tree.get()) < 0) return nullptr;
    Ref chassis = global(S.supported_chassis);
    if (!chassis || PyObject_SetAttr(self, S.chassis_type_list, chassis.get()) < 0) return nullptr;
    Ref os_list = global(S.supported_os);
    if (!os_list || PyObject_SetAttr(self, S.supported_os, os_list.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The getter of the plugins property: self._plugins itself.
struct GetterArgs {
    enum { self, count };
};
PyObject* plugins_getter(PyObject* const* args) {
    return PyObject_GetAttr(args[GetterArgs::self], S._plugins);
}

// The setter of the plugins property: always refuses.
struct SetterArgs {
    enum { self, value, count };
};
PyObject* plugins_setter(PyObject* const*) {
    PyErr_SetString(PyExc_Exception, " Protected Member, cannot modify Plugins");
    return nullptr;
}

const MethodShape init_shape = {
    "\n            Initialize\n        ", InitArgs::count, {required("self")}, init};
const MethodShape plugins_getter_shape = {
    " Plugin list getter\n        ", GetterArgs::count, {required("self")}, plugins_getter};
const MethodShape plugins_setter_shape = {
    nullptr, SetterArgs::count, {required("self"), required("value")}, plugins_setter};

}  // namespace frame

namespace {

// ---- the method table ----------------------------------------------------

enum class Binding { Instance, Static, Property };

struct Entry {
    Method method;
    PyObject* State::*name;
    const MethodShape* shape;
    Binding binding;
};

// The class body, in order, from the method list.
const Entry kEntries[] = {
#define PM_METHOD_ENTRY(Enum, name, subsystem, shape, binding) \
    {Method::Enum, &State::name, &subsystem::shape, Binding::binding},
    PM_METHOD_LIST(PM_METHOD_ENTRY)
#undef PM_METHOD_ENTRY
};
static_assert(std::size(kEntries) == kMethodCount);

// ---- building the class ----------------------------------------------------

// Puts a new method object for the entry into the class namespace; the own
// object of an instance method is kept for the fast paths' guards.
int put_function(PyObject* ns, const Entry& entry, PyObject* owner, PyObject* module_name) {
    PyObject* name = S.*entry.name;
    Ref fn = make_function(entry.shape, name, owner, module_name);
    if (!fn) return -1;
    if (entry.binding == Binding::Instance) {
        PyObject* ref = PyWeakref_NewRef(fn.get(), nullptr);
        if (ref == nullptr) return -1;
        Py_XSETREF(S.own[static_cast<int>(entry.method)], ref);
    }
    if (entry.binding == Binding::Static) {
        fn = call1(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), fn.get());
        if (!fn) return -1;
    }
    return PyObject_SetItem(ns, name, fn.get());
}

// <name> = property(getter); <name> = <name>.setter(setter)
int put_property(PyObject* ns, const Entry& entry, PyObject* owner, PyObject* module_name) {
    PyObject* name = S.*entry.name;
    Ref getter = make_function(entry.shape, name, owner, module_name);
    if (!getter) return -1;
    Ref prop = call1(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get());
    if (!prop || PyObject_SetItem(ns, name, prop.get()) < 0) return -1;
    Ref setter_fn = make_function(&frame::plugins_setter_shape, name, owner, module_name);
    if (!setter_fn) return -1;
    Ref with_setter = call_method1(prop.get(), S.setter, setter_fn.get());
    if (!with_setter) return -1;
    return PyObject_SetItem(ns, name, with_setter.get());
}

Ref build_class() {
    PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(&PyBaseObject_Type));
    Ref class_name = Ref::borrow(S.PluginManager);
    Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!class_name || !bases) return Ref();
    Ref prepare = getattr(meta, S.__prepare__);
    if (!prepare) return Ref();
    PyObject* prep_args[] = {class_name.get(), bases.get()};
    Ref ns = Ref::steal(PyObject_Vectorcall(prepare.get(), prep_args, 2, nullptr));
    if (!ns) return Ref();

    Ref module_name = global(S.__name__);
    if (!module_name) return Ref();
    Ref doc = Ref::steal(PyUnicode_FromString(kClassDoc));
    if (!doc || PyObject_SetItem(ns.get(), S.__module__, module_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), S.__qualname__, class_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), S.__doc__, doc.get()) < 0)
        return Ref();

    PyObject* owner = class_name.get();
    for (const Entry& entry : kEntries) {
        int rc = entry.binding == Binding::Property
                     ? put_property(ns.get(), entry, owner, module_name.get())
                     : put_function(ns.get(), entry, owner, module_name.get());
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
        return Ref::steal(PyUnicode_FromFormat(
            "%s: CPython %d.%d, public API only (internals verified up to 3.%d): "
            "every call takes the general path",
            kModuleName, compat::kBuiltForMajor, compat::kBuiltForMinor,
            compat::kNewestVerifiedMinor));
    });
    if (noted < 0) PyErr_Clear();
}

int run_import_sequence(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (import_and_bind(dict, S.os) < 0) return -1;
    if (import_and_bind(dict, S.pkgutil) < 0) return -1;
    if (import_and_bind(dict, S.importlib) < 0) return -1;
    if (import_names_and_bind(dict, S.zelmic, 0, {S.log}) < 0) return -1;
    if (import_names_and_bind(dict, S.zelmic_plugins, 0, {S.supported_chassis, S.supported_os}) < 0)
        return -1;
    if (import_names_and_bind(dict, S.inspect, 0, {S.getfile}) < 0) return -1;
    if (import_names_and_bind(dict, S.errors, 1, {S.ConnectionInfraError}) < 0) return -1;
    if (import_names_and_bind(dict, S.importlib_metadata, 0, {S.entry_points}) < 0) return -1;
    if (bind(dict, S.ENTRYPOINT_GROUP, S.zelmic_plugins) < 0) return -1;
    Ref cls = build_class();
    if (!cls) return -1;
    if (bind(dict, S.PluginManager, cls.get()) < 0) return -1;
    Ref test = Ref::steal(PyDict_New());
    if (!test || bind(dict, S.__test__, test.get()) < 0) return -1;
    if (!compat::kReadsInternals) note_public_api_only();
    return 0;
}

// ---- multi-phase initialisation ------------------------------------------

PyObject* module_create(PyObject* import_spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (S.interpreter_id == -1) {
        S.interpreter_id = current;
    } else if (S.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(import_spec, "name"));
    if (!name) return nullptr;
    if (S.live_module != nullptr) {
        // The live module is handed back only under its own name: the
        // import system writes the new `__spec__` onto what it is given, which
        // would leave the live module describing another module.
        PyObject* own = PyDict_GetItemWithError(PyModule_GetDict(S.live_module), S.__name__);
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
        return Py_NewRef(S.live_module);
    }
    // The docstring goes on here rather than in the definition, which the
    // interpreter would write again over a module handed back above.
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module || PyModule_SetDocString(module.get(), kModuleDoc) < 0) return nullptr;
    return module.release();
}

int module_exec(PyObject* module) {
    if (S.live_module != nullptr) {
        if (S.live_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pluginmanager' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    if (init_state_constants() == 0 && compat::learn_str_only_tables(S.str_tables) == 0 &&
        start_guards() == 0 && ready_function_type() == 0 && bind_state_module(module) == 0 &&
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
