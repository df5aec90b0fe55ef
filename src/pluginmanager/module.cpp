// The module frame: initialisation, the import-time sequence, the class
// PluginManager with its method table, __init__ and the plugins property.
#include "common.h"

#include <cstdio>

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

// ---- process-wide state ----------------------------------------------------

PyObject* g_module = nullptr;  // the initialised module object
int64_t g_main_interpreter = -1;

// ---- __init__ and the plugins property -----------------------------------

PyObject* init_impl(PyObject* const* a) {
    PyObject* self = a[0];
    Ref tree = Ref::steal(PyDict_New());
    if (!tree || PyObject_SetAttr(self, S._plugins, tree.get()) < 0) return nullptr;
    Ref chassis = global(S.supported_chassis);
    if (!chassis || PyObject_SetAttr(self, S.chassis_type_list, chassis.get()) < 0)
        return nullptr;
    Ref os_list = global(S.supported_os);
    if (!os_list || PyObject_SetAttr(self, S.supported_os, os_list.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* plugins_get_impl(PyObject* const* a) {
    return PyObject_GetAttr(a[0], S._plugins);
}

PyObject* plugins_set_impl(PyObject* const*) {
    PyErr_SetString(PyExc_Exception, " Protected Member, cannot modify Plugins");
    return nullptr;
}

// ---- the method table ----------------------------------------------------

using D = Default;

const char kPrintTreeDoc[] =
    " This Method print the plugin list in tree structure\n"
    "\n"
    "        Sample Tree Structure::\n"
    "\n"
    "            plugin\n"
    "              |__ alphaos\n"
    "                |__ data\n"
    "                  |__ dual_rp\n"
    "                  |  |__ cls = <class 'alpha_pkg.AlphaDualConn'>\n"
    "                  |  |__ path = /opt/alpha_pkg/dual.py\n"
    "                  |__ single_rp\n"
    "                    |__ cls = <class 'alpha_pkg.AlphaConn'>\n"
    "                    |__ path = /opt/alpha_pkg/conn.py\n"
    "\n"
    "        ";

const char kRegisterDoc[] =
    "\n            This method registers all the implementation plugin(i.e connection class)\n"
    "            to the zelmic plugin manager\n"
    "\n"
    "            It takes OS, platform, MODEL information and based on that\n"
    "            registers it\n"
    "\n"
    "            cls refer to the connection class\n"
    "            chassis_type indicates if the connection class is for single_rp or\n"
    "            dual_rp or stack(default single_rp)\n"
    "\n"
    "        ";

const MethodShape kInit = {
    "__init__", "\n            Initialize\n        ", {{"self", D::Required}}, 1, init_impl};
const MethodShape kPluginsGet = {
    "plugins", " Plugin list getter\n        ", {{"self", D::Required}}, 1,
    plugins_get_impl};
const MethodShape kPluginsSet = {
    "plugins", nullptr, {{"self", D::Required}, {"value", D::Required}}, 2,
    plugins_set_impl};

// Entries after the property, in class-body order; `is_static` wraps the
// function in staticmethod.
struct Entry {
    MethodShape shape;
    bool is_static;
};

const Entry kMethods[] = {
    {{"validate_model", "\n         Validates Model\n        ",
      {{"self", D::Required}, {"os", D::Required}, {"platform", D::Required},
       {"model", D::Required}},
      4, validation::validate_model},
     false},
    {{"validate_submodel", "\n         Validates Submodel\n        ",
      {{"self", D::Required}, {"os", D::Required}, {"platform", D::Required},
       {"model", D::Required}, {"submodel", D::Required}},
      5, validation::validate_submodel},
     false},
    {{"validate_platform", "\n         Validates platform\n        ",
      {{"self", D::Required}, {"os", D::Required}, {"platform", D::Required}},
      3, validation::validate_platform},
     false},
    {{"validate_os", "\n         Validates OS\n        ",
      {{"self", D::Required}, {"os", D::Required}},
      2, validation::validate_os},
     false},
    {{"validate_chassis_type", "\n         Validate chassis\n        ",
      {{"self", D::Required}, {"chassis_type", D::Required}},
      2, validation::validate_chassis_type},
     false},
    {{"validate_arguments", " Validates the input arguments provided\n        ",
      {{"self", D::Required}, {"os", D::Required}, {"platform", D::Required},
       {"model", D::Required}, {"chassis_type", D::Required}, {"submodel", D::None}},
      6, validation::validate_arguments},
     false},
    {{"get_plugin",
      "\n            This method returns the connection class based on the\n"
      "            input details provided\n        ",
      {{"self", D::Required}, {"os", D::None}, {"platform", D::None}, {"model", D::None},
       {"os_flavor", D::None}, {"chassis_type", D::SingleRp}, {"submodel", D::None}},
      7, registry::get_plugin},
     false},
    {{"unregister_plugin",
      "\n            This method unregister a particular implementations from\n"
      "            the internal database\n        ",
      {{"self", D::Required}, {"os", D::None}, {"platform", D::None}, {"model", D::None},
       {"os_flavor", D::None}, {"chassis_type", D::None}, {"submodel", D::None}},
      7, registry::unregister_plugin},
     false},
    {{"register_plugin", kRegisterDoc,
      {{"self", D::Required}, {"cls", D::Required}, {"os", D::None}, {"platform", D::None},
       {"model", D::None}, {"os_flavor", D::None}, {"chassis_type", D::SingleRp},
       {"submodel", D::None}},
      8, registry::register_plugin},
     false},
    {{"discover_builtin_plugins", "loads all plugins", {}, 0,
      discovery::discover_builtin_plugins},
     true},
    {{"discover_external_plugins",
      "\n        discover external plugins defined that users pip installed.\n        ",
      {}, 0, discovery::discover_external_plugins},
     true},
    {{"print_tree", kPrintTreeDoc,
      {{"self", D::Required}, {"data", D::Required}, {"output", D::Plugin}},
      3, treetext::print_tree},
     false},
    {{"__repr__", nullptr, {{"self", D::Required}}, 1, treetext::repr}, false},
};

// ---- building the class ----------------------------------------------------

int put_function(PyObject* ns, const MethodShape& shape, PyObject* owner,
                 PyObject* module_name, bool is_static) {
    Ref fn = make_function(&shape, owner, module_name);
    if (!fn) return -1;
    if (is_static) {
        fn = call1(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), fn.get());
        if (!fn) return -1;
    }
    Ref key = Ref::steal(PyUnicode_InternFromString(shape.name));
    if (!key) return -1;
    return PyObject_SetItem(ns, key.get(), fn.get());
}

int put_plugins_property(PyObject* ns, PyObject* owner, PyObject* module_name) {
    Ref getter = make_function(&kPluginsGet, owner, module_name);
    if (!getter) return -1;
    Ref prop = call1(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get());
    if (!prop) return -1;
    Ref key = Ref::steal(PyUnicode_InternFromString("plugins"));
    if (!key || PyObject_SetItem(ns, key.get(), prop.get()) < 0) return -1;
    Ref setter_fn = make_function(&kPluginsSet, owner, module_name);
    if (!setter_fn) return -1;
    Ref with_setter = call_method1(prop.get(), S.setter, setter_fn.get());
    if (!with_setter) return -1;
    return PyObject_SetItem(ns, key.get(), with_setter.get());
}

Ref build_class() {
    PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(&PyBaseObject_Type));
    Ref class_name = Ref::steal(PyUnicode_InternFromString("PluginManager"));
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
    if (put_function(ns.get(), kInit, owner, module_name.get(), false) < 0 ||
        put_plugins_property(ns.get(), owner, module_name.get()) < 0)
        return Ref();
    for (const Entry& entry : kMethods)
        if (put_function(ns.get(), entry.shape, owner, module_name.get(), entry.is_static) < 0)
            return Ref();

    PyObject* call_args[] = {class_name.get(), bases.get(), ns.get()};
    return Ref::steal(PyObject_Vectorcall(meta, call_args, 3, nullptr));
}

// ---- the import-time sequence ------------------------------------------

int check_runtime_version() {
    int major = 0, minor = 0;
    const char* version = Py_GetVersion();
    std::sscanf(version, "%d.%d", &major, &minor);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major,
                  minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

Ref make_tuple_of_names(std::initializer_list<PyObject*> names) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!t) return t;
    Py_ssize_t i = 0;
    for (PyObject* n : names) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(n));
    return t;
}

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
    Ref fromlist = make_tuple_of_names(names);
    if (!fromlist) return -1;
    Ref module = import_module_level(source, dict, fromlist.get(), level);
    if (!module) return -1;
    for (PyObject* name : names) {
        Ref value = import_from(module.get(), name);
        if (!value || bind(dict, name, value.get()) < 0) return -1;
    }
    return 0;
}

