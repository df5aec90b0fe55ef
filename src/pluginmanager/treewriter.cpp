// The text buffer of tree rendering (see treewriter.h).
#include "treewriter.h"

#include <cstring>

namespace pm::treetext {

namespace {

// The text from `start` on of either buffer, without the prefixes.
template <class Char>
Ref text_without_prefixes(const std::vector<Char>& text, size_t start, size_t prefix_size,
                          int kind) {
    // Copies the text from `start` on and, after each line break, skips the next `prefix_size`
    // characters, which drops the prefixes of the levels above; with prefix_size 4, "a\n  | b"
    // gives "a\nb".
    std::vector<Char> own;
    own.reserve(text.size() - start);
    for (size_t i = start; i < text.size(); ++i) {
        own.push_back(text[i]);
        if (text[i] == '\n') i += prefix_size;
    }
    return Ref::steal(
        PyUnicode_FromKindAndData(kind, own.data(), static_cast<Py_ssize_t>(own.size())));
}

// The largest character of one-byte text: what the str made of it declares
// (text cut back out of the buffer may have held larger ones).
Py_UCS4 largest_char(const std::vector<Py_UCS1>& text) {
    // ORs every byte: a set top bit means some character is 0x80 or above, so 0xff is declared,
    // otherwise 0x7f.
    Py_UCS1 any = 0;
    for (Py_UCS1 ch : text) any |= ch;
    return any & 0x80 ? 0xff : 0x7f;
}

}  // namespace

void TreeWriter::write(PyObject* str) {
    const int kind = PyUnicode_KIND(str);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    // The byte buffer is used only until a str with wider characters is written; after widen()
    // every str takes the four-byte path.
    if (kind == PyUnicode_1BYTE_KIND && !wide_) {
        write_narrow(PyUnicode_1BYTE_DATA(str), n);
        return;
    }
    widen();
    const void* data = PyUnicode_DATA(str);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        wide_text_.push_back(ch);
        // The current prefix follows each line break, so the child's next line starts at its own
        // level.
        if (ch == '\n') wide_text_.insert(wide_text_.end(), prefix_.begin(), prefix_.end());
    }
}

void TreeWriter::child_line() {
    // The "  |" ends the line where the caller writes "__ <key>".
    static const Py_UCS1 kBreak[] = {'\n'};
    static const Py_UCS1 kBar[] = {' ', ' ', '|'};
    append(kBreak, 1);
    append(prefix_.data(), prefix_.size());
    append(kBar, 3);
}

Ref TreeWriter::take(size_t start, size_t prefix_size, size_t cut) {
    Ref taken = wide_ ? text_without_prefixes(wide_text_, start, prefix_size, PyUnicode_4BYTE_KIND)
                      : text_without_prefixes(text_, start, prefix_size, PyUnicode_1BYTE_KIND);
    // The buffer is cut only after the copy, since the taken text lies from `start` on; `cut`
    // comes before `start`, so the parent's line for the node goes as well.
    if (wide_)
        wide_text_.resize(cut);
    else
        text_.resize(cut);
    return taken;
}

Ref TreeWriter::result() const {
    if (wide_)
        return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, wide_text_.data(),
                                                    static_cast<Py_ssize_t>(wide_text_.size())));
    Ref str = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(text_.size()), largest_char(text_)));
    // The copy is skipped for empty text, whose data() may be null.
    if (str && !text_.empty()) memcpy(PyUnicode_1BYTE_DATA(str.get()), text_.data(), text_.size());
    return str;
}

void TreeWriter::write_narrow(const Py_UCS1* chars, Py_ssize_t n) {
    const Py_UCS1* end = chars + n;
    while (chars < end) {
        // The text between breaks is copied in one insert, and the prefix goes in after each
        // break.
        const void* found = memchr(chars, '\n', static_cast<size_t>(end - chars));
        const Py_UCS1* stop = found ? static_cast<const Py_UCS1*>(found) + 1 : end;
        text_.insert(text_.end(), chars, stop);
        if (found) text_.insert(text_.end(), prefix_.begin(), prefix_.end());
        chars = stop;
    }
}

void TreeWriter::widen() {
    if (wide_) return;
    // Each byte becomes the code point of the same value, and swapping with an empty vector frees
    // the byte buffer's memory.
    wide_text_.assign(text_.begin(), text_.end());
    std::vector<Py_UCS1>().swap(text_);
    wide_ = true;
}

}  // namespace pm::treetext
