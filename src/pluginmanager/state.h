// Process state: everything the module keeps between calls, grouped by
// lifetime, each group with who writes it and when (all state is
// process-wide; the module loads into one interpreter per process):
// - Strings (S): the interned strs, made once and never written again;
// - ModuleBinding (g_binding): the module the methods act for, written
//   while it is set up;
// - InterpreterFacts (g_interpreter): what the module learnt of the
//   interpreter at start;
// - GuardCache (guard_cache()): what the fast-path guards noted, rewritten
//   by the calls themselves.
#pragma once

#include "compat.h"
#include "methodlist.h"
#include "refs.h"

#include <cstdint>

namespace pm {

// The instance attributes that __init__ sets, which the methods read:
// X(Enum, name), the Attr value and the attribute's name (an interned str,
// S.str_<name>). The enum, the count and attr_name() are made from it.
#define PM_ATTR_LIST(X)          \
    X(Plugins, _plugins)         \
    X(SupportedOs, supported_os) \
    X(ChassisTypeList, chassis_type_list)

enum class Attr {
#define PM_ATTR_ENUM(Enum, name) Enum,
    PM_ATTR_LIST(PM_ATTR_ENUM)
#undef PM_ATTR_ENUM
        Count
};
constexpr int kAttrCount = static_cast<int>(Attr::Count);

// ---- interned strs: made once, never written again --------------------------

// Interned identifiers: S.str_<identifier> is the str "<identifier>". The
// names of the methods (methodlist.h) and of the attributes that __init__
// sets (PM_ATTR_LIST) are interned from their own lists.
// clang-format off
#define PM_NAME_LIST(X)                                                          \
    X(__builtins__) X(__import__) X(__name__) X(__module__) X(__qualname__)      \
    X(__doc__) X(__class__) X(__path__) X(__file__) X(__prepare__) X(__test__)   \
    X(__spec__) X(_initializing) X(name) X(name_from) X(log) X(debug)            \
    X(ConnectionInfraError) X(getfile) X(os) X(pkgutil) X(importlib)             \
    X(entry_points) X(ENTRYPOINT_GROUP) X(supported_chassis) X(keys) X(cls)      \
    X(path) X(data) X(islower) X(isdigit) X(format) X(split) X(endswith)         \
    X(dirname) X(walk_packages) X(import_module) X(get) X(module) X(load)        \
    X(group) X(setter) X(linux) X(single_rp) X(zelmic) X(inspect) X(errors)      \
    X(PluginManager)
// clang-format on

// Other interned texts: S.str_<field> is the str given.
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

// The strs the methods work with. Lifetime: made while the module is first
// executed (init_state_constants(), before the class exists, so before any
// method can run) and kept for the life of the process; a later execution
// only fills what a failed one left empty. Nothing writes them after that:
// every thread reads them without a lock.
struct Strings {
#define PM_STR_FIELD(n, ...) PyObject* str_##n = nullptr;
#define PM_LISTED_STR_FIELD(Enum, n, ...) PM_STR_FIELD(n)
    PM_NAME_LIST(PM_STR_FIELD)
    PM_METHOD_LIST(PM_LISTED_STR_FIELD, , , )
    PM_ATTR_LIST(PM_LISTED_STR_FIELD)
    PM_TEXT_LIST(PM_STR_FIELD)
#undef PM_LISTED_STR_FIELD
#undef PM_STR_FIELD

    // Keyword-name tuples of the calls the methods make: of the keyword
    // call of each method (PM_KEYWORD_CALL_LIST; nullptr: none), and of
    // entry_points(group=...).
    PyObject* kw_call[kMethodCount] = {};
    PyObject* kw_group = nullptr;
};

extern Strings S;

// The name of a method.
inline PyObject* method_name(Method m) {
    static constexpr PyObject* Strings::*kNames[kMethodCount] = {
#define PM_METHOD_NAME(Enum, name, ...) &Strings::str_##name,
        PM_METHOD_LIST(PM_METHOD_NAME, , , )
#undef PM_METHOD_NAME
    };
    return S.*kNames[static_cast<int>(m)];
}

// The keyword names of the keyword call of M (PM_KEYWORD_CALL_LIST), in its
// order.
template <Method M>
PyObject* keyword_names() {
    static_assert(std::size(KeywordCall<M>::keywords) > 0);
    return S.kw_call[static_cast<int>(M)];
}

// ---- the module binding: written while the module is set up ---------------

// The module the methods act for. Lifetime: written while the module is
// created and executed (bind_state_module(), the class's construction),
// which the import system runs on one thread at a time and which ends
// before any method can run; cleared only when that execution fails
// (unbind_state_module()). The methods read it without a lock.
struct ModuleBinding {
    // The initialised module, the namespace the methods resolve their
    // globals in, and the builtins they fall back to.
    PyObject* live_module = nullptr;
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    // The interpreter that first created the module (written by the first
    // creation, never again).
    int64_t interpreter_id = -1;

    // Weak references to the method objects put into the class, by Method
    // (weak, so that a method taken out of the class can be collected);
    // none for the static methods and the property.
    PyObject* own[kMethodCount] = {};
};

extern ModuleBinding g_binding;

// ---- what the module learnt of the interpreter at start ---------------------

// Lifetime: written while the module is first executed, before the class
// exists (again by an execution after a failed one, with the same result);
// read by every thread without a lock.
struct InterpreterFacts {
    // How key tables of exact strs only are told apart (see compat.h).
    compat::StrOnlyTables str_tables;

    // The dict watcher of the fast-path guards (see fastpath.h), which ends
    // what was noted of a namespace at its first change (-1: none, the
    // general path). Set once, by the first execution that gets one.
    int watcher = -1;
};

extern InterpreterFacts g_interpreter;

// ---- the guard cache: rewritten by the calls ---------------------------------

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
    uint32_t resolves_as_assumed = 0;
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
    static constexpr PyObject* Strings::*kNames[kAttrCount] = {
#define PM_ATTR_NAME(Enum, name) &Strings::str_##name,
        PM_ATTR_LIST(PM_ATTR_NAME)
#undef PM_ATTR_NAME
    };
    return S.*kNames[static_cast<int>(a)];
}

// Makes the names, texts and keyword tuples; 0 or -1. Repeated harmlessly.
int init_state_constants();
// Binds the module and its namespace (with the builtins it falls back to)
// as the process's own; 0 or -1.
int bind_state_module(PyObject* module);
// Forgets the module after a failed execution.
void unbind_state_module();

}  // namespace pm
