// The module's functions: built-in functions made from the wrapper and direct-binding rows,
// and the utilities (platform checks, adapt_to_python3, engine status checks).
#include "bindings.h"

#include <cstddef>
#include <cstring>

#include "adapted.h"
#include "call_forms.h"
#include "entry_points.h"
#include "runtime.h"

namespace corebind {
namespace {

// ---- wrappers and direct bindings as built-in functions ----

// A docstring holding only the signature ("name(a, b)\n--\n\n"): the interpreter shows it
// as `__text_signature__` and leaves `__doc__` None. A single parameter is positional-only.
// Kept for the process, as the definition that points at it; null with MemoryError set.
const char *signature_doc(const Row &row) {
    // The "--\n\n" after the closing parenthesis ends the signature part of the docstring. For a
    // single parameter the tail also carries ", /", marking it positional-only.
    const char *tail = row.nparams == 1 ? ", /)\n--\n\n" : ")\n--\n\n";
    // The size counts the name, '(', the tail and the NUL, then one per parameter character and
    // two per comma for the space added after it. For name "f" with params "a,b": 1+1+6+1 = 9,
    // plus 4, gives 13, which is "f(a, b)\n--\n\n" with its NUL.
    std::size_t size = std::strlen(row.name) + 1 + std::strlen(tail) + 1;
    for (const char *p = row.params; *p; ++p) size += *p == ',' ? 2 : 1;
    // Allocated from the interpreter's allocator and never released, because the PyMethodDef keeps
    // pointing at it.
    char *doc = PyMem_New(char, size);
    if (!doc) {
        PyErr_NoMemory();
        return nullptr;
    }
    char *out = doc;
    for (const char *p = row.name; *p;) *out++ = *p++;
    *out++ = '(';
    for (const char *p = row.params; *p; ++p) {
        *out++ = *p;
        if (*p == ',') *out++ = ' ';
    }
    for (const char *p = tail; *p;) *out++ = *p++;
    *out = '\0';
    return doc;
}

// Builds the built-in function of binding `b` (`row`, called through `entries`), bound to
// `module`.
PyObject *make_function(Binding &b, const EntryPoints &entries, const Row &row, bool direct,
                        PyObject *module, PyObject *module_name) {
    PyMethodDef &def = b.def;
    // `b.row` is set only once every step below has succeeded. A binding already built reuses its
    // `def` on later calls, and a failed attempt is redone from the start.
    if (!b.row) {
        // `b.names` holds at most kMaxParams entries; this check keeps the loop below inside it.
        if (row.nparams > kMaxParams) {
            PyErr_SetString(PyExc_SystemError, "too many wrapper parameters");
            return nullptr;
        }
        const char *p = row.params;
        b.nparams = 0;  // again, should an earlier attempt have failed half-way
        // Splits `row.params` on commas, taking `row.nparams` names: "a,b" gives "a" then "b".
        // Each name is interned into the binding.
        for (int i = 0; i < row.nparams; ++i) {
            const char *end = std::strchr(p, ',');
            size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
            PyObject *name = PyUnicode_FromStringAndSize(p, static_cast<Py_ssize_t>(len));
            if (!name) return nullptr;
            PyUnicode_InternInPlace(&name);
            b.names[b.nparams++] = name;
            // Steps past the comma, or to the terminating NUL after the last name.
            p = end ? end + 1 : p + len;
        }
        // Direct rows carry their own "wrap(...)" docstring and are named "wrap" to match it.
        // Wrappers get a generated signature docstring instead.
        const char *doc = direct ? row.doc : signature_doc(row);
        if (!doc) return nullptr;
        b.func_name = direct ? "wrap" : row.name;
        // Fastcall with keywords is the default. Zero or one parameter switches to the NOARGS or O
        // entry point, so those calls skip argument binding.
        def = PyMethodDef{b.func_name, entries.many, METH_FASTCALL | METH_KEYWORDS, doc};
        if (row.nparams == 0) {
            def.ml_meth = entries.noargs;
            def.ml_flags = METH_NOARGS;
        } else if (row.nparams == 1) {
            def.ml_meth = entries.one;
            def.ml_flags = METH_O;
        }
        b.row = &row;
    }
    // Each call makes a new function object over the same definition, with `module` as its self
    // and `module_name` as its __module__.
    return PyCFunction_NewEx(&def, module, module_name);
}

// ---- utility functions ----

Global g_platform("platform");
Global g_strerror("py_qxi_strerror");
Global g_logger("qxsdklogger");

// Computes `platform.uname()[0].lower() == expected`. Any step that fails returns null with its
// exception left set.
PyObject *system_is(const char *expected) {
    Ref platform = g_platform.get();
    if (!platform) return nullptr;
    Ref uname = Ref::steal(PyObject_CallMethod(platform.get(), "uname", nullptr));
    if (!uname) return nullptr;
    Ref system = Ref::steal(PySequence_GetItem(uname.get(), 0));
    if (!system) return nullptr;
    Ref lower = Ref::steal(PyObject_CallMethod(system.get(), "lower", nullptr));
    if (!lower) return nullptr;
    Ref want = Ref::steal(PyUnicode_FromString(expected));
    if (!want) return nullptr;
    return PyObject_RichCompare(lower.get(), want.get(), Py_EQ);
}

// The module is checked before any work. Any failure adds a traceback entry under the Python-level
// function name.
PyObject *is_windows(PyObject *module, PyObject *) {
    PyObject *r = check_module(module) ? system_is("windows") : nullptr;
    if (!r) add_traceback("is_windows");
    return r;
}

PyObject *is_linux(PyObject *module, PyObject *) {
    PyObject *r = check_module(module) ? system_is("linux") : nullptr;
    if (!r) add_traceback("is_linux");
    return r;
}

// The wrapper keeps this module, whose namespace it reads on each call.
PyObject *adapt_to_python3(PyObject *module, PyObject *func) {
    PyObject *r = check_module(module) ? adapt(func, module) : nullptr;
    if (!r) add_traceback("adapt_to_python3");
    return r;
}

PyObject *c_status_ok(PyObject *module, PyObject *status) {
    // An empty Ref when the module check fails, so `r` stays null and only the traceback is added.
    Ref success = check_module(module) ? g_success.get() : Ref();  // owned while compared
    PyObject *r = success ? PyObject_RichCompare(status, success.get(), Py_EQ) : nullptr;
    if (!r) add_traceback("c_status_ok");
    return r;
}

// Returns the `status != success` comparison result. Only when that result is true is the error
// logged, and a failure while logging fails the whole call.
PyObject *status_fail(PyObject *status, PyObject *cfunname) {
    Ref success = g_success.get();  // owned while compared
    if (!success) return nullptr;
    Ref isfail = Ref::steal(PyObject_RichCompare(status, success.get(), Py_NE));
    if (!isfail) return nullptr;
    int fail = PyObject_IsTrue(isfail.get());
    // A false comparison is returned as it came, with nothing logged.
    if (fail <= 0) return fail < 0 ? nullptr : isfail.release();
    Ref strerror = g_strerror.get();
    if (!strerror) return nullptr;
    Ref text = Ref::steal(PyObject_CallOneArg(strerror.get(), status));
    if (!text) return nullptr;
    // The strerror result is decoded from UTF-8 bytes to str.
    Ref info = Ref::steal(PyObject_CallMethod(text.get(), "decode", "s", "utf8"));
    if (!info) return nullptr;
    // The truth of `cfunname` picks the message. With status 3 and cfunname "open", the message is
    // "invoke c fun=open error code=3, error info=…".
    int named = PyObject_IsTrue(cfunname);
    if (named < 0) return nullptr;
    // qxsdklogger.debug("...".format(...)): the logger and its method are looked up first.
    Ref logger = g_logger.get();
    if (!logger) return nullptr;
    Ref debug = Ref::steal(PyObject_GetAttrString(logger.get(), "debug"));
    if (!debug) return nullptr;
    Ref format =
        Ref::steal(PyUnicode_FromString(named ? "invoke c fun={} error code={}, error info={}"
                                              : "invoke c fun error code={}, error info={}"));
    if (!format) return nullptr;
    Ref message = Ref::steal(
        named ? PyObject_CallMethod(format.get(), "format", "OOO", cfunname, status, info.get())
              : PyObject_CallMethod(format.get(), "format", "OO", status, info.get()));
    if (!message) return nullptr;
    Ref logged = Ref::steal(PyObject_CallOneArg(debug.get(), message.get()));
    if (!logged) return nullptr;
    return isfail.release();
}

PyObject *c_status_fail(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    // The interned keyword names are created on the first call and kept for the process.
    static PyObject *names[2];
    if (!names[0]) {
        names[0] = PyUnicode_InternFromString("status");
        names[1] = PyUnicode_InternFromString("cfunname");
        if (!names[0] || !names[1]) return nullptr;
    }
    PyObject *bound[2];
    PyObject *r = nullptr;
    if (check_module(module) &&
        bind_arguments("c_status_fail", args, nargs, kwnames, names, 1, 2, bound)) {
        Ref empty;
        // A missing cfunname becomes an empty str, which is false, so the message without a
        // function name is used.
        if (!bound[1]) empty = Ref::steal(PyUnicode_FromString(""));
        PyObject *cfunname = bound[1] ? bound[1] : empty.get();
        if (cfunname) r = status_fail(bound[0], cfunname);
    }
    if (!r) add_traceback("c_status_fail");
    return r;
}

#define DOC_LINE(text) "\n    " text "\n    "
PyMethodDef kUtilities[] = {
    {"is_windows", is_windows, METH_NOARGS, nullptr},
    {"is_linux", is_linux, METH_NOARGS, nullptr},
    {"adapt_to_python3", adapt_to_python3, METH_O, DOC_LINE("使模块同时支持Python3和Python2")},
    {"c_status_ok", c_status_ok, METH_O, DOC_LINE("c api 调用返回值status是否ok")},
    {"c_status_fail", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(c_status_fail)),
     METH_FASTCALL | METH_KEYWORDS, DOC_LINE("c api 调用返回值status是否fail")},
};

}  // namespace

