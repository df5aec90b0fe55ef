// The method object type: a C++ function that binds and takes its
// arguments the way a Python function defined in a class body does.
#include "function.h"

#include "calldepth.h"
#include "methodlist.h"

#include <structmember.h>

#include <utility>

namespace pm {

namespace {

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const MethodShape* shape;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* dict;
    PyObject* defaults;     // tuple of the defaults of the trailing parameters
    PyObject* annotations;  // made on first use
    PyObject* weakrefs;
    int required;  // the number of parameters without a default
    PyObject* param_names[kMaxParams];
};

Function* as_function(PyObject* o) {
    return reinterpret_cast<Function*>(o);
}

int count_required(const MethodShape* shape) {
    int n = 0;
    while (n < shape->nparams && !shape->params[n].has_default) ++n;
    return n;
}

// The default of parameter i (borrowed), from the defaults tuple.
PyObject* default_of(Function* f, int i) {
    return PyTuple_GET_ITEM(f->defaults, i - f->required);
}

// A new reference to the default a parameter declares.
PyObject* make_default(const Param& param) {
    if (param.default_text == nullptr) return Py_NewRef(Py_None);
    return PyUnicode_InternFromString(param.default_text);
}

// ---- argument errors, worded as the interpreter words them ---------------

// The method's qualified name, which another thread may replace at any
// time (where no interpreter lock keeps it out).
Ref qualname_of(Function* f) {
    Ref name;
    PM_BEGIN_OBJECT_LOCKED(reinterpret_cast<PyObject*>(f))
    name = Ref::borrow(f->qualname);
    PM_END_OBJECT_LOCKED
    return name;
}

void too_many_positional(Function* f, Py_ssize_t given) {
    int total = f->shape->nparams;
    int required = f->required;
    if (required == total) {
        PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given",
                     qualname_of(f).get(), total, total == 1 ? "" : "s", given,
                     given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%U() takes from %d to %d positional arguments but %zd %s given",
                     qualname_of(f).get(), required, total, given, given == 1 ? "was" : "were");
    }
}

void missing_arguments(Function* f, PyObject* const* slots) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return;
    for (int i = 0; i < f->shape->nparams; ++i) {
        if (slots[i] != nullptr || f->shape->params[i].has_default) continue;
        Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", f->param_names[i]));
        if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) return;
    }
    Py_ssize_t n = PyList_GET_SIZE(names.get());
    Ref listed;
    if (n == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else {
        Ref head = Ref::steal(PyList_GetSlice(names.get(), 0, n - 1));
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        if (!head || !sep) return;
        Ref joined = Ref::steal(PyUnicode_Join(sep.get(), head.get()));
        if (!joined) return;
        listed = Ref::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", joined.get(),
                                                 PyList_GET_ITEM(names.get(), n - 1)));
    }
    if (!listed) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 qualname_of(f).get(), n, n == 1 ? "" : "s", listed.get());
}

// The parameter a keyword names: its index, -1 for none, -2 for a key that
// is not a str, -3 for an error raised while comparing. Names are matched
// by identity first, then by keyword == name, as the interpreter matches them.
int find_keyword(Function* f, PyObject* key) {
    if (!PyUnicode_Check(key)) return -2;
    for (int i = 0; i < f->shape->nparams; ++i)
        if (f->param_names[i] == key) return i;
    for (int i = 0; i < f->shape->nparams; ++i) {
        int eq = PyObject_RichCompareBool(key, f->param_names[i], Py_EQ);
        if (eq < 0) return -3;
        if (eq) return i;
    }
    return -1;
}

// "... got an unexpected keyword argument 'x'", with the interpreter's
// "Did you mean 'y'?" where it offers one.
void unexpected_keyword(Function* f, PyObject* key) {
    Ref suggestion = Ref::steal(compat::suggested_name(f->param_names, f->shape->nparams, key));
    // An error met while looking for a suggestion gives way to the
    // TypeError, as in the interpreter.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 suggestion ? "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?"
                            : "%U() got an unexpected keyword argument '%S'",
                 qualname_of(f).get(), key, suggestion.get());
}

// Puts the keyword arguments into their slots, after the positional ones;
// 0 on success.
int bind_keywords(Function* f, PyObject* const* values, PyObject* kwnames, PyObject** slots) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int index = find_keyword(f, key);
        if (index == -3) return -1;
        if (index == -2) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname_of(f).get());
            return -1;
        }
        if (index < 0) {
            unexpected_keyword(f, key);
            return -1;
        }
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         qualname_of(f).get(), key);
            return -1;
        }
        slots[index] = values[k];
    }
    return 0;
}

// Fills slots[0..nparams) from a vectorcall; 0 on success. The checks come
// in the interpreter's order: the keywords, then the number of positional
// arguments, then the missing ones.
int bind_arguments(Function* f, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                   PyObject** slots) {
    const MethodShape* shape = f->shape;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const int required = f->required;
    const Py_ssize_t npositional = nargs < shape->nparams ? nargs : shape->nparams;
    for (Py_ssize_t i = 0; i < npositional; ++i) slots[i] = args[i];
    if (kwnames == nullptr && nargs >= required && nargs <= shape->nparams) {
        // Positional arguments only: the rest come from the defaults tuple,
        // which holds those of the trailing parameters.
        for (Py_ssize_t i = nargs; i < shape->nparams; ++i)
            slots[i] = PyTuple_GET_ITEM(f->defaults, i - required);
        return 0;
    }
    if (bind_keywords(f, args + nargs, kwnames, slots) < 0) return -1;
    if (nargs > shape->nparams) {
        too_many_positional(f, nargs);
        return -1;
    }
    for (int i = 0; i < shape->nparams; ++i) {
        if (slots[i] != nullptr) continue;
        if (i < required) {
            missing_arguments(f, slots);
            return -1;
        }
        slots[i] = PyTuple_GET_ITEM(f->defaults, i - required);
    }
    return 0;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Function* f = as_function(callable);
    PyObject* slots[kMaxParams] = {};
    if (bind_arguments(f, args, nargsf, kwnames, slots) < 0) return nullptr;
    // No reference of its own is taken on the method object: the caller
    // holds one for the call, which keeps the defaults the slots borrow
    // alive whatever the body does to the class. (An increment here would
    // be an atomic one on a shared object for every call without the
    // interpreter lock, where two threads calling the same method would
    // contend for it.)
    CallDepth depth(Counted::AsFrameOnCStack);
    if (!depth.entered()) return nullptr;
    return f->shape->body(slots);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    for (PyObject* p : f->param_names) Py_VISIT(p);
    return 0;
}

