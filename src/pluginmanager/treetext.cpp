// Tree text: print_tree renders nested dicts with |__ connectors, and a
// manager's repr is its registry rendered under a one-line header.
#include "selfcall.h"
#include "treelock.h"
#include "treewriter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace pm::treetext {

namespace {

// print_tree(data=data, output=output) on the method found on self; the
// method is looked up before the arguments are evaluated, as in Python.
Ref call_print_tree(PyObject* method, PyObject* data, PyObject* output) {
    PyObject* args[] = {data, output};
    return Ref::steal(PyObject_Vectorcall(method, args, 0, keyword_names<Method::PrintTree>()));
}

// `self.print_tree`, looked up before the arguments of the call are
// evaluated; called with data= and output= keywords. While it is the own
// method, the body is called directly.
class SelfPrintTree {
public:
    explicit SelfPrintTree(PyObject* self)
        : self_(self),
          own_(resolves_to_own(self, Method::PrintTree)),
          method_(own_ ? Ref() : getattr(self, S.str_print_tree)) {
        // Where the guards do not decide, the lookup made shows it.
        if (method_ && is_own_bound_method(method_.get(), self, Method::PrintTree)) own_ = true;
    }
    bool found() const { return own_ || method_; }
    bool own() const { return own_; }
    Ref operator()(PyObject* data, PyObject* output) const;

private:
    PyObject* self_;
    bool own_;
    Ref method_;
};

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
        return Ref::steal(PyUnicode_Join(S.str_empty, pieces_.get()));
    }

private:
    Ref output_;
    Ref pieces_;
};

// output + " = " + str(data)
Ref leaf_line(PyObject* output, PyObject* data) {
    Ref head = add(output, S.str_equals_sep);
    if (!head) return head;
    Ref text = str_of(data);
    if (!text) return text;
    return add(head.get(), text.get());
}

// Appends the lines of one child's text, each behind its prefix; 0 or -1.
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

}  // namespace

namespace {

Ref SelfPrintTree::operator()(PyObject* data, PyObject* output) const {
    if (!own_) return call_print_tree(method_.get(), data, output);
    PyObject* call_args[PrintTreeArgs::count] = {self_, data, output};
    CallDepth depth(Counted::AsFrameOnCStack);
    if (!depth.entered()) return Ref();
    return Ref::steal(print_tree(call_args));
}

// A dict being rendered by render_exact(): an exact dict with exact-str keys.
struct Frame {
    Ref data;
    std::vector<Ref> keys;  // sorted
    Py_ssize_t next = 0;    // index of the next key
    size_t prefix_size;     // the prefix of this node's lines
    size_t head;            // where the parent's line for this node begins
    size_t start;           // where this node's own text begins
    // Set once the node's text has left the buffer (a child's text that is
    // not an exact str): the text goes on by the general rules.
    std::unique_ptr<TextAccumulator> acc;
    // The count of the print_tree call that the node stands for (none for
    // the node of the call itself).
    CallDepth depth;

    Frame(Ref d, std::vector<Ref> k, size_t p, size_t h, size_t s, CallDepth counted)
        : data(std::move(d)),
          keys(std::move(k)),
          prefix_size(p),
          head(h),
          start(s),
          depth(std::move(counted)) {}
    Frame(Frame&& o) noexcept = default;
    Frame& operator=(Frame&&) = delete;