int run_import_sequence(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (check_runtime_version() < 0) return -1;
    if (import_and_bind(dict, S.os) < 0) return -1;
    if (import_and_bind(dict, S.pkgutil) < 0) return -1;
    if (import_and_bind(dict, S.importlib) < 0) return -1;
    if (import_names_and_bind(dict, S.zelmic, 0, {S.log}) < 0) return -1;
    if (import_names_and_bind(dict, S.zelmic_plugins, 0,
                              {S.supported_chassis, S.supported_os}) < 0)
        return -1;
    if (import_names_and_bind(dict, S.inspect, 0, {S.getfile}) < 0) return -1;
    if (import_names_and_bind(dict, S.errors, 1, {S.ConnectionInfraError}) < 0) return -1;
    if (import_names_and_bind(dict, S.importlib_metadata, 0, {S.entry_points}) < 0)
        return -1;
    if (bind(dict, S.ENTRYPOINT_GROUP, S.zelmic_plugins) < 0) return -1;
    Ref cls = build_class();
    if (!cls) return -1;
    if (PyDict_SetItemString(dict, "PluginManager", cls.get()) < 0) return -1;
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItemString(dict, "__test__", test.get()) < 0) return -1;
    return 0;
}

// Process-wide preparation, repeated harmlessly on a later attempt.
int prepare_process_state(PyObject* dict) {
    if (init_names() < 0 || ready_function_type() < 0) return -1;
    // As for a module imported from source: __builtins__ is the builtins
    // namespace, and the methods fall back to it.
    PyObject* builtins = PyDict_GetItemWithError(dict, S.__builtins__);
    if (builtins == nullptr) {
        if (PyErr_Occurred()) return -1;
        builtins = PyEval_GetBuiltins();
        if (builtins == nullptr || PyDict_SetItem(dict, S.__builtins__, builtins) < 0)
            return -1;
    }
    PyObject* builtins_dict = PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
    if (!PyDict_Check(builtins_dict)) {
        PyErr_SetString(PyExc_ImportError, "__builtins__ is not a dict");
        return -1;
    }
    Py_XSETREF(g_builtins, Py_NewRef(builtins_dict));
    Py_XSETREF(g_globals, Py_NewRef(dict));
    return 0;
}

