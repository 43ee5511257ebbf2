// The function-like types of the module: objects that are called through vectorcall, bind as
// methods when set on a class, and name, print, copy and pickle themselves as Python functions
// do. Each kind (the adapted wrapper, the record classes' functions) puts its fields after the
// shared head and gives its call, the references it holds and its further attributes.
#pragma once

#include <Python.h>

#include "pyref.h"

namespace corebind {

// The start of every function-like object; the kind's fields follow it.
struct FunctionHead {
    PyObject ob_base;
    vectorcallfunc vectorcall;  // the kind's call, read by the interpreter at this offset
    PyObject *name;             // __name__, an interned str
    PyObject *qualname;         // __qualname__: also the repr, the traceback entry and pickling
};

// What one kind adds to the shared type. The type's instances cannot be created from Python.
struct FunctionKind {
    const char *type_name;      // "corebind.<name>"
    int basicsize;              // of the kind's struct, which starts with FunctionHead
    unsigned long flags;        // besides the default ones, GC and vectorcall
    traverseproc traverse;      // visits the kind's references
    inquiry clear;              // drops the kind's references (the head's go in the dealloc)
    const PyGetSetDef *getset;  // attributes besides __name__, __qualname__ and __module__;
                                // null-terminated, may be null
};

// Readies the type of one kind in `tp`, storage the kind keeps for the process (zero until
// then). A static type, as the interpreter's own function types are: no attribute of it can
// be set or deleted from Python, on every version. Returns `tp`, or null with an exception set.
PyTypeObject *make_function_type(PyTypeObject &tp, const FunctionKind &kind);

// A new object of the function type `tp` with its head filled (the strings are borrowed);
// untracked, its own fields unset: the kind fills them, then tracks the object. The UTF-8 forms
// of both names are made here, so that a failed call can name itself without a new failure.
template <class Kind>
Kind *new_function(PyTypeObject *tp, vectorcallfunc call, PyObject *name, PyObject *qualname) {
    if (!PyUnicode_AsUTF8(name) || !PyUnicode_AsUTF8(qualname)) return nullptr;
    auto *fn = PyObject_GC_New(Kind, tp);
    if (!fn) return nullptr;
    fn->head.vectorcall = call;
    fn->head.name = Ref::borrow(name).release();
    fn->head.qualname = Ref::borrow(qualname).release();
    return fn;
}

// Adds the traceback entry of a failed call of `fn` ("corebind.<qualname>") to the exception
// being raised. Returns null, for return statements. (A kind whose objects share one qualified
// name may give it to add_traceback directly.)
PyObject *function_error(const FunctionHead &fn);

}  // namespace corebind
