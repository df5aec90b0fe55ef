// Owning references and exception guards: the types that carry reference
// ownership and the thread's exception state through the C++ code.
#pragma once

#include "compat.h"

#include <initializer_list>
#include <utility>

namespace pm {

// Owning reference: releases what it holds when it goes out of scope.
// An empty Ref means "failed, with the Python error set".
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;  // the old value is released by o's destructor
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

inline Ref none() {
    return Ref::borrow(Py_None);
}

// (items...) as a new tuple.
inline Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return t;
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(item));
    return t;
}

// Takes the pending exception off the thread, normalised, to be raised
// again by restore(); released if it never is.
class CaughtException {
public:
    CaughtException() noexcept {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
        type_ = Ref::steal(type);
        value_ = Ref::steal(value);
        tb_ = Ref::steal(tb);
    }
    PyObject* value() const noexcept { return value_.get(); }
    void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), tb_.release()); }

private:
    Ref type_, value_, tb_;
};

// `except <type> as caught:` takes the pending exception if it is an
// instance of `type` (or a subclass); returns it normalised, or an empty
// Ref, leaving any other error pending.
inline Ref catch_exception(PyObject* type) {
    if (!PyErr_ExceptionMatches(type)) return Ref();
    CaughtException caught;
    return Ref::borrow(caught.value());
}

// Makes a caught exception the one "being handled" (as inside an except
// block) for the lifetime of the guard: exceptions raised meanwhile take it
// as their context, and the thread's handled-exception slot gets back what
// it held before, as at the end of an except block.
class HandledException {
public:
    explicit HandledException(PyObject* exc) noexcept : saved_(compat::swap_handled(exc)) {}
    ~HandledException() { compat::restore_handled(saved_); }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    compat::HandledSlot saved_;
};

}  // namespace pm
