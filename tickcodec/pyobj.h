// Helpers for Python references shared by the decoders and the column functions.
#pragma once

#include <pybind11/pybind11.h>

namespace tickcodec {

// Owns a new reference; a null one raises the pending Python error.
inline pybind11::object steal(PyObject *o) {
    if (!o) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(o);
}

// Stores value under key in a dict the caller passed in, which may be a subclass with its
// own __setitem__.
inline void set_item(PyObject *d, PyObject *key, pybind11::handle value) {
    const int rc = PyDict_CheckExact(d) ? PyDict_SetItem(d, key, value.ptr())
                                        : PyObject_SetItem(d, key, value.ptr());
    if (rc < 0) throw pybind11::error_already_set();
}

}  // namespace tickcodec
