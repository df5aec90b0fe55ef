// Shared machinery of the pluginmanager extension: owning references,
// interned names, module-global lookup, the small Python-level operations
// that the methods are made of, and the method object type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace pm {

// ---------------------------------------------------------------------------
// Owning reference: releases what it holds when it goes out of scope.
// An empty Ref means "failed, with the Python error set".
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;  // the old value is released by o's destructor
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }

// Takes the pending exception off the thread, normalised, to be raised
// again by restore(); released if it never is.
class CaughtException {
public:
    CaughtException() noexcept {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        tb_ = Ref::steal(tb);
    }
    PyObject* value() const noexcept { return value_.get(); }
    void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), tb_.release()); }

private:
    Ref type_, value_, tb_;
};

// Makes a caught exception the one "being handled" (as inside an except
// block) for the lifetime of the guard: exceptions raised meanwhile take it
// as their context, and the thread's handled-exception slot gets back what
// it held before, as at the end of an except block.
class HandledException {
public:
    explicit HandledException(PyObject* exc) noexcept
        : item_(PyThreadState_Get()->exc_info) {
#if PY_VERSION_HEX < 0x030B0000
        saved_type_ = std::exchange(item_->exc_type, Py_NewRef(Py_TYPE(exc)));
        saved_tb_ = std::exchange(item_->exc_traceback, PyException_GetTraceback(exc));
#endif
        saved_value_ = std::exchange(item_->exc_value, Py_NewRef(exc));
    }
    ~HandledException() {
#if PY_VERSION_HEX < 0x030B0000
        Py_XSETREF(item_->exc_type, saved_type_);
        Py_XSETREF(item_->exc_traceback, saved_tb_);
#endif
        Py_XSETREF(item_->exc_value, saved_value_);
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    _PyErr_StackItem* item_;
#if PY_VERSION_HEX < 0x030B0000
    PyObject* saved_type_ = nullptr;
    PyObject* saved_tb_ = nullptr;
#endif
    PyObject* saved_value_ = nullptr;
};

// Takes the pending exception if it is an instance of `type` (or a
// subclass); returns the normalised exception, or an empty Ref (leaving any
// other error pending).
Ref catch_exception(PyObject* type);

// ---------------------------------------------------------------------------
// Interned names and constant strings, made once per process.
struct Names {
#define PM_NAME_LIST(X)                                                        \
    X(__builtins__) X(__import__) X(__name__) X(__module__) X(__qualname__)    \
    X(__doc__) X(__class__) X(__path__) X(__file__) X(__prepare__) X(name)     \
    X(log) X(debug) X(ConnectionInfraError) X(getfile) X(os) X(pkgutil)        \
    X(importlib) X(entry_points) X(ENTRYPOINT_GROUP) X(supported_os)           \
    X(supported_chassis) X(chassis_type_list) X(_plugins) X(keys) X(cls)       \
    X(path) X(data) X(islower) X(isdigit) X(format) X(split) X(endswith)       \
    X(dirname) X(walk_packages) X(import_module) X(get) X(module) X(load)      \
    X(group) X(platform) X(model) X(submodel) X(chassis_type) X(output)        \
    X(print_tree) X(validate_arguments) X(validate_model)                      \
    X(validate_submodel) X(validate_platform) X(validate_os)                   \
    X(validate_chassis_type) X(setter) X(linux) X(single_rp) X(plugin)         \
    X(zelmic) X(inspect) X(errors)
#define PM_NAME_FIELD(n) PyObject* n = nullptr;
    PM_NAME_LIST(PM_NAME_FIELD)
#undef PM_NAME_FIELD
    PyObject* zelmic_plugins = nullptr;      // "zelmic.plugins"
    PyObject* importlib_metadata = nullptr;  // "importlib.metadata"
    PyObject* empty = nullptr;               // ""
    PyObject* newline = nullptr;             // "\n"
    PyObject* slash = nullptr;               // "/"
    PyObject* dot = nullptr;                 // "."
};
extern Names S;
int init_names();

// Interns each text into its slot, once per process; 0 or -1.
struct InternedText {
    PyObject** slot;
    const char* text;
};
int intern_texts(std::initializer_list<InternedText> texts);

// The module namespace the methods resolve their globals in, and the
// builtins they fall back to (process-wide, set by the module's exec step).
extern PyObject* g_globals;
extern PyObject* g_builtins;

// ---------------------------------------------------------------------------
// Python-level operations.

// A module-level name: the module namespace, then the builtins; NameError
// "name '...' is not defined" when it is in neither.
Ref global(PyObject* name);

Ref getattr(PyObject* obj, PyObject* name);
Ref call0(PyObject* callable);
Ref call1(PyObject* callable, PyObject* arg);
Ref call_method0(PyObject* obj, PyObject* name);
Ref call_method1(PyObject* obj, PyObject* name, PyObject* arg);
// obj.name(*args, **dict(zip(kwnames, args[nargs:]))); args[0] is obj.
Ref call_method_kw(PyObject* name, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);

// a + b, as Python's + operator (exact str operands take the short way).
Ref add(PyObject* a, PyObject* b);
// str(obj).
Ref str_of(PyObject* obj);
// str(obj), passed once more through format(..., "") when the result is a
// subclass of str.
Ref str_formatted(PyObject* obj);
// fmt % value, as Python's % operator.
Ref percent(PyObject* fmt, PyObject* value);
// The truth value; -1 with the error set.
inline int truth(PyObject* obj) { return PyObject_IsTrue(obj); }
// a == b judged by its truth value; -1 with the error set.
int equals(PyObject* a, PyObject* b);
// key in container; -1 with the error set.
inline int contains(PyObject* container, PyObject* key) {
    return PySequence_Contains(container, key);
}

// `raise obj`, as Python's raise statement does it. Always returns nullptr.
PyObject* raise_object(PyObject* obj);
// Calls `exc_class(message)` and raises the result. Always returns nullptr.
PyObject* raise_with(PyObject* exc_class, PyObject* message);
// Looks up ConnectionInfraError, raises it with a constant message.
PyObject* raise_infra(const char* message);

// log.debug(message) through the module's `log`, result discarded; the
// message is built by `make` after `debug` has been fetched.
template <class MakeMessage>
int log_debug(MakeMessage make) {
    Ref log = global(S.log);
    if (!log) return -1;
    Ref debug = getattr(log.get(), S.debug);
    if (!debug) return -1;
    Ref message = make();
    if (!message) return -1;
    return call1(debug.get(), message.get()) ? 0 : -1;
}

// `from <module> import <name>` after the import: the attribute, or a loaded
// submodule of that name, or ImportError "cannot import name ..." (worded
// as the running interpreter's statement words it when `as_statement`).
Ref import_from(PyObject* module, PyObject* name, bool as_statement = false);
// __import__(name, globals, locals, fromlist, level) through the builtins'
// __import__, as an import statement does it.
Ref import_module_level(PyObject* name, PyObject* locals, PyObject* fromlist,
                        int level);

// ---------------------------------------------------------------------------
// Method objects: C++ functions that behave like Python functions in a
// class body (binding, argument handling, __name__/__qualname__/__doc__).

enum class Default { Required, None, SingleRp, Plugin };

struct Param {
    const char* name;
    Default def;
};

constexpr int kMaxParams = 8;

// args[i] holds parameter i (borrowed, defaults filled in).
using Impl = PyObject* (*)(PyObject* const* args);

struct MethodShape {
    const char* name;
    const char* doc;  // nullptr: no docstring
    Param params[kMaxParams];
    int nparams;
    Impl impl;
};

int ready_function_type();
// A new method object for `shape`, with __qualname__ "<owner>.<name>" and
// __module__ `module_name`.
Ref make_function(const MethodShape* shape, PyObject* owner,
                  PyObject* module_name);

// ---------------------------------------------------------------------------
// Method bodies, by subsystem.
namespace registry {
PyObject* register_plugin(PyObject* const* a);
PyObject* unregister_plugin(PyObject* const* a);
PyObject* get_plugin(PyObject* const* a);
}  // namespace registry
namespace validation {
PyObject* validate_model(PyObject* const* a);
PyObject* validate_submodel(PyObject* const* a);
PyObject* validate_platform(PyObject* const* a);
PyObject* validate_os(PyObject* const* a);
PyObject* validate_chassis_type(PyObject* const* a);
PyObject* validate_arguments(PyObject* const* a);
}  // namespace validation
namespace discovery {
PyObject* discover_builtin_plugins(PyObject* const* a);
PyObject* discover_external_plugins(PyObject* const* a);
}  // namespace discovery
namespace treetext {
PyObject* print_tree(PyObject* const* a);
PyObject* repr(PyObject* const* a);
}  // namespace treetext

}  // namespace pm
