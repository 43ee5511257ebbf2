// Module-wide helpers shared by the module frame, the wrappers and the records.
#pragma once

#include <Python.h>

#include <cstdint>

#include "pyref.h"

namespace corebind {

// The module's namespace (set once the module object exists; never released).
PyObject *module_dict();
void set_module_dict(PyObject *d);

// A module global read at call time, falling back to builtins as name lookup does.
// The result is cached per dictionary version, so rebinding takes effect on the next
// call while an unchanged namespace costs two integer compares.
class Global {
  public:
    explicit Global(const char *name) : name_(name) {}
    // Borrowed reference, or null with NameError set.
    PyObject *get() {
        // A value found in the module stays valid while the module's namespace is
        // unchanged, whatever builtins do; one found in builtins needs both unchanged.
        if (value_ && version(module_dict()) == module_version_ &&
            (!from_builtins_ || version(PyEval_GetBuiltins()) == builtins_version_))
            return value_;
        return lookup();
    }

  private:
    static uint64_t version(PyObject *d) {
        return reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
    }
    PyObject *lookup();

    const char *name_;
    PyObject *key_ = nullptr;  // interned name, created on first use
    uint64_t module_version_ = 0;
    uint64_t builtins_version_ = 0;
    bool from_builtins_ = false;
    PyObject *value_ = nullptr;
};

// The globals read on several paths, one cache each.
extern Global g_success;  // VAVE_OPERATE_SUCCESS
extern Global g_is_py2;   // IS_PY2

// Adds a traceback entry naming `qualified` (e.g. "corebind.py_qxi_run") to the
// exception being raised, as a Python-level frame would.
void add_traceback(const char *qualified);

// Binds vectorcall arguments to `total` named parameters (by position or keyword).
// out[] receives borrowed references in parameter order; parameters from
// `required` on stay null when absent. Returns false with TypeError set.
bool bind_arguments(const char *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject *const *names, Py_ssize_t required, Py_ssize_t total, PyObject **out);

// The same for a call given as a tuple and a keyword dict (tp_init and the like), every
// parameter required; `self`, when not null, is bound to the first parameter.
bool bind_arguments(const char *func, PyObject *self, PyObject *args, PyObject *kwds,
                    PyObject *const *names, Py_ssize_t total, PyObject **out);

}  // namespace corebind
