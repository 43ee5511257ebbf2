// Interpreter internals that corebind still reads, each only where a measurement shows it pays.
// Every entry says what it reads, why (with the figure), the versions it is known to hold for,
// and the public path taken where the guard does not hold.
#pragma once

#include <Python.h>

namespace corebind::private_api {

// Getter of a `property` object (records.cpp, attribute read of a named field).
// Reads: the first field after the object header of the interpreter's property object, its
//   getter; the layout is the same in CPython 3.9 to 3.13.
// Why: `t.price` on a record class reads the mapping entry directly when the property's getter
//   is the class's own field getter, instead of calling through the property and the getter:
//   24 ns against 42 ns, with 16 ns for the plain `d["price"]` it is measured against (goal at
//   most 2x).
// Guard: CPython 3.9 to 3.13, and a check when the classes are made that the read gives back the
//   getter a property was made with. Public path: the property's `__get__`, as any descriptor.
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030E0000
inline PyObject *property_getter(PyObject *prop) {
    struct PropertyHead {
        PyObject ob_base;
        PyObject *fget;
    };
    return reinterpret_cast<PropertyHead *>(prop)->fget;
}
#else
inline PyObject *property_getter(PyObject *) {
    return nullptr;
}
#endif

}  // namespace corebind::private_api
