// The function-like types: the parts every kind shares, and the type built from them.
#include "function_type.h"

#include <cstddef>
#include <iterator>

#include "runtime.h"

namespace corebind {
namespace {

PyObject *g_module_name = nullptr;  // "corebind", interned; kept for the process

FunctionHead *head_of(PyObject *self) {
    return reinterpret_cast<FunctionHead *>(self);
}

PyObject *function_name(PyObject *self, void *) {
    return Ref::borrow(head_of(self)->name).release();
}

PyObject *function_qualname(PyObject *self, void *) {
    return Ref::borrow(head_of(self)->qualname).release();
}

PyObject *function_module(PyObject *, void *) {
    return Ref::borrow(g_module_name).release();
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", head_of(self)->qualname, self);
}

// Copied and pickled as a Python function is: copies are the object itself, and pickling goes
// by the qualified name (which leads back to a method of a record class; a property's function
// and a local function, as in Python, are not what their name leads to).
PyObject *function_reduce(PyObject *self, PyObject *) {
    return function_qualname(self, nullptr);
}

// Binding: through an instance a bound method, through the class the function itself.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Ref::borrow(self).release();
    return PyMethod_New(self, obj);
}

PyObject *function_new(PyTypeObject *tp, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", tp->tp_name);
    return nullptr;
}

// A chain of objects that each hold the next (wrappers of wrappers) is freed through the
// trashcan, which defers the deeper ones instead of recursing through every link.
void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, function_dealloc);
    Py_TYPE(self)->tp_clear(self);
    Py_CLEAR(head_of(self)->name);
    Py_CLEAR(head_of(self)->qualname);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

const PyGetSetDef kSharedGetset[] = {
    {"__name__", function_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_qualname, nullptr, nullptr, nullptr},
    {"__module__", function_module, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject *make_function_type(PyTypeObject &tp, const FunctionKind &kind) {
    if (tp.tp_flags & Py_TPFLAGS_READY) return &tp;
    if (!g_module_name && !(g_module_name = PyUnicode_InternFromString("corebind"))) {
        return nullptr;
    }
    // The shared attributes, then the kind's, in a table the type reads for as long as it
    // lives, which is the process.
    std::size_t own = 0;
    while (kind.getset && kind.getset[own].name) ++own;
    const std::size_t shared = std::size(kSharedGetset);
    if (!tp.tp_getset) {
        auto *getset = PyMem_New(PyGetSetDef, shared + own + 1);
        if (!getset) {
            PyErr_NoMemory();
            return nullptr;
        }
        for (std::size_t i = 0; i < shared; ++i) getset[i] = kSharedGetset[i];
        for (std::size_t i = 0; i < own; ++i) getset[shared + i] = kind.getset[i];
        getset[shared + own] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
        tp.tp_getset = getset;
    }

    PyObject head[] = {PyObject_HEAD_INIT(nullptr)};
    tp.ob_base.ob_base = head[0];
    tp.tp_name = kind.type_name;
    tp.tp_basicsize = kind.basicsize;
    tp.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | kind.flags;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    tp.tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;  // what the interpreter sets for any static type
#endif
    tp.tp_vectorcall_offset = offsetof(FunctionHead, vectorcall);
    tp.tp_dealloc = function_dealloc;
    tp.tp_traverse = kind.traverse;
    tp.tp_clear = kind.clear;
    tp.tp_call = PyVectorcall_Call;
    tp.tp_descr_get = function_descr_get;
    tp.tp_repr = function_repr;
    tp.tp_new = function_new;
    tp.tp_free = PyObject_GC_Del;
    tp.tp_methods = g_methods;
    return PyType_Ready(&tp) == 0 ? &tp : nullptr;
}

PyObject *function_error(const FunctionHead &fn) {
    // The UTF-8 form was made with the object (new_function): read, not made, here.
    return add_traceback(PyUnicode_AsUTF8(fn.qualname));
}

}  // namespace corebind
