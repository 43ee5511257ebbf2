#include "runtime.h"

#include <frameobject.h>

#include <cstdio>

#include "arg_array.h"
#include "private_api.h"

namespace corebind {

PyObject *detail::live_module = nullptr;  // held by the import while it initialises, then for good

PyObject *detail::namespaces[2] = {};  // the module's, and the builtins module's (kept)

namespace {
PyObject *&g_module_dict = detail::namespaces[0];    // its namespace
PyObject *&g_builtins_dict = detail::namespaces[1];  // kept for the process
Global *g_globals = nullptr;  // every Global (constant-initialised, so before any)
bool g_cached = false;        // whether the watcher sees both namespaces

constexpr const char *kFailedInit =
    "init corebind failed: this corebind module object cannot be used; import corebind again";
}  // namespace

uint64_t Global::namespace_generation = 1;

Global::Global(const char *name) : name_(name), next_(g_globals) {
    g_globals = this;
}

void Global::release_cached(bool all) {
    for (Global *g = g_globals; g; g = g->next_) {
#ifdef COREBIND_DICT_VERSION
        g->seen_ = nullptr;  // a value found in a namespace that may no longer be the one read
#endif
        if (g->value_ && (all || Py_REFCNT(g->value_) > 1)) Py_CLEAR(g->value_);
    }
}

#if PY_VERSION_HEX >= 0x030C0000
namespace {
// Runs before the change; the dict still holds what it is about to replace, so only values
// held elsewhere too are released here (a last reference stays until the next read).
int namespace_changed(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++Global::namespace_generation;
    Global::release_cached(false);
    return 0;
}

// Without a free watcher id (or if watching fails) every read is a lookup.
void watch_namespaces() {
    static int watcher = -1;
    if (watcher == -1) {
        watcher = PyDict_AddWatcher(namespace_changed);
        if (watcher < 0) watcher = -2;
    }
    g_cached = watcher >= 0 && PyDict_Watch(watcher, g_module_dict) == 0 &&
               PyDict_Watch(watcher, g_builtins_dict) == 0;
    if (!g_cached) PyErr_Clear();
}
}  // namespace
#endif

bool set_module(PyObject *module) {
    ++Global::namespace_generation;
    g_cached = false;
    Global::release_cached(true);
    detail::live_module = module;
    g_module_dict = module ? PyModule_GetDict(module) : nullptr;
    if (!module) return true;
    if (!g_builtins_dict) {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return false;
        g_builtins_dict = Ref::borrow(PyModule_GetDict(builtins.get())).release();
    }
#if PY_VERSION_HEX >= 0x030C0000
    watch_namespaces();
#endif
    return true;
}

PyObject *module_dict() {
    return g_module_dict;
}

bool detail::raise_failed_init() {
    PyErr_SetString(PyExc_RuntimeError, kFailedInit);
    return false;
}

Global g_success("VAVE_OPERATE_SUCCESS");
Global g_is_py2("IS_PY2");

Ref Global::lookup() {
    if (!g_module_dict) {
        PyErr_SetString(PyExc_RuntimeError, kFailedInit);
        return Ref();
    }
#ifdef COREBIND_DICT_VERSION
    seen_ = nullptr;  // get() found a namespace changed since
#endif
    if (!key_) {
        key_ = PyUnicode_InternFromString(name_);
        if (!key_) return Ref();
    }
    Py_CLEAR(value_);  // before the lookup: releasing it may run code
#ifdef COREBIND_DICT_VERSION
    const uint64_t before[2] = {private_api::dict_version(g_module_dict),
                                private_api::dict_version(g_builtins_dict)};
#endif
    PyObject *v = PyDict_GetItemWithError(g_module_dict, key_);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(g_builtins_dict, key_);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key_);
        return Ref();
    }
    Ref owned = Ref::borrow(v);
#ifdef COREBIND_DICT_VERSION
    // Remembered only when no comparison during the lookups (a colliding key's __eq__)
    // changed a namespace: the value is then what both namespaces hold under these tags.
    if (private_api::dict_version(g_module_dict) == before[0] &&
        private_api::dict_version(g_builtins_dict) == before[1]) {
        seen_ = v;
        versions_[0] = before[0];
        versions_[1] = before[1];
    }
#endif
    if (g_cached) {
        // The lookup may have run code (a key of the same hash with its own __eq__) that
        // looked this global up again and cached what it found: that entry is released.
        PyObject *nested = value_;
        value_ = Ref::borrow(v).release();
        generation_ = namespace_generation;
        Py_XDECREF(nested);  // last: may run code
    }
    return owned;
}

// A code object and a frame built through the public API: the frame's line is the code's
// first line, so the entry reads "corebind.cpp", line 1, in the function's name (one file name
// for the whole module, whichever source the function is in).
PyObject *add_traceback(const char *qualname, const char *member) {
    char qualified[256];
    if (!qualname)
        std::snprintf(qualified, sizeof qualified, "init corebind");
    else if (member)
        std::snprintf(qualified, sizeof qualified, "corebind.%s.%s", qualname, member);
    else
        std::snprintf(qualified, sizeof qualified, "corebind.%s", qualname);
    qx::PendingError error;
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
    return nullptr;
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
    ArgArray<8> flat;
    if (!flat.reserve(npos + nkw)) return false;
    PyObject **next = flat.data();
    if (self) *next++ = self;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) *next++ = PyTuple_GET_ITEM(args, i);
    Ref kwnames;
    if (nkw) {
        kwnames = Ref::steal(PyTuple_New(nkw));
        if (!kwnames) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwds, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k++, key);
            *next++ = value;
        }
    }
    return bind_arguments(func, flat.data(), npos, kwnames.get(), names, total, total, out);
}

}  // namespace corebind
