// The general renderer of print_tree (see treetext.h): whatever the data
// and the output, each step as the Python method takes it.
#include "treetext.h"

namespace pm::treetext {

namespace {

// output + " = " + str(data)
Ref leaf_line(PyObject* output, PyObject* data) {
    Ref head = add(output, S.str_equals_sep);
    if (!head) return head;
    Ref text = str_of(data);
    if (!text) return text;
    return add(head.get(), text.get());
}

}  // namespace

int append_child(TextAccumulator& acc, PyObject* child_text, PyObject* key, PyObject* last_key) {
    int is_last = equals(key, last_key);
    if (is_last < 0) return -1;
    PyObject* separator_line = is_last ? S.str_plain_line : S.str_bar_line;
    Ref lines = PyUnicode_CheckExact(child_text)
                    ? Ref::steal(PyUnicode_Split(child_text, S.str_newline, -1))
                    : call_method1(child_text, S.str_split, S.str_newline);
    if (!lines) return -1;
    Ref iter = Ref::steal(PyObject_GetIter(lines.get()));
    if (!iter) return -1;
    bool first = true;
    while (Ref line = Ref::steal(PyIter_Next(iter.get()))) {
        PyObject* prefix = separator_line;
        if (first) {
            // Compared again rather than reusing is_last: the method makes a
            // second comparison for the first line, and a key with its own
            // __eq__ sees (and may answer) each one.
            int last_again = equals(key, last_key);
            if (last_again < 0) return -1;
            if (last_again) prefix = S.str_bar_line;
            first = false;
        }
        Ref text = str_of(line.get());
        if (!text || acc.append_line(prefix, text.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* render_general(PyObject* self, PyObject* data, PyObject* output) {
    int nonempty = truth(data);
    if (nonempty < 0) return nullptr;
    if (!nonempty) return Py_NewRef(S.str_empty);
    // `data == {}` and isinstance(data, dict) are false, and run no Python
    // code, for an exact str or a class of the plain metaclass.
    if (PyUnicode_CheckExact(data) || Py_IS_TYPE(data, &PyType_Type))
        return leaf_line(output, data).release();
    Ref empty_dict = Ref::steal(PyDict_New());
    if (!empty_dict) return nullptr;
    int is_empty = equals(data, empty_dict.get());
    if (is_empty < 0) return nullptr;
    if (is_empty) return Py_NewRef(S.str_empty);
    int is_dict = PyObject_IsInstance(data, reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is_dict < 0) return nullptr;
    if (!is_dict) return leaf_line(output, data).release();

    Ref keys = call_method0(data, S.str_keys);
    if (!keys) return nullptr;
    Ref sorted_keys = Ref::steal(PySequence_List(keys.get()));
    if (!sorted_keys || PyList_Sort(sorted_keys.get()) < 0) return nullptr;
    Py_ssize_t count = PyList_GET_SIZE(sorted_keys.get());
    if (count == 0) {
        // A mapping that is true and not equal to {} but lists no keys: the
        // method's sorted_keys[-1] fails so.
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    Ref last_key = Ref::borrow(PyList_GET_ITEM(sorted_keys.get(), count - 1));

    TextAccumulator acc(output);
    if (acc.start() < 0) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted_keys.get()); ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(sorted_keys.get(), i));
        const SelfPrintTree method(self);
        if (!method.found()) return nullptr;
        Ref value = item(data, key.get());
        if (!value) return nullptr;
        Ref label = add(S.str_child_prefix, key.get());
        if (!label) return nullptr;
        Ref child = method(value.get(), label.get());
        if (!child || append_child(acc, child.get(), key.get(), last_key.get()) < 0) return nullptr;
    }
    return acc.finish().release();
}

}  // namespace pm::treetext
