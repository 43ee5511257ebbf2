// The adapted wrapper: what adapt_to_python3 makes of a callable.
#pragma once

#include <Python.h>

namespace corebind {

// Creates the wrapper's type, once per process. False with an exception set.
bool init_adapted_type();

// A function-like wrapper of `func` that encodes its str arguments to ASCII bytes (unless the
// namespace of `module` says IS_PY2), for `module`'s adapt_to_python3 and adapted wrappers.
PyObject *adapt(PyObject *func, PyObject *module);

}  // namespace corebind
