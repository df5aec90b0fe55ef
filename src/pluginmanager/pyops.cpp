// The small Python-level operations that the method bodies are made of.
#include "pyops.h"

#include <cstring>

namespace pm {

namespace {

// NameError "name '...' is not defined", carrying the name as Python's own
// lookup does.
void raise_name_error(PyObject* name) {
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    if (!message) return;
    Ref exc = call1(PyExc_NameError, message.get());
    if (!exc) return;
    // Failing to set `name` is cleared, so the NameError is still raised, just without that
    // attribute.
    if (PyObject_SetAttr(exc.get(), S.str_name, name) < 0) PyErr_Clear();
    PyErr_SetObject(PyExc_NameError, exc.get());
}

}  // namespace

// Looks in the module's globals first, then the builtins, as a Python name lookup does.
Ref global(PyObject* name) {
    Ref found;
    for (PyObject* dict : {g_binding.globals, g_binding.builtins}) {
        // A dict not yet bound counts as absent; rc 1 returns the value found, and rc -1 returns
        // the empty Ref with the lookup's error set.
        int rc = dict != nullptr ? dict_lookup(dict, name, found) : 0;
        if (rc != 0) return found;  // found, or the error
    }
    raise_name_error(name);
    return Ref();
}

Ref getattr(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

Ref call0(PyObject* callable) {
    return Ref::steal(PyObject_CallNoArgs(callable));
}

Ref call1(PyObject* callable, PyObject* arg) {
    return Ref::steal(PyObject_CallOneArg(callable, arg));
}

Ref call_method0(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
}

Ref call_method1(PyObject* obj, PyObject* name, PyObject* arg) {
    return Ref::steal(PyObject_CallMethodOneArg(obj, name, arg));
}

Ref call_method_kw(PyObject* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return Ref::steal(PyObject_VectorcallMethod(name, args, static_cast<size_t>(nargs), kwnames));
}

Ref add(PyObject* a, PyObject* b) {
    // Only exact strs take the direct concatenation; a str subclass goes through the + protocol,
    // so its own __add__ or __radd__ still runs.
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b))
        return Ref::steal(PyUnicode_Concat(a, b));
    return Ref::steal(PyNumber_Add(a, b));
}

Ref str_of(PyObject* obj) {
    return Ref::steal(PyObject_Str(obj));
}

Ref str_formatted(PyObject* obj) {
    Ref text = str_of(obj);
    // A subclass result goes through format(text, ""), so the subclass's __format__ gets its turn,
    // as an f-string field would give it.
    if (!text || PyUnicode_CheckExact(text.get())) return text;
    return Ref::steal(PyObject_Format(text.get(), S.str_empty));
}

Ref percent(PyObject* fmt, PyObject* value) {
    return Ref::steal(PyNumber_Remainder(fmt, value));
}

Ref raise_key_error(PyObject* key) {
    // The key goes in a tuple of its own, so that a tuple key is shown whole.
    Ref args = Ref::steal(PyTuple_Pack(1, key));
    // If the tuple cannot be made, its error stays set in place of the KeyError; the Ref returned
    // is empty either way.
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
    return Ref();
}

int equals(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        // Equal strs have the same length and the same kind of storage.
        if (a == b) return 1;
        const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
        const int kind = PyUnicode_KIND(a);
        // For example "ab" and "abc" fail on length before any bytes are compared; strs of equal
        // length and kind are compared byte for byte over length times kind bytes.
        return length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
               memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * kind) ==
                   0;
    }
    // Anything else goes through ==, whose result may be any object; truth() reduces it to 0 or 1,
    // or -1 if bool() of it fails.
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!result) return -1;
    return truth(result.get());
}

PyObject* raise_object(PyObject* obj) {
    // An exception class is instantiated with no arguments first; a class whose call returns a
    // non-exception gets the TypeError that Python's raise gives.
    if (PyExceptionClass_Check(obj)) {
        Ref instance = call0(obj);
        if (!instance) return nullptr;
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of "
                         "BaseException, not %R",
                         obj, reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
            return nullptr;
        }
        PyErr_SetObject(obj, instance.get());
        return nullptr;
    }
    if (PyExceptionInstance_Check(obj)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(obj)), obj);
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
}

PyObject* raise_with(PyObject* exc_class, PyObject* message) {
    // The class is called here, so an error inside its constructor is what gets raised; a
    // non-exception result becomes a TypeError in raise_object().
    Ref exc = call1(exc_class, message);
    if (!exc) return nullptr;
    return raise_object(exc.get());
}