// Breaks reference cycles. The name and qualified name become "", as they
// do on Python's own functions, so that the object stays printable and
// callable if something still holds it.
void clear_to_empty(PyObject** field) {
    PyObject* empty = PyUnicode_New(0, 0);  // the shared "", which cannot fail
    if (*field != nullptr && empty != nullptr)
        Py_SETREF(*field, empty);
    else
        Py_XDECREF(empty);
}

int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    clear_to_empty(&f->name);
    clear_to_empty(&f->qualname);
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->defaults);
    for (PyObject*& p : f->param_names) Py_CLEAR(p);
    PyObject_GC_Del(self);
}

// The fields below may be read and replaced by several threads at once
// where no interpreter lock keeps them apart: each is read and written under
// the method object's own lock, and what it held is let go after that.
// __name__ and __qualname__ take str values only, as on Python functions.
int set_str_field(PyObject* self, PyObject** field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Ref old;
    PM_BEGIN_OBJECT_LOCKED(self)
    old = Ref::steal(std::exchange(*field, Py_NewRef(value)));
    PM_END_OBJECT_LOCKED
    return 0;
}
PyObject* get_field(PyObject* self, PyObject* const* field) {
    Ref value;
    PM_BEGIN_OBJECT_LOCKED(self)
    value = Ref::borrow(*field);
    PM_END_OBJECT_LOCKED
    return value.release();
}

PyObject* get_name(PyObject* self, void*) {
    return get_field(self, &as_function(self)->name);
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str_field(self, &as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    return get_field(self, &as_function(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_field(self, &as_function(self)->qualname, value, "__qualname__");
}
// __annotations__: an empty dict of its own, as a function without
// annotations has; replaceable by another dict.
PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    Ref fresh;
    PM_BEGIN_OBJECT_LOCKED(self)
    if (f->annotations == nullptr) f->annotations = PyDict_New();
    fresh = Ref::borrow(f->annotations);
    PM_END_OBJECT_LOCKED
    return fresh.release();
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Ref old;
    PM_BEGIN_OBJECT_LOCKED(self)
    old = Ref::steal(std::exchange(as_function(self)->annotations, Py_XNewRef(value)));
    PM_END_OBJECT_LOCKED
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->defaults;
    return Py_NewRef(PyTuple_GET_SIZE(d) ? d : Py_None);
}

// "(self, os=None, chassis_type='single_rp')": lets inspect.signature()
// describe the method.
PyObject* get_text_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (int i = 0; i < f->shape->nparams; ++i) {
        Ref part =
            !f->shape->params[i].has_default
                ? Ref::borrow(f->param_names[i])
                : Ref::steal(PyUnicode_FromFormat("%U=%R", f->param_names[i], default_of(f, i)));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    Ref joined = sep ? Ref::steal(PyUnicode_Join(sep.get(), parts.get())) : Ref();
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("(%U)", joined.get());
}

// Pickles (and copies) as a reference to the class attribute, as Python
// functions do.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject FunctionType = {
    // The head's macro brings its own trailing comma.
    // clang-format off
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelmic.core.pluginmanager.function",
    // clang-format on
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "Method of PluginManager implemented in C++.",
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(Function, weakrefs),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};

}  // namespace

int ready_function_type() {
    if (PyType_HasFeature(&FunctionType, Py_TPFLAGS_READY)) return 0;
    return PyType_Ready(&FunctionType);
}

Ref make_function(const MethodShape* shape, const char* doc, PyObject* name, PyObject* owner,
                  PyObject* module_name) {
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (f == nullptr) return Ref();
    f->vectorcall = function_vectorcall;
    f->shape = shape;
    f->name = f->qualname = f->doc = f->module = f->dict = f->defaults = nullptr;
    f->annotations = f->weakrefs = nullptr;
    for (PyObject*& p : f->param_names) p = nullptr;
    // Handed to the garbage collector only once fully set up.
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));

    f->name = Py_NewRef(name);
    f->qualname = PyUnicode_FromFormat("%U.%U", owner, f->name);
    if (f->qualname == nullptr) return Ref();
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    if (f->doc == nullptr) return Ref();
    f->module = Py_NewRef(module_name);
    const int required = f->required = count_required(shape);
    f->defaults = PyTuple_New(shape->nparams - required);
    if (f->defaults == nullptr) return Ref();
    for (int i = 0; i < shape->nparams; ++i) {
        f->param_names[i] = PyUnicode_InternFromString(shape->params[i].name);
        if (f->param_names[i] == nullptr) return Ref();
        if (i >= required) {
            PyObject* value = make_default(shape->params[i]);
            if (value == nullptr) return Ref();
            PyTuple_SET_ITEM(f->defaults, i - required, value);
        }
    }
    PyObject_GC_Track(self.get());
    return self;
}

}  // namespace pm
