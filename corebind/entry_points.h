// The C functions behind the wrappers' built-in functions. The interpreter calls them with
// the module as `self`, so each one knows its binding by the index it is instantiated with;
// the instances are made beside the tables (wrappers.cpp), whose sizes give their number.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <utility>

#include "call_forms.h"
#include "runtime.h"

namespace corebind {

constexpr int kMaxParams = 12;

// What a wrapper's built-in function needs besides its `self`, the module: its table row,
// parameter names and method definition. Filled once per process (the module is
// initialised once); the definition must outlive the function, as the binding does.
struct Binding {
    const Row *row;
    const char *func_name;  // __name__, also used in argument errors
    Py_ssize_t nparams;
    PyObject *names[kMaxParams];  // interned, Python order
    PyMethodDef def;
};

// Every binding, the wrappers' first, then the direct bindings'; sized by the tables.
extern Binding g_bindings[];

// The call of a binding on `module` (checked first: a module whose initialisation failed
// keeps its functions) with its arguments in parameter order.
inline PyObject *run(const Binding &b, PyObject *module, PyObject *const *args) {
    PyObject *r = check_module(module) ? b.row->invoke(*b.row, args) : nullptr;
    if (!r) add_traceback(b.row->name);
    return r;
}

inline PyObject *run_many(const Binding &b, PyObject *module, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *bound[kMaxParams];
    if (check_module(module) &&
        bind_arguments(b.func_name, args, nargs, kwnames, b.names, b.nparams, b.nparams, bound)) {
        PyObject *r = b.row->invoke(*b.row, bound);
        if (r) return r;
    }
    return add_traceback(b.row->name);
}

// The C functions below only pass their binding's index on, three per binding of which one
// is used; the fuzzer's coverage leaves them out so that it counts the code they reach.
#if defined(__clang__)
#define COREBIND_ENTRY_POINT __attribute__((no_sanitize("coverage")))
#else
#define COREBIND_ENTRY_POINT
#endif

template <std::size_t I>
COREBIND_ENTRY_POINT PyObject *call_noargs(PyObject *module, PyObject *) {
    return run(g_bindings[I], module, nullptr);
}

template <std::size_t I>
COREBIND_ENTRY_POINT PyObject *call_one(PyObject *module, PyObject *arg) {
    return run(g_bindings[I], module, &arg);
}

template <std::size_t I>
COREBIND_ENTRY_POINT PyObject *call_many(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
    return run_many(g_bindings[I], module, args, nargs, kwnames);
}

template <class F>
PyCFunction as_cfunction(F *f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The three C functions of one binding; its parameter count picks one.
struct EntryPoints {
    PyCFunction noargs, one, many;
};
template <std::size_t... I>
std::array<EntryPoints, sizeof...(I)> entry_points(std::index_sequence<I...>) {
    return {{EntryPoints{call_noargs<I>, call_one<I>, as_cfunction(call_many<I>)}...}};
}

}  // namespace corebind
