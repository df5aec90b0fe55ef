// Owning references and exception guards: the types that carry reference
// ownership and the thread's exception state through the C++ code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
    explicit HandledException(PyObject* exc) noexcept : item_(PyThreadState_Get()->exc_info) {
#if PY_VERSION_HEX < 0x030B0000
        saved_type_ = std::exchange(item_->exc_type, Py_NewRef(Py_TYPE(exc)));
        saved_tb_ = std::exchange(item_->exc_traceback, PyException_GetTraceback(exc));
#endif
        saved_value_ = std::exchange(item_->exc_value, Py_NewRef(exc));
    }
    ~HandledException() {
#if PY_VERSION_HEX < 0x030B0000
        Py_XSETREF(item_->exc_type, saved_type_);
        Py_XSETREF(item_->exc_traceback, saved_tb_);
#endif
        Py_XSETREF(item_->exc_value, saved_value_);
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    _PyErr_StackItem* item_;
#if PY_VERSION_HEX < 0x030B0000
    PyObject* saved_type_ = nullptr;
    PyObject* saved_tb_ = nullptr;
#endif
    PyObject* saved_value_ = nullptr;
};

}  // namespace pm