// ---- multi-phase initialisation ------------------------------------------

PyObject* module_create(PyObject* import_spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    if (g_main_interpreter == -1) {
        g_main_interpreter = current;
    } else if (g_main_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(import_spec, "name"));
    if (!name) return nullptr;
    if (g_module != nullptr) {
        // The live module is handed back only under its own name: the
        // import system writes the new spec onto what it is given, which
        // would leave the live module describing another module.
        PyObject* own = PyDict_GetItemWithError(PyModule_GetDict(g_module), S.__name__);
        if (own == nullptr && PyErr_Occurred()) return nullptr;
        int same = own != nullptr && PyUnicode_Check(own) ? equals(own, name.get()) : 1;
        if (same < 0) return nullptr;
        if (!same) {
            Ref message = Ref::steal(PyUnicode_FromFormat(
                "Module 'pluginmanager' has already been imported as %R; "
                "it cannot be loaded again as %R.",
                own, name.get()));
            if (message) PyErr_SetImportError(message.get(), name.get(), nullptr);
            return nullptr;
        }
        return Py_NewRef(g_module);
    }
    // The docstring goes on here rather than in the definition, which the
    // interpreter would write again over a module handed back above.
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module || PyModule_SetDocString(module.get(), kModuleDoc) < 0) return nullptr;
    return module.release();
}

int module_exec(PyObject* module) {
    if (g_module != nullptr) {
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pluginmanager' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    g_module = Py_NewRef(module);
    if (prepare_process_state(PyModule_GetDict(module)) == 0 &&
        run_import_sequence(module) == 0)
        return 0;
    Py_CLEAR(g_module);
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_ImportError, "init %s", kModuleName);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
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
