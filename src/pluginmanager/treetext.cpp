// Tree text: print_tree renders nested dicts with |__ connectors, and a
// manager's repr is its registry rendered under a one-line header.
#include "common.h"

namespace pm::treetext {

namespace {

PyObject* kw_data_output = nullptr;  // ("data", "output")
PyObject* text_equals_sep = nullptr;  // " = "
PyObject* text_child = nullptr;       // "__ "
PyObject* text_bar_line = nullptr;    // "\n  |"
PyObject* text_plain_line = nullptr;  // "\n  "

int init_constants() {
    if (kw_data_output != nullptr) return 0;
    if (intern_texts({{&text_equals_sep, " = "},
                      {&text_child, "__ "},
                      {&text_bar_line, "\n  |"},
                      {&text_plain_line, "\n  "}}) < 0)
        return -1;
    kw_data_output = PyTuple_Pack(2, S.data, S.output);
    return kw_data_output ? 0 : -1;
}

// print_tree(data=data, output=output) on the method found on self; the
// method is looked up before the arguments are evaluated, as in Python.
Ref call_print_tree(PyObject* method, PyObject* data, PyObject* output) {
    PyObject* args[] = {data, output};
    return Ref::steal(PyObject_Vectorcall(method, args, 0, kw_data_output));
}

// `output += line` for every line, as the text grows. While `output` is an
// exact str the lines are kept and joined once at the end; any other object
// gets the += operator line by line until it turns into an exact str.
class TextAccumulator {
public:
    explicit TextAccumulator(PyObject* output) : output_(Ref::borrow(output)) {}

    int append(PyObject* line) {
        if (pieces_) {
            if (PyUnicode_CheckExact(line)) return PyList_Append(pieces_.get(), line);
            // A str subclass may take part in +=: settle the text so far.
            output_ = finish();
            pieces_ = Ref();
            if (!output_) return -1;
        }
        output_ = Ref::steal(PyNumber_InPlaceAdd(output_.get(), line));
        if (!output_) return -1;
        if (PyUnicode_CheckExact(output_.get())) {
            pieces_ = Ref::steal(PyList_New(0));
            if (!pieces_ || PyList_Append(pieces_.get(), output_.get()) < 0) return -1;
        }
        return 0;
    }

    // output += prefix + text, for an exact-str prefix and text.
    int append_line(PyObject* prefix, PyObject* text) {
        if (pieces_ && PyUnicode_CheckExact(text)) {
            if (PyList_Append(pieces_.get(), prefix) < 0) return -1;
            return PyList_Append(pieces_.get(), text);
        }
        Ref line = add(prefix, text);
        return line ? append(line.get()) : -1;
    }

    int start() {
        if (!PyUnicode_CheckExact(output_.get())) return 0;
        pieces_ = Ref::steal(PyList_New(0));
        if (!pieces_) return -1;
        return PyList_Append(pieces_.get(), output_.get());
    }

    Ref finish() {
        if (!pieces_) return output_;
        return Ref::steal(PyUnicode_Join(S.empty, pieces_.get()));
    }

private:
    Ref output_;
    Ref pieces_;
};

// output + " = " + str(data)
Ref leaf_line(PyObject* output, PyObject* data) {
    Ref head = add(output, text_equals_sep);
    if (!head) return head;
    Ref text = str_of(data);
    if (!text) return text;
    return add(head.get(), text.get());
}

// Appends the lines of one child's text, each behind its prefix; 0 or -1.
int append_child(TextAccumulator& acc, PyObject* child_text, PyObject* key,
                 PyObject* last_key) {
    int is_last = equals(key, last_key);
    if (is_last < 0) return -1;
    PyObject* separator_line = is_last ? text_plain_line : text_bar_line;
    Ref lines = PyUnicode_CheckExact(child_text)
                    ? Ref::steal(PyUnicode_Split(child_text, S.newline, -1))
                    : call_method1(child_text, S.split, S.newline);
    if (!lines) return -1;
    Ref iter = Ref::steal(PyObject_GetIter(lines.get()));
    if (!iter) return -1;
    bool first = true;
    while (Ref line = Ref::steal(PyIter_Next(iter.get()))) {
        PyObject* prefix = separator_line;
        if (first) {
            int last_again = equals(key, last_key);
            if (last_again < 0) return -1;
            if (last_again) prefix = text_bar_line;
            first = false;
        }
        Ref text = str_of(line.get());
        if (!text || acc.append_line(prefix, text.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

// print_tree(self, data, output='plugin')
PyObject* print_tree(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    PyObject* output = a[2];
    if (init_constants() < 0) return nullptr;

    int nonempty = truth(data);
    if (nonempty < 0) return nullptr;
    if (!nonempty) return Py_NewRef(S.empty);
    Ref empty_dict = Ref::steal(PyDict_New());
    if (!empty_dict) return nullptr;
    int is_empty = equals(data, empty_dict.get());
    if (is_empty < 0) return nullptr;
    if (is_empty) return Py_NewRef(S.empty);
    int is_dict = PyObject_IsInstance(data, reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is_dict < 0) return nullptr;
    if (!is_dict) return leaf_line(output, data).release();

    Ref keys = call_method0(data, S.keys);
    if (!keys) return nullptr;
    Ref sorted_keys = Ref::steal(PySequence_List(keys.get()));
    if (!sorted_keys || PyList_Sort(sorted_keys.get()) < 0) return nullptr;
    Py_ssize_t count = PyList_GET_SIZE(sorted_keys.get());
    if (count == 0) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    Ref last_key = Ref::borrow(PyList_GET_ITEM(sorted_keys.get(), count - 1));

    TextAccumulator acc(output);
    if (acc.start() < 0) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted_keys.get()); ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(sorted_keys.get(), i));
        Ref method = getattr(self, S.print_tree);
        if (!method) return nullptr;
        Ref value = Ref::steal(PyObject_GetItem(data, key.get()));
        if (!value) return nullptr;
        Ref label = add(text_child, key.get());
        if (!label) return nullptr;
        Ref child = call_print_tree(method.get(), value.get(), label.get());
        if (!child || append_child(acc, child.get(), key.get(), last_key.get()) < 0)
            return nullptr;
    }
    return acc.finish().release();
}

// __repr__(self)
PyObject* repr(PyObject* const* a) {
    PyObject* self = a[0];
    if (init_constants() < 0) return nullptr;
    Ref klass = getattr(self, S.__class__);
    if (!klass) return nullptr;
    Ref class_text = str_of(klass.get());
    if (!class_text) return nullptr;
    Ref id = Ref::steal(PyLong_FromVoidPtr(self));
    Ref id_text = id ? Ref::steal(PyNumber_ToBase(id.get(), 16)) : Ref();
    if (!id_text) return nullptr;
    Ref open = Ref::steal(PyUnicode_FromString("plugins ("));
    Ref at = Ref::steal(PyUnicode_FromString(" at "));
    Ref close = Ref::steal(PyUnicode_FromString(") "));
    if (!open || !at || !close) return nullptr;
    Ref pieces = Ref::steal(
        PyTuple_Pack(5, open.get(), class_text.get(), at.get(), id_text.get(), close.get()));
    Ref output = pieces ? Ref::steal(PyUnicode_Join(S.empty, pieces.get())) : Ref();
    if (!output) return nullptr;
    Ref method = getattr(self, S.print_tree);
    if (!method) return nullptr;
    Ref tree = getattr(self, S._plugins);
    if (!tree) return nullptr;
    return call_print_tree(method.get(), tree.get(), output.get()).release();
}

}  // namespace pm::treetext
