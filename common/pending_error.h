// The one way both Python modules set the exception being raised aside while other code runs,
// and raise it again (or read it) afterwards. Hides the change of the error-state API in 3.12,
// where the exception became one object. Header-only; needs nothing but Python.h, allocates
// nothing and throws nothing.
#pragma once

#include <Python.h>

namespace qx {

class PendingError {
  public:
    // Takes the exception being raised (if any) out of the thread state; none is set after.
    PendingError() {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;
    // Drops a held exception that was not raised again.
    ~PendingError() {
        Py_XDECREF(exc_);
#if PY_VERSION_HEX < 0x030C0000
        Py_XDECREF(type_);
        Py_XDECREF(tb_);
#endif
    }

    // Whether an exception was being raised.
    explicit operator bool() const {
#if PY_VERSION_HEX >= 0x030C0000
        return exc_ != nullptr;
#else
        return type_ != nullptr;
#endif
    }

    // Raises the held exception again, replacing any raised since; a reference stays held,
    // so it can be raised more than once.
    void restore() const {
#if PY_VERSION_HEX >= 0x030C0000
        Py_XINCREF(exc_);
        PyErr_SetRaisedException(exc_);
#else
        Py_XINCREF(type_);
        Py_XINCREF(exc_);
        Py_XINCREF(tb_);
        PyErr_Restore(type_, exc_, tb_);
#endif
    }

    // The exception object (borrowed; null when none was raised), made from its type and value
    // where it was not made yet, which can run Python code (the exception's __init__).
    PyObject *exception() {
#if PY_VERSION_HEX < 0x030C0000
        if (type_) PyErr_NormalizeException(&type_, &exc_, &tb_);
#endif
        return exc_;
    }

  private:
    PyObject *exc_ = nullptr;  // from 3.12 the exception, before it the value
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr;
    PyObject *tb_ = nullptr;
#endif
};

}  // namespace qx
