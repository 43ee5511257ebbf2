#include "runtime.h"

#include <frameobject.h>

#include <vector>

namespace corebind {

namespace {
PyObject *g_module_dict = nullptr;
PyObject *g_builtins_dict = nullptr;  // the builtins module's namespace, kept for the process
}  // namespace

uint64_t Global::namespace_generation = 1;

#if PY_VERSION_HEX >= 0x030C0000
namespace {
int namespace_changed(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++Global::namespace_generation;
    return 0;
}

bool watch_namespaces() {
    static int watcher = -1;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(namespace_changed);
        if (watcher < 0) return false;
    }
    return PyDict_Watch(watcher, g_module_dict) == 0 && PyDict_Watch(watcher, g_builtins_dict) == 0;
}
}  // namespace
#endif

bool set_module_dict(PyObject *d) {
    ++Global::namespace_generation;
    g_module_dict = d;
    if (!d) return true;
    if (!g_builtins_dict) {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return false;
        g_builtins_dict = Ref::borrow(PyModule_GetDict(builtins.get())).release();
    }
#if PY_VERSION_HEX >= 0x030C0000
    return watch_namespaces();
#else
    return true;
#endif
}

PyObject *module_dict() {
    return g_module_dict;
}

Global g_success("VAVE_OPERATE_SUCCESS");
Global g_is_py2("IS_PY2");

PyObject *Global::lookup() {
    if (!key_) {
        key_ = PyUnicode_InternFromString(name_);
        if (!key_) return nullptr;
    }
    value_ = nullptr;
    PyObject *v = PyDict_GetItemWithError(g_module_dict, key_);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(g_builtins_dict, key_);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key_);
        return nullptr;
    }
    // Still held by its namespace until the next change of either, which moves the generation.
    value_ = v;
    generation_ = namespace_generation;
    return v;
}

#if PY_VERSION_HEX >= 0x030C0000
PendingError::PendingError() : exc_(Ref::steal(PyErr_GetRaisedException())) {}
void PendingError::restore() const {
    PyErr_SetRaisedException(Ref::borrow(exc_.get()).release());
}
#else
PendingError::PendingError() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    tb_ = Ref::steal(tb);
}
void PendingError::restore() const {
    PyErr_Restore(Ref::borrow(type_.get()).release(), Ref::borrow(value_.get()).release(),
                  Ref::borrow(tb_.get()).release());
}
#endif

// A code object and a frame built through the public API: the frame's line is the code's
// first line, so the entry reads "corebind.cpp", line 1, in `qualified`.
void add_traceback(const char *qualified) {
    PendingError error;
    Ref code =
        Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty("corebind.cpp", qualified, 1)));
    Ref frame;
    if (code && g_module_dict) {
        frame = Ref::steal(reinterpret_cast<PyObject *>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()),
                        g_module_dict, nullptr)));
    }
    PyErr_Clear();  // a failure to build the entry must not replace the real error
    error.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

namespace {
void raise_count(const char *func, Py_ssize_t required, Py_ssize_t total, Py_ssize_t given) {
    const char *more_or_less;
    Py_ssize_t expected;
    if (required == total) {
        more_or_less = "exactly";
        expected = total;
    } else if (given < required) {
        more_or_less = "at least";
        expected = required;
    } else {
        more_or_less = "at most";
        expected = total;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 func, more_or_less, expected, expected == 1 ? "" : "s", given);
}
}  // namespace

bool bind_arguments(const char *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject *const *names, Py_ssize_t required, Py_ssize_t total, PyObject **out) {
    if (nargs > total) {
        raise_count(func, required, total, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < total; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
                return false;
            }
            Py_ssize_t idx = -1;
            for (Py_ssize_t i = 0; i < total && idx < 0; ++i)
                if (names[i] == key) idx = i;
            for (Py_ssize_t i = 0; i < total && idx < 0; ++i) {
                int eq = PyUnicode_Compare(names[i], key) == 0;
                if (eq) idx = i;
            }
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func,
                             key);
                return false;
            }
            if (out[idx]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             func, key);
                return false;
            }
            out[idx] = args[nargs + k];
        }
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!out[i]) {
            raise_count(func, required, total, nargs);
            return false;
        }
    }
    return true;
}

bool bind_arguments(const char *func, PyObject *self, PyObject *args, PyObject *kwds,
                    PyObject *const *names, Py_ssize_t total, PyObject **out) {
    const Py_ssize_t npos = (self ? 1 : 0) + PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    std::vector<PyObject *> flat;
    flat.reserve(static_cast<size_t>(npos + nkw));
    if (self) flat.push_back(self);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        flat.push_back(PyTuple_GET_ITEM(args, i));
    Ref kwnames;
    if (nkw) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k++, key);
            flat.push_back(value);
        }
    }
    return bind_arguments(func, flat.data(), npos, kwnames.get(), names, total, total, out);
}

}  // namespace corebind
