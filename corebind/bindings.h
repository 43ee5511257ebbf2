// The module's functions: the utilities, the wrappers and the direct bindings.
#pragma once

#include <Python.h>

namespace corebind {

// Sets every function of the module as an attribute of `module` (named `module_name`), the
// utilities first, then the wrappers in definition order and the direct bindings in
// alphabetical order. False with an exception set.
bool add_functions(PyObject *module, PyObject *module_name);

}  // namespace corebind
