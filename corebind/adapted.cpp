// The adapted wrapper: adapt_to_python3's `wrapper`, a function-like object that calls its
// callable with str arguments encoded to ASCII bytes.
#include "adapted.h"

#include <cstring>
#include <utility>

#include "arg_array.h"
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

// Arguments passed without a heap allocation (the wrappers take at most a few).
constexpr Py_ssize_t kInlineArgs = 8;

// Created once, kept for the process.
PyTypeObject g_adapted_storage;
PyTypeObject *g_adapted_type = nullptr;
PyObject *g_wrapper_name = nullptr;      // "wrapper"
PyObject *g_wrapper_qualname = nullptr;  // "adapt_to_python3.<locals>.wrapper"

// `arg.encode("ascii")`: direct for exact str, through the method for subclasses.
PyObject *encode_ascii(PyObject *arg) {
    if (PyUnicode_CheckExact(arg)) return PyUnicode_AsASCIIString(arg);
    return PyObject_CallMethod(arg, "encode", "s", "ascii");
}

// Calls `func` with every str argument from `first` on replaced by its ASCII encoding. Before
// `first` the arguments are the caller's (alive for the whole call); from it on each one
// passed is owned here, the encodings new and the others held again.
PyObject *call_encoded(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       Py_ssize_t total, Py_ssize_t first) {
    ArgArray<kInlineArgs> room;
    if (!room.reserve(total + 1)) return nullptr;
    PyObject **call_args = room.data() + 1;  // a spare slot in front, for a bound method's self
    for (Py_ssize_t i = 0; i < first; ++i) call_args[i] = args[i];
    Py_ssize_t owned = first;
    for (; owned < total; ++owned) {
        PyObject *arg = args[owned];
        PyObject *passed = PyUnicode_Check(arg) ? encode_ascii(arg) : Ref::borrow(arg).release();
        if (!passed) break;
        call_args[owned] = passed;
    }
    PyObject *result =
        owned == total ? PyObject_Vectorcall(
                             func, call_args,
                             static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames)
                       : nullptr;
    for (Py_ssize_t i = first; i < owned; ++i) Py_DECREF(call_args[i]);
    return result;
}

PyObject *adapt_and_call(PyObject *func, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Ref is_py2 = g_is_py2.get();  // owned: its __bool__ may rebind the global
    if (!is_py2) return nullptr;
    // The usual bools without a call (the same answer as PyObject_IsTrue).
    const int py2 = is_py2.get() == Py_False  ? 0
                    : is_py2.get() == Py_True ? 1
                                              : PyObject_IsTrue(is_py2.get());
    if (py2 < 0) return nullptr;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    Py_ssize_t first = 0;
    if (!py2) {
        while (first < total && !PyUnicode_Check(args[first])) ++first;
    }
    // Nothing to encode: the arguments go through as they came, with the caller's leave to
    // use the slot in front of them.
    if (py2 || first == total) return PyObject_Vectorcall(func, args, nargsf, kwnames);
    return call_encoded(func, args, nargs, kwnames, total, first);
}

// A wrapper of a wrapper calls through C: each level counts against the recursion limit, as
// each level of the Python closures it stands for does. A built-in function (the module's own
// wrappers) counts its call itself, at once: not counted twice.
PyObject *adapted_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *adapted = reinterpret_cast<AdaptedObject *>(self);
    // Held for the call: Python code it runs may clear the wrapper (a finalizer in a cycle).
    const Ref func = Ref::borrow(adapted->func);
    if (!func) {
        PyErr_SetString(PyExc_RuntimeError, "the wrapper's callable was cleared");
        add_traceback(kWrapperQualname);
        return nullptr;
    }
    const bool counted = !Py_IS_TYPE(func.get(), &PyCFunction_Type);
    PyObject *result = nullptr;
    if (check_module(adapted->module) &&
        !(counted && Py_EnterRecursiveCall(" while calling a Python object"))) {
        result = adapt_and_call(func.get(), args, nargsf, kwnames);
        if (counted) Py_LeaveRecursiveCall();
    }
    // Every wrapper has the one qualified name: the traceback entry names it without reading
    // the object after the call (which would hold `self` in a register through it).
    if (!result) add_traceback(kWrapperQualname);
    return result;
}

