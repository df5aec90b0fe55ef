// The text buffer of tree rendering: one buffer for the whole text of a
// rendering, each node's text written in place, with the prefixes that the
// enclosing levels give its lines written after each line break as it goes
// (what splitting a child's text into lines and prefixing each would give).
#pragma once

#include "refs.h"

#include <vector>

namespace pm::treetext {

// Allocation failures surface as std::bad_alloc, to be turned into
// MemoryError by the caller.
class TreeWriter {
public:
    size_t size() const { return wide_ ? wide_text_.size() : text_.size(); }
    size_t prefix_size() const { return prefix_.size(); }

    // Appends an exact str, the current prefix after each line break.
    void write(PyObject* str);
    // Appends one of the module's own ASCII texts without a line break.
    void write_plain(PyObject* ascii) {
        append(PyUnicode_1BYTE_DATA(ascii), static_cast<size_t>(PyUnicode_GET_LENGTH(ascii)));
    }
    // The first line of a child: a line break, the prefix, "  |".
    void child_line();
    // Lines of a child get "  " after the last key, "  |" otherwise.
    void push_prefix(bool last) {
        prefix_.insert(prefix_.end(), {' ', ' '});
        if (!last) prefix_.push_back('|');
    }
    void pop_prefix(size_t size) { prefix_.resize(size); }

    // Where a node's text leaves the buffer (its rendering goes on by the
    // general rules): the text written from `start` on, without the
    // prefixes of the lines after the first `prefix_size` characters (those
    // of the levels above), as a str; the buffer is cut back to `cut`.
    Ref take(size_t start, size_t prefix_size, size_t cut);
    // The whole text, as a str of the narrowest kind that holds it.
    Ref result() const;

private:
    void append(const Py_UCS1* chars, size_t n) {
        if (wide_)
            wide_text_.insert(wide_text_.end(), chars, chars + n);
        else
            text_.insert(text_.end(), chars, chars + n);
    }
    void write_narrow(const Py_UCS1* chars, Py_ssize_t n);
    void widen();

    // A character a byte while every str written has one-byte characters
    // (text_); four bytes a character from the first str that has not
    // (wide_text_).
    bool wide_ = false;
    std::vector<Py_UCS1> text_;
    std::vector<Py_UCS4> wide_text_;
    std::vector<Py_UCS1> prefix_;
};

}  // namespace pm::treetext
