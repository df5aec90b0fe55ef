// What the files of tree text share. print_tree renders nested dicts with
// |__ connectors, and a manager's repr is its registry so rendered under a
// one-line header (treetext.cpp). Two renderers make the same text with the
// same calls into Python code, in the same order:
// - the general one (treegeneral.cpp), for any data and output: the text of
//   each child comes from a call of self.print_tree, and the lines are
//   joined as Python's += joins them;
// - the one in place (treeinplace.cpp), for an exact dict with exact-str
//   keys and an exact-str output: while self.print_tree is the own method,
//   nested dicts of the same kind are rendered on an explicit stack into one
//   text buffer (treewriter.h), without a C call per level.
#pragma once

#include "selfcall.h"

#include <vector>

namespace pm::treetext {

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
    // self.print_tree(data=data, output=output); treetext.cpp.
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

// Appends the lines of one child's text, each behind its prefix; 0 or -1.
int append_child(TextAccumulator& acc, PyObject* child_text, PyObject* key, PyObject* last_key);

// sorted(data.keys()) of a non-empty exact dict into `keys`, when every
// key is an exact str (sorting them runs no Python code); false otherwise.
// May throw std::bad_alloc.
bool sorted_str_keys_of(PyObject* data, std::vector<Ref>& keys);

// print_tree(self, data, output) by the general rules (treegeneral.cpp).
PyObject* render_general(PyObject* self, PyObject* data, PyObject* output);

// print_tree(self, data, output) for an exact dict with exact-str keys (in
// `keys`, sorted) and an exact-str output, in place (treeinplace.cpp).
PyObject* render_in_place(PyObject* self, PyObject* data, std::vector<Ref> keys, PyObject* output);

}  // namespace pm::treetext