    PyObject* key(Py_ssize_t i) const { return keys[static_cast<size_t>(i)].get(); }
    PyObject* last_key() const { return keys.back().get(); }
    bool done() const { return static_cast<size_t>(next) >= keys.size(); }
};

// sorted(data.keys()) of a non-empty exact dict into `keys`, when every
// key is an exact str (sorting them runs no Python code); false otherwise.
// The keys are held in C++ storage, so rendering makes no garbage the
// collector has to look at.
bool sorted_str_keys_of(PyObject* data, std::vector<Ref>& keys) {
    if (!PyDict_CheckExact(data) || PyDict_GET_SIZE(data) == 0) return false;
    keys.clear();
    bool all_str = true;
    bool out_of_memory = false;
    // Another thread may change the dict: its keys are taken as one.
    PM_BEGIN_OBJECT_LOCKED(data)
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    try {
        keys.reserve(static_cast<size_t>(PyDict_GET_SIZE(data)));
        while (PyDict_Next(data, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                all_str = false;
                break;
            }
            keys.push_back(Ref::borrow(key));
        }
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    PM_END_OBJECT_LOCKED
    if (out_of_memory) throw std::bad_alloc();
    if (!all_str || keys.empty()) return false;
    // The order of list.sort() for exact strs: by code points.
    std::sort(keys.begin(), keys.end(),
              [](const Ref& a, const Ref& b) { return PyUnicode_Compare(a.get(), b.get()) < 0; });
    return true;
}

// A value that print_tree renders as its one leaf line with no Python code
// run at all: a non-empty exact str, or a class of the plain metaclass
// (true, not a dict, and its str() is the interpreter's own).
bool is_plain_leaf(PyObject* value) {
    return (PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) > 0) ||
           Py_IS_TYPE(value, &PyType_Type);
}

// The lines of a child's text, appended to its parent's: written in place
// while both are exact strs, otherwise by the general rules.
int take_child_text(TreeWriter& w, Frame& parent, PyObject* key, PyObject* child_text) {
    const bool last = key == parent.last_key();
    if (!parent.acc && PyUnicode_CheckExact(child_text)) {
        w.child_line();
        size_t outer = w.prefix_size();
        w.push_prefix(last);
        w.write(child_text);
        w.pop_prefix(outer);
        return 0;
    }
    if (!parent.acc) {
        Ref own = w.take(parent.start, parent.prefix_size, parent.head);
        if (!own) return -1;
        parent.acc = std::make_unique<TextAccumulator>(own.get());
        if (parent.acc->start() < 0) return -1;
    }
    return append_child(*parent.acc, child_text, key, parent.last_key());
}

// The child line of a plain leaf, for the own print_tree called on it: the
// call is counted on `ts`, str() of the value is taken (an exact str for
// these) and "__ <key> = <text>" is written in place. 0 or -1.
int write_leaf(PyThreadState* ts, TreeWriter& w, Frame& parent, PyObject* key, PyObject* value) {
    Ref text;
    {
        CallDepth depth(ts, Counted::AsFrame);
        if (!depth.entered()) return -1;
        text = str_of(value);
        if (!text) return -1;
    }
    w.child_line();
    size_t outer = w.prefix_size();
    w.push_prefix(key == parent.last_key());
    w.write_plain(S.str_child_prefix);
    w.write(key);
    w.write_plain(S.str_equals_sep);
    w.write(text.get());
    w.pop_prefix(outer);
    return 0;
}

// How a child of a node rendered in place is rendered.
enum class ChildRendering {
    Node,  // an exact dict with exact-str keys (sorted into the keys given): on the stack
    Leaf,  // a plain leaf: its line written in place
    Call,  // anything else: print_tree called on it
};

// The one place where rendering in place is decided: a child is taken in
// place only while the parent's text is still in the buffer and
// `self.print_tree` is the own method.
ChildRendering rendering_of(const Frame& parent, const SelfPrintTree& method, PyObject* value,
                            std::vector<Ref>& child_keys) {
    if (!method.own() || parent.acc) return ChildRendering::Call;
    if (sorted_str_keys_of(value, child_keys)) return ChildRendering::Node;
    if (is_plain_leaf(value)) return ChildRendering::Leaf;
    return ChildRendering::Call;
}

// print_tree(data, output) for an exact dict with exact-str keys and an
// exact-str output, without a C call per level: while `self.print_tree` is
// the own method, each child dict of the same kind is taken on a stack of
// pending nodes (counted as the call it stands for); any other child gets
// the call itself. The order of every call into Python code, and the text,
// are those of the recursive rendering.
PyObject* render_exact(PyObject* self, PyObject* data, std::vector<Ref> keys, PyObject* output) {
    try {
        PyThreadState* ts = compat::thread_state();
        TreeWriter w;
        std::vector<Frame> stack;
        w.write(output);
        stack.emplace_back(Ref::borrow(data), std::move(keys), 0, 0, 0, CallDepth::uncounted());
        std::vector<Ref> child_keys;
        for (;;) {
            Frame& f = stack.back();
            if (f.done()) {
                Ref text = f.acc ? f.acc->finish() : Ref();
                if (f.acc && !text) return nullptr;
                if (stack.size() == 1) return text ? text.release() : w.result().release();
                stack.pop_back();
                Frame& parent = stack.back();
                w.pop_prefix(parent.prefix_size);
                if (text && take_child_text(w, parent, parent.key(parent.next - 1), text.get()) < 0)
                    return nullptr;
                continue;
            }
            Ref key = Ref::borrow(f.key(f.next++));
            // self.print_tree(data=data[key], output='__ ' + key)
            const SelfPrintTree method(self);
            if (!method.found()) return nullptr;
            Ref value = item(f.data.get(), key.get());
            if (!value) return nullptr;
            switch (rendering_of(f, method, value.get(), child_keys)) {
                case ChildRendering::Node: {
                    CallDepth depth(ts, Counted::AsFrame);
                    if (!depth.entered()) return nullptr;
                    Frame child(std::move(value), std::move(child_keys), 0, w.size(), 0,
                                std::move(depth));
                    w.child_line();
                    w.push_prefix(key.get() == f.last_key());
                    child.prefix_size = w.prefix_size();
                    child.start = w.size();
                    w.write_plain(S.str_child_prefix);
                    w.write(key.get());
                    stack.push_back(std::move(child));
                    break;
                }
                case ChildRendering::Leaf:
                    if (write_leaf(ts, w, f, key.get(), value.get()) < 0) return nullptr;
                    break;
                case ChildRendering::Call: {
                    Ref label = Ref::steal(PyUnicode_Concat(S.str_child_prefix, key.get()));
                    if (!label) return nullptr;
                    Ref text = method(value.get(), label.get());
                    if (!text || take_child_text(w, f, key.get(), text.get()) < 0) return nullptr;
                    break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace

const char* const print_tree_doc =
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
PyObject* print_tree(PyObject* const* args) {
    PyObject* self = args[PrintTreeArgs::self];
    PyObject* data = args[PrintTreeArgs::data];
    PyObject* output = args[PrintTreeArgs::output];
    // No change of the manager's tree half made is rendered.
    TreeLock lock(self, TreeLock::Reading);

    if (PyUnicode_CheckExact(output)) {
        std::vector<Ref> keys;
        try {
            if (sorted_str_keys_of(data, keys))
                return render_exact(self, data, std::move(keys), output);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }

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

const char* const repr_doc = nullptr;
PyObject* repr(PyObject* const* args) {
    PyObject* self = args[ReprArgs::self];
    Ref klass = getattr(self, S.str___class__);
    if (!klass) return nullptr;
    Ref class_text = str_of(klass.get());
    if (!class_text) return nullptr;
    Ref id = Ref::steal(PyLong_FromVoidPtr(self));
    Ref id_text = id ? Ref::steal(PyNumber_ToBase(id.get(), 16)) : Ref();
    if (!id_text) return nullptr;
    Ref pieces = Ref::steal(
        PyTuple_Pack(5, S.str_repr_open, class_text.get(), S.str_repr_at, id_text.get(), S.str_repr_close));
    Ref output = pieces ? Ref::steal(PyUnicode_Join(S.str_empty, pieces.get())) : Ref();
    if (!output) return nullptr;
    const SelfPrintTree method(self);
    if (!method.found()) return nullptr;
    Ref tree = instance_attr(self, Attr::Plugins);
    if (!tree) return nullptr;
    return method(tree.get(), output.get()).release();
}


}  // namespace pm::treetext
