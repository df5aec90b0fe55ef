// Tree text: print_tree renders nested dicts with |__ connectors, and a
// manager's repr is its registry rendered under a one-line header.
#include "fastpath.h"
#include "methods.h"

namespace pm::treetext {

namespace {

// print_tree(data=data, output=output) on the method found on self; the
// method is looked up before the arguments are evaluated, as in Python.
Ref call_print_tree(PyObject* method, PyObject* data, PyObject* output) {
    PyObject* args[] = {data, output};
    return Ref::steal(PyObject_Vectorcall(method, args, 0, S.kw_data_output));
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
    Ref head = add(output, S.equals_sep);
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
    PyObject* separator_line = is_last ? S.plain_line : S.bar_line;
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
            if (last_again) prefix = S.bar_line;
            first = false;
        }
        Ref text = str_of(line.get());
        if (!text || acc.append_line(prefix, text.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

// print_tree(self, data, output='plugin')
struct PrintTreeArgs {
    enum { self, data, output, count };
};
PyObject* print_tree(PyObject* const* args) {
    PyObject* self = args[PrintTreeArgs::self];
    PyObject* data = args[PrintTreeArgs::data];
    PyObject* output = args[PrintTreeArgs::output];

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
        Ref label = add(S.child_prefix, key.get());
        if (!label) return nullptr;
        Ref child = call_print_tree(method.get(), value.get(), label.get());
        if (!child || append_child(acc, child.get(), key.get(), last_key.get()) < 0)
            return nullptr;
    }
    return acc.finish().release();
}

// __repr__(self)
struct ReprArgs {
    enum { self, count };
};
PyObject* repr(PyObject* const* args) {
    PyObject* self = args[ReprArgs::self];
    Ref klass = getattr(self, S.__class__);
    if (!klass) return nullptr;
    Ref class_text = str_of(klass.get());
    if (!class_text) return nullptr;
    Ref id = Ref::steal(PyLong_FromVoidPtr(self));
    Ref id_text = id ? Ref::steal(PyNumber_ToBase(id.get(), 16)) : Ref();
    if (!id_text) return nullptr;
    Ref pieces = Ref::steal(PyTuple_Pack(5, S.repr_open, class_text.get(), S.repr_at,
                                         id_text.get(), S.repr_close));
    Ref output = pieces ? Ref::steal(PyUnicode_Join(S.empty, pieces.get())) : Ref();
    if (!output) return nullptr;
    Ref method = getattr(self, S.print_tree);
    if (!method) return nullptr;
    Ref tree = instance_attr(self, S._plugins);
    if (!tree) return nullptr;
    return call_print_tree(method.get(), tree.get(), output.get()).release();
}

const MethodShape print_tree_shape = {
    "print_tree",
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
    "        ",
    PrintTreeArgs::count,
    {required("self"), required("data"), defaults_to("output", "plugin")},
    print_tree};

const MethodShape repr_shape = {"__repr__", nullptr, ReprArgs::count, {required("self")}, repr};

}  // namespace pm::treetext
