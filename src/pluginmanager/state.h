// Process state: everything the module keeps between calls, in one struct
// made once, when the module is first executed (all state is process-wide;
// the module loads into one interpreter per process).
#pragma once

#include "compat.h"
#include "methodlist.h"
#include "refs.h"

#include <cstdint>

namespace pm {

// The methods of the class, in class-body order (see methodlist.h).
enum class Method {
#define PM_METHOD_ENUM(Enum, ...) Enum,
    PM_METHOD_LIST(PM_METHOD_ENUM)
#undef PM_METHOD_ENUM
        Count
};
constexpr int kMethodCount = static_cast<int>(Method::Count);

// The instance attributes that __init__ sets, which the methods read.
enum class Attr { Plugins, SupportedOs, ChassisTypeList, Count };
constexpr int kAttrCount = static_cast<int>(Attr::Count);

// Interned identifiers: S.<identifier> is the str "<identifier>".
// clang-format off
#define PM_NAME_LIST(X)                                                        \
    X(__builtins__) X(__import__) X(__name__) X(__module__) X(__qualname__)    \
    X(__doc__) X(__class__) X(__path__) X(__file__) X(__prepare__) X(name)     \
    X(log) X(debug) X(ConnectionInfraError) X(getfile) X(os) X(pkgutil)        \
    X(importlib) X(entry_points) X(ENTRYPOINT_GROUP) X(supported_os)           \
    X(supported_chassis) X(chassis_type_list) X(_plugins) X(keys) X(cls)       \
    X(path) X(data) X(islower) X(isdigit) X(format) X(split) X(endswith)       \
    X(dirname) X(walk_packages) X(import_module) X(get) X(module) X(load)      \
    X(group) X(platform) X(model) X(submodel) X(chassis_type) X(output)        \
    X(print_tree) X(validate_arguments) X(validate_model) X(validate_submodel) \
    X(validate_platform) X(validate_os) X(validate_chassis_type) X(get_plugin) \
    X(unregister_plugin) X(register_plugin) X(__repr__) X(__init__) X(setter)  \
    X(linux) X(single_rp) X(zelmic) X(inspect) X(errors) X(PluginManager)      \
    X(plugins) X(__test__) X(discover_builtin_plugins)                   \
    X(discover_external_plugins) X(__spec__) X(_initializing) X(name_from)
// clang-format on

// Other interned texts: S.<field> is the str given.
#define PM_TEXT_LIST(X)                             \
    X(zelmic_plugins, "zelmic.plugins")             \
    X(importlib_metadata, "importlib.metadata")     \
    X(empty, "")                                    \
    X(newline, "\n")                                \
    X(slash, "/")                                   \
    X(dot, ".")                                     \
    X(plugins_infix, ".plugins.")                   \
    X(tests_infix, ".tests.")                       \
    X(tests, "tests")                               \
    X(loading_external, "Loading external plugin ") \
    X(from_sep, " from ")                           \
    X(equals_sep, " = ")                            \
    X(child_prefix, "__ ")                          \
    X(bar_line, "\n  |")                            \
    X(plain_line, "\n  ")                           \
    X(repr_open, "plugins (")                       \
    X(repr_at, " at ")                              \
    X(repr_close, ") ")

struct State {
#define PM_STATE_FIELD(n, ...) PyObject* n = nullptr;
    PM_NAME_LIST(PM_STATE_FIELD)
    PM_TEXT_LIST(PM_STATE_FIELD)
#undef PM_STATE_FIELD

    // Keyword-name tuples of the calls the methods make.
    PyObject* kw_model = nullptr;         // (os, platform, model)
    PyObject* kw_submodel = nullptr;      // (os, platform, model, submodel)
    PyObject* kw_platform = nullptr;      // (platform, os)
    PyObject* kw_os = nullptr;            // (os,)
    PyObject* kw_chassis_type = nullptr;  // (chassis_type,)
    PyObject* kw_data_output = nullptr;   // (data, output)
    PyObject* kw_group = nullptr;         // (group,)

    // The initialised module, the namespace the methods resolve their
    // globals in, and the builtins they fall back to.
    PyObject* live_module = nullptr;
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    // The interpreter that first created the module.
    int64_t interpreter_id = -1;

    // Weak references to the method objects put into the class, by Method
    // (weak, so that a method taken out of the class can be collected);
    // none for the static methods and the property.
    PyObject* own[kMethodCount] = {};

    // How key tables of exact strs only are told apart (see compat.h).
    compat::StrOnlyTables str_tables;

    // The dict watcher of the fast-path guards (see fastpath.h), which ends
    // what was noted of a namespace at its first change (-1: none, the
    // general path). Set once, when the module is first executed.
    int watcher = -1;
    // The watcher's self-test: the dict it watches (not owned) and whether
    // the watcher has reported a change to it. Used while the module is
    // first executed only.
    PyObject* probe_dict = nullptr;
    bool probe_changed = false;
};

extern State S;

// Fast-path guards (see fastpath.h): what the last type and instance
// namespace checked were found to hold. With the interpreter lock one per
// process (written by whichever thread holds the lock); without it one per
// thread, written by that thread alone, so that no thread reads what
// another is writing.
struct GuardCache {
    PyTypeObject* type = nullptr;
    unsigned int type_tag = 0;
    // A bit per guarded name (see fastpath.h): looked up on the type at
    // this tag, and of those, found to resolve as the fast paths assume.
    uint32_t checked = 0;
    uint32_t clear = 0;
    // The instance namespace found to shadow no method name (not owned:
    // compared, never used), at this offset in its instance; nullptr: none
    // noted.
    PyObject* dict = nullptr;
    Py_ssize_t dict_offset = 0;
    // Its version, where versions tell changes; without the interpreter
    // lock, the count of watched-dict events when it was noted.
    uint64_t dict_tag = 0;
    // The values in that namespace (borrowed from it: unchanged while it
    // is) of the attributes __init__ sets, by Attr; nullptr: absent. Not
    // kept without the interpreter lock, where another thread may drop
    // them at any time.
    PyObject* attrs[kAttrCount] = {};
};

#if PM_FREE_THREADED
[[gnu::tls_model("initial-exec")]] extern constinit thread_local GuardCache t_guard;
inline GuardCache& guard_cache() {
    return t_guard;
}
#else
extern GuardCache g_guard;
inline GuardCache& guard_cache() {
    return g_guard;
}
#endif

// The name of an instance attribute that __init__ sets.
inline PyObject* attr_name(Attr a) {
    switch (a) {
        case Attr::Plugins:
            return S._plugins;
        case Attr::SupportedOs:
            return S.supported_os;
        default:
            return S.chassis_type_list;
    }
}

// Makes the names, texts and keyword tuples; 0 or -1. Repeated harmlessly.
int init_state_constants();
// Binds the module and its namespace (with the builtins it falls back to)
// as the process's own; 0 or -1.
int bind_state_module(PyObject* module);
// Forgets the module after a failed execution.
void unbind_state_module();

}  // namespace pm
