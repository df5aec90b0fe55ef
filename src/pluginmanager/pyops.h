// The Python-level operations the method bodies are made of: each performs
// what one Python expression or statement does, on whatever object arrives.
#pragma once

#include "refs.h"
#include "state.h"

namespace pm {

// A module-level name: the module namespace, then the builtins; NameError
// "name '...' is not defined" when it is in neither.
Ref global(PyObject* name);

// obj.name
Ref getattr(PyObject* obj, PyObject* name);
// callable(), callable(arg)
Ref call0(PyObject* callable);
Ref call1(PyObject* callable, PyObject* arg);
// obj.name(), obj.name(arg)
Ref call_method0(PyObject* obj, PyObject* name);
Ref call_method1(PyObject* obj, PyObject* name, PyObject* arg);
// obj.name(*args[1:nargs], **dict(zip(kwnames, args[nargs:]))); args[0] is obj.
Ref call_method_kw(PyObject* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// KeyError(key), as a dict's subscription raises it; always an empty Ref.
Ref raise_key_error(PyObject* key);
// The value of `key` in the dict `dict` (no __missing__, no override of a
// subclass) into `value`: 1 found, 0 absent, -1 error.
inline int dict_lookup(PyObject* dict, PyObject* key, Ref& value) {
#if PM_HAS_DICT_GET_ITEM_REF
    PyObject* found = nullptr;
    int rc = PyDict_GetItemRef(dict, key, &found);
    value = Ref::steal(found);
    return rc;
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);
    value = Ref::borrow(found);
    return found != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// container[key]. An exact dict is read directly: the same lookup (and the
// same comparisons) as its subscription, without the dispatch.
inline Ref item(PyObject* container, PyObject* key) {
    if (PyDict_CheckExact(container)) {
        Ref value;
        int found = dict_lookup(container, key, value);
        if (found > 0) return value;
        return found < 0 ? Ref() : raise_key_error(key);
    }
    return Ref::steal(PyObject_GetItem(container, key));
}

// a + b, as Python's + operator (exact str operands take the short way).
Ref add(PyObject* a, PyObject* b);
// str(obj).
Ref str_of(PyObject* obj);
// str(obj), passed once more through format(..., "") when the result is a
// subclass of str.
Ref str_formatted(PyObject* obj);
// fmt % value, as Python's % operator.
Ref percent(PyObject* fmt, PyObject* value);
// A new str from UTF-8 text.
inline Ref text(const char* utf8) {
    return Ref::steal(PyUnicode_FromString(utf8));
}
// bool(obj); -1 with the error set. None and exact strs answer in place.
inline int truth(PyObject* obj) {
    if (obj == Py_None) return 0;
    if (PyUnicode_CheckExact(obj)) return PyUnicode_GET_LENGTH(obj) != 0;
    return PyObject_IsTrue(obj);
}
// a == b judged by its truth value; -1 with the error set.
int equals(PyObject* a, PyObject* b);
// key in container; -1 with the error set.
inline int contains(PyObject* container, PyObject* key) {
    return PySequence_Contains(container, key);
}

// `raise obj`, as Python's raise statement does it. Always returns nullptr.
PyObject* raise_object(PyObject* obj);
// `raise exc_class(message)`. Always returns nullptr.
PyObject* raise_with(PyObject* exc_class, PyObject* message);

// `raise ConnectionInfraError(<message>)`: the name is looked up first, then
// the message is built by `make`, then the class is called and the result
// raised. Always returns nullptr.
template <class MakeMessage>
PyObject* raise_infra(MakeMessage make) {
    Ref cls = global(S.str_ConnectionInfraError);
    if (!cls) return nullptr;
    Ref message = make();
    if (!message) return nullptr;
    return raise_with(cls.get(), message.get());
}
// The same with a constant message.
PyObject* raise_infra(const char* message);

// `log.debug(<message>)` through the module's `log`, result discarded; the
// message is built by `make` after `debug` has been fetched. 0 or -1.
template <class MakeMessage>
int log_debug(MakeMessage make) {
    Ref log = global(S.str_log);
    if (!log) return -1;
    Ref debug = getattr(log.get(), S.str_debug);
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
Ref import_module_level(PyObject* name, PyObject* locals, PyObject* fromlist, int level);

}  // namespace pm
