// The function-like types: the parts every kind shares, and the type built from them.
#include "function_type.h"

#include <structmember.h>

#include <cstddef>
#include <iterator>
#include <memory>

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

void function_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    tp->tp_clear(self);
    Py_CLEAR(head_of(self)->name);
    Py_CLEAR(head_of(self)->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);  // instances of a heap type own a reference to it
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

PyMemberDef g_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionHead, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

template <typename F>
void *slot_fn(F *f) {
    return reinterpret_cast<void *>(f);
}

}  // namespace

PyTypeObject *make_function_type(const FunctionKind &kind) {
    if (!g_module_name && !(g_module_name = PyUnicode_InternFromString("corebind"))) {
        return nullptr;
    }
    // The shared attributes, then the kind's. The type reads the table for as long as it
    // lives, which is the process.
    std::size_t own = 0;
    while (kind.getset && kind.getset[own].name) ++own;
    const std::size_t shared = std::size(kSharedGetset);
    std::unique_ptr<PyGetSetDef[]> getset(new PyGetSetDef[shared + own + 1]);
    for (std::size_t i = 0; i < shared; ++i) getset[i] = kSharedGetset[i];
    for (std::size_t i = 0; i < own; ++i) getset[shared + i] = kind.getset[i];
    getset[shared + own] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};

    PyType_Slot slots[] = {
        {Py_tp_dealloc, slot_fn(&function_dealloc)},
        {Py_tp_traverse, slot_fn(kind.traverse)},
        {Py_tp_clear, slot_fn(kind.clear)},
        {Py_tp_call, slot_fn(&PyVectorcall_Call)},
        {Py_tp_descr_get, slot_fn(&function_descr_get)},
        {Py_tp_repr, slot_fn(&function_repr)},
        {Py_tp_new, slot_fn(&function_new)},
        {Py_tp_getset, getset.get()},
        {Py_tp_members, g_members},
        {Py_tp_methods, g_methods},
        {0, nullptr},
    };
    const unsigned long flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | kind.flags;
    PyType_Spec type{kind.type_name, kind.basicsize, 0, static_cast<unsigned int>(flags), slots};
    auto *tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&type));
    if (tp) getset.release();
    return tp;
}

PyObject *function_error(const FunctionHead &fn) {
    // The UTF-8 form was made with the object (new_function): read, not made, here.
    return add_traceback(PyUnicode_AsUTF8(fn.qualname));
}

}  // namespace corebind
