// The in-place renderer of print_tree (see treetext.h): the nodes pending
// on an explicit stack, their text written into one buffer.
#include "treetext.h"
#include "treewriter.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace pm::treetext {

namespace {

// A node being rendered in place, pending on the stack: an exact dict with
// exact-str keys.
struct PendingNode {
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

    PendingNode(Ref d, std::vector<Ref> k, size_t p, size_t h, size_t s, CallDepth counted)
        : data(std::move(d)),
          keys(std::move(k)),
          prefix_size(p),
          head(h),
          start(s),
          depth(std::move(counted)) {}
    PendingNode(PendingNode&& o) noexcept = default;
    PendingNode& operator=(PendingNode&&) = delete;

    PyObject* key(Py_ssize_t i) const { return keys[static_cast<size_t>(i)].get(); }
    PyObject* last_key() const { return keys.back().get(); }
    bool done() const { return static_cast<size_t>(next) >= keys.size(); }
};

// A value that print_tree renders as its one leaf line with no Python code
// run at all: a non-empty exact str, or a class of the plain metaclass
// (true, not a dict, and its str() is the interpreter's own).
bool is_plain_leaf(PyObject* value) {
    return (PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) > 0) ||
           Py_IS_TYPE(value, &PyType_Type);
}

// The lines of a child's text, appended to its parent's: written in place
// while both are exact strs, otherwise by the general rules.
int take_child_text(TreeWriter& w, PendingNode& parent, PyObject* key, PyObject* child_text) {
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
int write_leaf(PyThreadState* ts, TreeWriter& w, PendingNode& parent, PyObject* key,
               PyObject* value) {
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
ChildRendering rendering_of(const PendingNode& parent, const SelfPrintTree& method, PyObject* value,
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
}  // namespace

PyObject* render_in_place(PyObject* self, PyObject* data, std::vector<Ref> keys, PyObject* output) {
    try {
        PyThreadState* ts = compat::thread_state();
        TreeWriter w;
        std::vector<PendingNode> stack;
        w.write(output);
        stack.emplace_back(Ref::borrow(data), std::move(keys), 0, 0, 0, CallDepth::uncounted());
        std::vector<Ref> child_keys;
        for (;;) {
            PendingNode& node = stack.back();
            if (node.done()) {
                Ref text = node.acc ? node.acc->finish() : Ref();
                if (node.acc && !text) return nullptr;
                if (stack.size() == 1) return text ? text.release() : w.result().release();
                stack.pop_back();
                PendingNode& parent = stack.back();
                w.pop_prefix(parent.prefix_size);
                if (text && take_child_text(w, parent, parent.key(parent.next - 1), text.get()) < 0)
                    return nullptr;
                continue;
            }
            Ref key = Ref::borrow(node.key(node.next++));
            // self.print_tree(data=data[key], output='__ ' + key)
            const SelfPrintTree method(self);
            if (!method.found()) return nullptr;
            Ref value = item(node.data.get(), key.get());
            if (!value) return nullptr;
            switch (rendering_of(node, method, value.get(), child_keys)) {
                case ChildRendering::Node: {
                    CallDepth depth(ts, Counted::AsFrame);
                    if (!depth.entered()) return nullptr;
                    PendingNode child(std::move(value), std::move(child_keys), 0, w.size(), 0,
                                      std::move(depth));
                    w.child_line();
                    w.push_prefix(key.get() == node.last_key());
                    child.prefix_size = w.prefix_size();
                    child.start = w.size();
                    w.write_plain(S.str_child_prefix);
                    w.write(key.get());
                    stack.push_back(std::move(child));
                    break;
                }
                case ChildRendering::Leaf:
                    if (write_leaf(ts, w, node, key.get(), value.get()) < 0) return nullptr;
                    break;
                case ChildRendering::Call: {
                    Ref label = Ref::steal(PyUnicode_Concat(S.str_child_prefix, key.get()));
                    if (!label) return nullptr;
                    Ref text = method(value.get(), label.get());
                    if (!text || take_child_text(w, node, key.get(), text.get()) < 0)
                        return nullptr;
                    break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace pm::treetext
