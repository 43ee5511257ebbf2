// The adapted wrapper: adapt_to_python3's `wrapper`, a function-like object that calls its
// callable with str arguments encoded to ASCII bytes.
#include "adapted.h"

#include <vector>

#include "function_type.h"
#include "runtime.h"

namespace corebind {
namespace {

struct AdaptedObject {
    FunctionHead head;
    PyObject *func;
    PyObject *module;  // the module whose adapt_to_python3 made it, whose namespace it reads
};

constexpr const char *kWrapperQualname = "adapt_to_python3.<locals>.wrapper";

// Created once, kept for the process.
PyTypeObject *g_adapted_type = nullptr;
PyObject *g_wrapper_name = nullptr;      // "wrapper"
PyObject *g_wrapper_qualname = nullptr;  // "adapt_to_python3.<locals>.wrapper"

// `arg.encode("ascii")`: direct for exact str, through the method for subclasses.
PyObject *encode_ascii(PyObject *arg) {
    if (PyUnicode_CheckExact(arg)) return PyUnicode_AsASCIIString(arg);
    return PyObject_CallMethod(arg, "encode", "s", "ascii");
}

// Calls `func` with every str argument from `first` on replaced by its ASCII encoding.
// The other arguments stay the caller's (alive for the whole call); encodings are owned here.
PyObject *call_encoded(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       Py_ssize_t total, Py_ssize_t first) {
    std::vector<PyObject *> call_args(args, args + total);
    std::vector<Ref> encoded(static_cast<size_t>(total - first));
    for (Py_ssize_t i = first; i < total; ++i) {
        if (!PyUnicode_Check(args[i])) continue;
        Ref &e = encoded[static_cast<size_t>(i - first)] = Ref::steal(encode_ascii(args[i]));
        if (!e) return nullptr;
        call_args[static_cast<size_t>(i)] = e.get();
    }
    return PyObject_Vectorcall(func, call_args.data(), nargs, kwnames);
}

PyObject *adapt_and_call(PyObject *func, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    Ref is_py2 = g_is_py2.get();  // owned: its __bool__ may rebind the global
    if (!is_py2) return nullptr;
    int py2 = PyObject_IsTrue(is_py2.get());
    if (py2 < 0) return nullptr;
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    Py_ssize_t first = 0;
    if (!py2) {
        while (first < total && !PyUnicode_Check(args[first])) ++first;
    }
    if (py2 || first == total)  // nothing to encode: the arguments go through as they came
        return PyObject_Vectorcall(func, args, nargs, kwnames);
    return call_encoded(func, args, nargs, kwnames, total, first);
}

PyObject *adapted_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *adapted = reinterpret_cast<AdaptedObject *>(self);
    PyObject *result =
        check_module(adapted->module)
            ? adapt_and_call(adapted->func, args, PyVectorcall_NARGS(nargsf), kwnames)
            : nullptr;
    // Every wrapper has the one qualified name: the traceback entry names it without reading
    // the object after the call (which would hold `self` in a register through it).
    if (!result) add_traceback(kWrapperQualname);
    return result;
}

int adapted_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<AdaptedObject *>(self)->func);
    Py_VISIT(reinterpret_cast<AdaptedObject *>(self)->module);
    return 0;
}

int adapted_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<AdaptedObject *>(self)->func);
    Py_CLEAR(reinterpret_cast<AdaptedObject *>(self)->module);
    return 0;
}

// The wrapped function's signature where it has one as text (the module's wrappers do),
// else the generic wrapper's own.
PyObject *adapted_text_signature(PyObject *self, void *) {
    PyObject *func = reinterpret_cast<AdaptedObject *>(self)->func;
    Ref sig = Ref::steal(PyObject_GetAttrString(func, "__text_signature__"));
    if (sig && PyUnicode_Check(sig.get())) return sig.release();
    if (!sig && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return PyUnicode_FromString("(*args, **kwargs)");
}
PyObject *adapted_none(PyObject *, void *) {
    Py_RETURN_NONE;
}
PyObject *adapted_annotations(PyObject *, void *) {
    return PyDict_New();
}

// What tools read from a Python function besides its names (inspect, typing, stub checkers).
// No __doc__ here: the type's None is read instead.
const PyGetSetDef kAdaptedGetset[] = {
    {"__text_signature__", adapted_text_signature, nullptr, nullptr, nullptr},
    {"__defaults__", adapted_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", adapted_none, nullptr, nullptr, nullptr},
    {"__annotations__", adapted_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

bool init_adapted_type() {
    if (g_adapted_type) return true;  // created last
    if (!g_wrapper_name && !(g_wrapper_name = PyUnicode_InternFromString("wrapper"))) return false;
    if (!g_wrapper_qualname && !(g_wrapper_qualname = PyUnicode_InternFromString(kWrapperQualname)))
        return false;
    // No method-descriptor flag: a call through an instance goes through a bound method.
    g_adapted_type =
        make_function_type({"corebind.adapted_function", static_cast<int>(sizeof(AdaptedObject)), 0,
                            adapted_traverse, adapted_clear, kAdaptedGetset});
    return g_adapted_type != nullptr;
}

PyObject *adapt(PyObject *func, PyObject *module) {
    auto *self = new_function<AdaptedObject>(g_adapted_type, adapted_call, g_wrapper_name,
                                             g_wrapper_qualname);
    if (!self) return nullptr;
    self->func = Ref::borrow(func).release();
    self->module = Ref::borrow(module).release();
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

}  // namespace corebind