bool add_functions(PyObject *module, PyObject *module_name) {
    // Each utility is bound to the module and set under its own name. The first failure stops the
    // whole setup.
    for (PyMethodDef &def : kUtilities) {
        Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, module_name));
        if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return false;
    }
    // The rows, bindings and entry points of a table correspond index for index.
    Table wrappers = wrapper_rows();
    for (size_t i = 0; i < wrappers.size; ++i) {
        const Row &row = wrappers.rows[i];
        Ref fn = Ref::steal(make_function(wrappers.bindings[i], wrappers.entries[i], row, false,
                                          module, module_name));
        // Rows marked adapted are set as the adapt wrapper around the built-in function rather
        // than the function itself.
        if (fn && row.adapted == Adapt::yes) fn = Ref::steal(adapt(fn.get(), module));
        if (!fn || PyObject_SetAttrString(module, row.name, fn.get()) < 0) return false;
    }
    Table direct = direct_rows();
    for (size_t i = 0; i < direct.size; ++i) {
        const Row &row = direct.rows[i];
        Ref fn = Ref::steal(
            make_function(direct.bindings[i], direct.entries[i], row, true, module, module_name));
        if (!fn || PyObject_SetAttrString(module, row.name, fn.get()) < 0) return false;
    }
    return true;
}

}  // namespace corebind