int adapted_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<AdaptedObject *>(self)->func);
    Py_VISIT(reinterpret_cast<AdaptedObject *>(self)->module);
    return 0;
}

int adapted_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<AdaptedObject *>(self)->func);
    Py_CLEAR(reinterpret_cast<AdaptedObject *>(self)->module);
    return 0;
}

// What a call of the wrapper reaches: through wrappers of wrappers (whose arguments all go
// on as they came) to the first callable of another kind. Owned; null once cleared.
Ref target_of(PyObject *self) {
    PyObject *func = reinterpret_cast<AdaptedObject *>(self)->func;
    while (func && Py_IS_TYPE(func, g_adapted_type))
        func = reinterpret_cast<AdaptedObject *>(func)->func;
    return Ref::borrow(func);
}

// `getattr(obj, name)` with a missing attribute given as an empty Ref and no error.
bool optional_attr(PyObject *obj, const char *name, Ref &out) {
    out = Ref::steal(PyObject_GetAttrString(obj, name));
    if (out || !PyErr_ExceptionMatches(PyExc_AttributeError)) return static_cast<bool>(out);
    PyErr_Clear();
    return true;
}

const char *skip_spaces(const char *p) {
    while (*p == ' ') ++p;
    return p;
}

// The target's signature as text, as its caller sees it: a target bound to an object (a
// built-in function to its module, a method to its instance) is called without its first,
// `$`-marked parameter, which the wrapper, bound to nothing, must not show. An empty Ref when
// the target has no signature as text.
bool target_text_signature(PyObject *target, Ref &out) {
    Ref sig;
    if (!optional_attr(target, "__text_signature__", sig)) return false;
    if (!sig || !PyUnicode_Check(sig.get())) return true;
    const char *text = PyUnicode_AsUTF8(sig.get());  // lives with `sig`
    if (!text) return false;
    Ref bound;
    if (std::strncmp(text, "($", 2) == 0 && !optional_attr(target, "__self__", bound)) return false;
    if (!bound || bound.get() == Py_None) {
        out = std::move(sig);
        return true;
    }
    // "($self, a, /, b)" gives "(a, /, b)"; a "/" left first marks nothing and goes too.
    const char *rest = std::strpbrk(text, ",)");
    rest = rest && *rest == ',' ? skip_spaces(rest + 1) : ")";
    if (*rest == '/') {
        const char *next = skip_spaces(rest + 1);
        if (*next == ',') rest = skip_spaces(next + 1);
        if (*next == ')') rest = next;
    }
    out = Ref::steal(PyUnicode_FromFormat("(%s", *rest ? rest : ")"));
    return static_cast<bool>(out);
}

// Read by inspect when no __signature__ is given: the target's text, else a generic one.
PyObject *adapted_text_signature(PyObject *self, void *) {
    Ref target = target_of(self);
    Ref sig;
    if (target && !target_text_signature(target.get(), sig)) return nullptr;
    return sig ? sig.release() : PyUnicode_FromString("(*args, **kwargs)");
}

// A target without a signature as text (a Python function, a class, a partial): its own
// signature, as inspect gives it; None where there is none (inspect then reads the text).
PyObject *adapted_signature(PyObject *self, void *) {
    Ref target = target_of(self);
    if (!target) Py_RETURN_NONE;
    Ref sig;
    if (!target_text_signature(target.get(), sig)) return nullptr;
    if (sig) Py_RETURN_NONE;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref found = Ref::steal(PyObject_CallMethod(inspect.get(), "signature", "O", target.get()));
    if (found) return found.release();
    // No signature (ValueError) or not one inspect reads (TypeError): the generic text.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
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
    {"__signature__", adapted_signature, nullptr, nullptr, nullptr},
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
    g_adapted_type = make_function_type(
        g_adapted_storage, {"corebind.adapted_function", static_cast<int>(sizeof(AdaptedObject)), 0,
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