PyObject* raise_infra(const char* message) {
    // The constant is wrapped in a maker, so ConnectionInfraError is looked up before the message
    // str is created.
    return raise_infra([message] { return text(message); });
}

Ref import_module_level(PyObject* name, PyObject* locals, PyObject* fromlist, int level) {
    // __import__ is read from the builtins on every call, so a replaced builtins.__import__ is
    // honoured; no builtins bound gives the ImportError below.
    PyObject* import_func = g_binding.builtins
                                ? PyDict_GetItemWithError(g_binding.builtins, S.str___import__)
                                : nullptr;
    if (import_func == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    // Holds its own reference to the borrowed function, since the import it runs may change the
    // builtins dict.
    Ref keep = Ref::borrow(import_func);
    Ref level_obj = Ref::steal(PyLong_FromLong(level));
    if (!level_obj) return Ref();
    // Without bound globals None is passed, and relative imports then cannot resolve a package.
    PyObject* args[] = {name, g_binding.globals ? g_binding.globals : Py_None, locals,
                        fromlist ? fromlist : Py_None, level_obj.get()};
    return Ref::steal(PyObject_Vectorcall(keep.get(), args, 5, nullptr));
}

namespace {

// Whether the module's __spec__ says that it is still being initialised:
// 1, 0, or -1 with an error, which only newer interpreters pass on.
int still_initializing(PyObject* module) {
    Ref import_record = getattr(module, S.str___spec__);
    // A missing __spec__ or _initializing leaves value empty and initializing -1, with the error
    // pending.
    Ref value = import_record ? getattr(import_record.get(), S.str__initializing) : Ref();
    int initializing = value ? truth(value.get()) : -1;
    if (initializing >= 0) return initializing;
    // AttributeError always means "not initialising"; any other error is cleared too unless the
    // interpreter passes such errors on.
    if (compat::kInitializingReadErrorsPropagate && !PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
}

// The message of a from-import statement that finds no such name, as the
// running interpreter words it; `file` is the module's file or empty.
Ref statement_message(PyObject* module, PyObject* name, PyObject* package, PyObject* file) {
    Ref source =
        package ? Ref::borrow(package) : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!source) return Ref();
    // A module without a file gets the "(unknown location)" wording, and its __spec__ is never
    // read.
    if (file == nullptr)
        return Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                               name, source.get()));
    int initializing = still_initializing(module);
    if (initializing < 0) return Ref();
    return Ref::steal(PyUnicode_FromFormat(
        initializing ? "cannot import name %R from partially initialized module %R "
                       "(most likely due to a circular import) (%S)"
                     : "cannot import name %R from %R (%S)",
        name, source.get(), file));
}

}  // namespace

Ref import_from(PyObject* module, PyObject* name, bool as_statement) {
    Ref value = getattr(module, name);
    // Errors other than AttributeError are passed on unchanged, as the statement does.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref package = getattr(module, S.str___name__);
    if (package && PyUnicode_Check(package.get())) {
        Ref dotted = add(package.get(), S.str_dot);
        // For example module "zelmic" and name "log" give "zelmic.log", which is then looked up
        // among the loaded modules.
        Ref full = dotted ? add(dotted.get(), name) : Ref();
        if (full) {
            Ref submodule = Ref::steal(PyImport_GetModule(full.get()));
            if (submodule) return submodule;
        }
    } else {
        package = Ref();
    }
    // Clears whatever the submodule search left, such as a failed concatenation, so the
    // ImportError below is the only error.
    PyErr_Clear();
    // Carries the module's name and file, as the from-import statement does.
    Ref file = PyModule_Check(module) ? Ref::steal(PyModule_GetFilenameObject(module)) : Ref();
    // A module without a file is not an error here; the message then omits the location.
    PyErr_Clear();
    Ref message = as_statement ? statement_message(module, name, package.get(), file.get())
                               : Ref::steal(PyUnicode_FromFormat("cannot import name %S", name));
    if (!message) return Ref();
    // Without a str __name__ the error's name is None.
    Ref source = package ? package : none();
    PyErr_SetImportError(message.get(), source.get(), file ? file.get() : nullptr);
    if (compat::kImportErrorNamesMissingName && as_statement) {
        // Newer interpreters also name the missing name on the error.
        CaughtException raised;
        // The raised ImportError is taken off the thread to set name_from on it; if setting fails,
        // that error stays pending instead.
        if (raised.value() != nullptr &&
            PyObject_SetAttr(raised.value(), S.str_name_from, name) < 0)
            return Ref();
        raised.restore();
    }
    return Ref();
}

}  // namespace pm
