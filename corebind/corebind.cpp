// corebind: Python bindings of the strategy engine. Module frame, utility
// functions, the str-to-bytes adaptation and the definition of every wrapper.
#include <Python.h>
#include <structmember.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "call_forms.h"
#include "entry_points.h"
#include "records.h"
#include "runtime.h"

namespace corebind {

// ---- wrappers as built-in functions ----

namespace {

// A docstring holding only the signature ("name(a, b)\n--\n\n"): the interpreter shows it
// as `__text_signature__` and leaves `__doc__` None. A single parameter is positional-only.
const char *signature_doc(const Row &row, std::deque<std::string> *docs) {
    // Builds the text from the row's comma-separated parameter list, adding a space after each
    // comma: name "foo" with params "a,b" gives "foo(a, b)\n--\n\n".
    std::string doc = std::string(row.name) + "(";
    for (const char *p = row.params; *p; ++p)
        doc += *p == ',' ? std::string(", ") : std::string(1, *p);
    // With one parameter, say "x" for "bar", the text is "bar(x, /)\n--\n\n", matching the METH_O
    // entry point chosen below, which accepts that argument only by position.
    doc += row.nparams == 1 ? ", /)\n--\n\n" : ")\n--\n\n";
    // A deque never moves its elements when more are appended, so each returned c_str stays valid
    // for the method definition that points at it.
    return docs->emplace_back(std::move(doc)).c_str();
}

// Builds the built-in function of binding `b` (`row`, called through `entries`), bound to
// `module`.
PyObject *make_function(Binding &b, const EntryPoints &entries, const Row &row, bool direct,
                        PyObject *module, PyObject *module_name) {
    // Allocated once and never deleted, so the docstrings live as long as the PyMethodDef records
    // in the bindings that refer to them.
    static auto *docs = new std::deque<std::string>;  // never destroyed, as the definitions
    PyMethodDef &def = b.def;
    // The row pointer is set only after every step below has succeeded, so a finished binding is
    // never rebuilt; a later call only makes a new function object from the same definition.
    if (!b.row) {
        // The names array of a Binding holds kMaxParams entries, so a longer list would not fit.
        if (row.nparams > kMaxParams) {
            PyErr_SetString(PyExc_SystemError, "too many wrapper parameters");
            return nullptr;
        }
        const char *p = row.params;
        b.nparams = 0;  // again, should an earlier attempt have failed half-way
        // Splits the list at commas: "a,b,c" with nparams 3 yields "a", "b" and "c", and the last
        // piece runs to the terminating NUL.
        for (int i = 0; i < row.nparams; ++i) {
            const char *end = std::strchr(p, ',');
            size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
            PyObject *name = PyUnicode_FromStringAndSize(p, static_cast<Py_ssize_t>(len));
            if (!name) return nullptr;
            // Interned, as the Binding's names field requires.
            PyUnicode_InternInPlace(&name);
            b.names[b.nparams++] = name;
            p = end ? end + 1 : p + len;
        }
        // Direct bindings all take the internal name "wrap" and keep the row's own docstring;
        // wrapper bindings take the row's name and the generated signature text.
        b.func_name = direct ? "wrap" : row.name;
        // Starts from the fast-call entry point with keywords, then switches to the no-argument or
        // single-argument entry point when the count allows, so each binding uses exactly one of
        // its three C functions.
        def = PyMethodDef{b.func_name, entries.many, METH_FASTCALL | METH_KEYWORDS,
                          direct ? row.doc : signature_doc(row, docs)};
        if (row.nparams == 0) {
            def.ml_meth = entries.noargs;
            def.ml_flags = METH_NOARGS;
        } else if (row.nparams == 1) {
            def.ml_meth = entries.one;
            def.ml_flags = METH_O;
        }
        b.row = &row;
    }
    // The module is passed as `self`, which is how the entry points receive it; module_name
    // becomes the function's __module__.
    return PyCFunction_NewEx(&def, module, module_name);
}

// ---- adapt_to_python3 and its `wrapper` ----

constexpr const char *kWrapperQualname = "adapt_to_python3.<locals>.wrapper";

// The object returned by adapt_to_python3. Its vectorcall field holds adapted_call, and its offset
// is published through __vectorcalloffset__ so that the interpreter calls that function directly.
struct AdaptedObject {
    PyObject_HEAD PyObject *func;
    PyObject *module;  // the module whose adapt_to_python3 made it, whose namespace it reads
    vectorcallfunc vectorcall;
};

// Made by the first module_exec and kept even if that initialisation fails, so a later attempt
// reuses it.
PyTypeObject *g_adapted_type = nullptr;  // created once, kept for the process

// `arg.encode("ascii")`: direct for exact str, through the method for subclasses.
PyObject *encode_ascii(PyObject *arg) {
    // Fails with the encoding error for any non-ASCII character, and the whole call then fails.
    if (PyUnicode_CheckExact(arg)) return PyUnicode_AsASCIIString(arg);
    return PyObject_CallMethod(arg, "encode", "s", "ascii");
}

// Calls `func` with every str argument from `first` on replaced by its ASCII encoding.
// The other arguments stay the caller's (alive for the whole call); encodings are owned here.
PyObject *call_encoded(PyObject *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       Py_ssize_t total, Py_ssize_t first) {
    // Covers the positional values and then the keyword values (total = nargs + number of keyword
    // names); kwnames itself passes through unchanged, so only the values are replaced.
    std::vector<PyObject *> call_args(args, args + total);
    // Owned encodings exist only for indexes from `first` on; they are released when this function
    // returns, after the call has finished.
    std::vector<Ref> encoded(static_cast<size_t>(total - first));
    for (Py_ssize_t i = first; i < total; ++i) {
        if (!PyUnicode_Check(args[i])) continue;
        Ref &e = encoded[static_cast<size_t>(i - first)] = Ref::steal(encode_ascii(args[i]));
        if (!e) return nullptr;
        call_args[static_cast<size_t>(i)] = e.get();
    }
    // For the arguments ("a", 1, "b"), with `first` 0, `func` receives (b"a", 1, b"b").
    return PyObject_Vectorcall(func, call_args.data(), nargs, kwnames);
}

PyObject *adapt_and_call(PyObject *func, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    // Read at every call, so the current value of the global decides whether arguments are
    // encoded.
    Ref is_py2 = g_is_py2.get();  // owned: its __bool__ may rebind the global
    if (!is_py2) return nullptr;
    int py2 = PyObject_IsTrue(is_py2.get());
    if (py2 < 0) return nullptr;
    // Under the vectorcall convention, the keyword values follow the positional ones in `args`.
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    Py_ssize_t first = 0;
    // Looks for the first str argument; when there is none, no copy of the arguments is made.
    if (!py2) {
        while (first < total && !PyUnicode_Check(args[first])) ++first;
    }
    // When IS_PY2 is true, str arguments are never encoded.
    if (py2 || first == total)  // nothing to encode: the arguments go through as they came
        return PyObject_Vectorcall(func, args, nargs, kwnames);
    return call_encoded(func, args, nargs, kwnames, total, first);
}

// Any failure, including a failed module check, gets a traceback frame named after the local
// wrapper.
PyObject *adapted_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *adapted = reinterpret_cast<AdaptedObject *>(self);
    PyObject *result =
        check_module(adapted->module)
            ? adapt_and_call(adapted->func, args, PyVectorcall_NARGS(nargsf), kwnames)
            : nullptr;
    if (!result) add_traceback(kWrapperQualname);
    return result;
}

// Called by the cycle collector; Py_CLEAR sets each field to null before releasing it, so code run
// by the release sees no stale pointer.
int adapted_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<AdaptedObject *>(self)->func);
    Py_CLEAR(reinterpret_cast<AdaptedObject *>(self)->module);
    return 0;
}

// Untracked first, so that the collector never visits an object whose fields are half cleared.
void adapted_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    adapted_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

// The type is visited as well, since each instance of a heap type holds a reference to it.
int adapted_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<AdaptedObject *>(self)->func);
    Py_VISIT(reinterpret_cast<AdaptedObject *>(self)->module);
    return 0;
}

PyObject *adapted_name(PyObject *, void *) {
    return PyUnicode_FromString("wrapper");
}
PyObject *adapted_qualname(PyObject *, void *) {
    return PyUnicode_FromString("adapt_to_python3.<locals>.wrapper");
}
PyObject *adapted_module(PyObject *, void *) {
    return PyUnicode_FromString("corebind");
}

// The wrapped function's signature where it has one as text (the module's wrappers do),
// else the generic wrapper's own.
PyObject *adapted_text_signature(PyObject *self, void *) {
    // The module's wrapper functions get this text from signature_doc.
    PyObject *func = reinterpret_cast<AdaptedObject *>(self)->func;
    Ref sig = Ref::steal(PyObject_GetAttrString(func, "__text_signature__"));
    if (sig && PyUnicode_Check(sig.get())) return sig.release();
    // Errors other than AttributeError propagate; a missing attribute, or a value that is not a
    // str, selects the generic signature below.
    if (!sig && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return PyUnicode_FromString("(*args, **kwargs)");
}
PyObject *adapted_none(PyObject *, void *) {
    Py_RETURN_NONE;
}
// A new empty dict at every access.
PyObject *adapted_annotations(PyObject *, void *) {
    return PyDict_New();
}

// What tools read from a Python function (inspect, typing, stub checkers).
PyGetSetDef adapted_getset[] = {
    {"__name__", adapted_name, nullptr, nullptr, nullptr},
    {"__qualname__", adapted_qualname, nullptr, nullptr, nullptr},
    {"__module__", adapted_module, nullptr, nullptr, nullptr},
    {"__text_signature__", adapted_text_signature, nullptr, nullptr, nullptr},
    {"__defaults__", adapted_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", adapted_none, nullptr, nullptr, nullptr},
    {"__annotations__", adapted_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Bound as a method when set on a class, as a Python function is.
PyObject *adapted_get(PyObject *self, PyObject *obj, PyObject *) {
    // Read from the class (no instance, or None), the attribute is the object itself; read from an
    // instance, it is a method bound to that instance, with the instance as first argument.
    if (!obj || obj == Py_None) return Ref::borrow(self).release();
    return PyMethod_New(self, obj);
}

PyObject *adapted_repr(PyObject *self) {
    // %p shows the object's address, as a function's repr does.
    return PyUnicode_FromFormat("<function adapt_to_python3.<locals>.wrapper at %p>", self);
}

// Copied and pickled as a Python function is: copies are the object itself, and pickling
// goes by its qualified name (which, as for a local function, leads back to no object).
PyObject *adapted_reduce(PyObject *self, PyObject *) {
    // A string result from __reduce__ makes copy return the object unchanged and makes pickle look
    // the name up as a global.
    return adapted_qualname(self, nullptr);
}

PyMethodDef adapted_methods[] = {
    {"__reduce__", adapted_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A member named __vectorcalloffset__ is how PyType_FromSpec learns where each instance keeps its
// vectorcall pointer.
PyMemberDef adapted_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(AdaptedObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so calls made without vectorcall also end up in
// adapted_call.
PyType_Slot adapted_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(adapted_dealloc)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void *>(adapted_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(adapted_clear)},
    {Py_tp_getset, adapted_getset},
    {Py_tp_descr_get, reinterpret_cast<void *>(adapted_get)},
    {Py_tp_repr, reinterpret_cast<void *>(adapted_repr)},
    {Py_tp_members, adapted_members},
    {Py_tp_methods, adapted_methods},
    {0, nullptr},
};

// The GC flag is needed because instances hold references to other objects.
PyType_Spec adapted_spec = {"corebind.adapted_function", sizeof(AdaptedObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                            adapted_slots};

// Both fields are set before tracking, so the collector never sees uninitialised pointers.
PyObject *adapt(PyObject *func, PyObject *module) {
    auto *self = PyObject_GC_New(AdaptedObject, g_adapted_type);
    if (!self) return nullptr;
    self->func = Ref::borrow(func).release();
    self->module = Ref::borrow(module).release();
    self->vectorcall = adapted_call;
    PyObject_GC_Track(self);
    return reinterpret_cast<PyObject *>(self);
}

// ---- utility functions ----

Global g_platform("platform");
Global g_strerror("py_qxi_strerror");
Global g_logger("qxsdklogger");

// Compares platform.uname()[0].lower() with `expected` and returns the comparison's result object:
// a system of "Linux" gives "linux" == "linux".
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

// Each utility checks its module first and adds a traceback frame under its own name when it
// fails.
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

// Wraps any object it is given; the check for a callable object happens only when the wrapper is
// called.
PyObject *adapt_to_python3(PyObject *module, PyObject *func) {
    PyObject *r = check_module(module) ? adapt(func, module) : nullptr;
    if (!r) add_traceback("adapt_to_python3");
    return r;
}

PyObject *c_status_ok(PyObject *module, PyObject *status) {
    // The owned reference keeps the value alive even if the comparison runs code that rebinds the
    // global.
    Ref success = check_module(module) ? g_success.get() : Ref();  // owned while compared
    PyObject *r = success ? PyObject_RichCompare(status, success.get(), Py_EQ) : nullptr;
    if (!r) add_traceback("c_status_ok");
    return r;
}

// Returns the result of `status != success`. When that result is false, it is returned without
// logging; when true, the error text is fetched, decoded as UTF-8 and logged before it is
// returned.
PyObject *status_fail(PyObject *status, PyObject *cfunname) {
    Ref success = g_success.get();  // owned while compared
    if (!success) return nullptr;
    Ref isfail = Ref::steal(PyObject_RichCompare(status, success.get(), Py_NE));
    if (!isfail) return nullptr;
    int fail = PyObject_IsTrue(isfail.get());
    // A result that is not true is returned as the comparison produced it, which need not be the
    // False object.
    if (fail <= 0) return fail < 0 ? nullptr : isfail.release();
    Ref strerror = g_strerror.get();
    if (!strerror) return nullptr;
    Ref text = Ref::steal(PyObject_CallOneArg(strerror.get(), status));
    if (!text) return nullptr;
    Ref info = Ref::steal(PyObject_CallMethod(text.get(), "decode", "s", "utf8"));
    if (!info) return nullptr;
    // An empty cfunname, the default, selects the shorter message; with "open" and status 5 the
    // message reads "invoke c fun=open error code=5, error info=…".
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
    // Interned on the first call and kept for the process.
    static PyObject *names[2];
    if (!names[0]) {
        names[0] = PyUnicode_InternFromString("status");
        names[1] = PyUnicode_InternFromString("cfunname");
        if (!names[0] || !names[1]) return nullptr;
    }
    PyObject *bound[2];
    PyObject *r = nullptr;
    // A minimum of 1 and a maximum of 2: status is required, cfunname is optional, and a missing
    // one leaves its slot null.
    if (check_module(module) &&
        bind_arguments("c_status_fail", args, nargs, kwnames, names, 1, 2, bound)) {
        Ref empty;
        if (!bound[1]) empty = Ref::steal(PyUnicode_FromString(""));
        PyObject *cfunname = bound[1] ? bound[1] : empty.get();
        if (cfunname) r = status_fail(bound[0], cfunname);
    }
    if (!r) add_traceback("c_status_fail");
    return r;
}

#define DOC_LINE(text) "\n    " text "\n    "
// Has no sentinel entry, because define_module walks it with a range-for and never hands it to the
// interpreter as a method table.
PyMethodDef kUtilities[] = {
    {"is_windows", is_windows, METH_NOARGS, nullptr},
    {"is_linux", is_linux, METH_NOARGS, nullptr},
    {"adapt_to_python3", adapt_to_python3, METH_O, DOC_LINE("使模块同时支持Python3和Python2")},
    {"c_status_ok", c_status_ok, METH_O, DOC_LINE("c api 调用返回值status是否ok")},
    {"c_status_fail", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(c_status_fail)),
     METH_FASTCALL | METH_KEYWORDS, DOC_LINE("c api 调用返回值status是否fail")},
};

// ---- module initialisation ----

PyObject *g_module = nullptr;        // the one module object, kept for the process
// Non-null only while module_exec is defining a module, so that a nested import of this module can
// be recognised.
PyObject *g_initialising = nullptr;  // the module object being initialised
// -1 until the first module_create records the ID of the interpreter that loads the module.
int64_t g_interpreter = -1;

// Takes ownership of `value`; a null value, left by a failed previous step, returns false with
// that step's error still set.
bool set_attr(PyObject *module, const char *name, Ref value) {
    return value && PyObject_SetAttrString(module, name, value.get()) == 0;
}

// `from <from> import <name>`, bound in the module.
bool import_name(PyObject *module, const char *from, const char *name) {
    Ref mod = Ref::steal(PyImport_ImportModule(from));
    if (!mod) return false;
    Ref value = Ref::steal(PyObject_GetAttrString(mod.get(), name));
    // Only a missing attribute becomes an ImportError with the same wording as a failed
    // from-import; any other error propagates.
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, from);
        return false;
    }
    return set_attr(module, name, std::move(value));
}

bool add_module(PyObject *module, const char *name) {
    return set_attr(module, name, Ref::steal(PyImport_ImportModule(name)));
}

bool define_module(PyObject *module) {
    // A new reference, owned by name_ref from here on, so every early return releases it.
    PyObject *module_name = PyModule_GetNameObject(module);
    Ref name_ref = Ref::steal(module_name);
    if (!module_name) return false;
    // The steps run in order and stop at the first failure; attributes already set stay on the
    // module.
    if (!add_module(module, "functools") || !add_module(module, "platform")) return false;
    if (!import_name(module, "qx.constant", "VAVE_OPERATE_SUCCESS")) return false;
    if (!import_name(module, "qx.utils", "qxsdklogger")) return false;
    if (!set_attr(module, "IS_PY2", Ref::borrow(Py_False)) ||
        !set_attr(module, "IS_PY3", Ref::borrow(Py_True)))
        return false;
    if (add_record_classes(module) < 0) return false;
    for (PyMethodDef &def : kUtilities) {
        if (!set_attr(module, def.ml_name,
                      Ref::steal(PyCFunction_NewEx(&def, module, module_name))))
            return false;
    }
    // Rows, bindings and entry points are parallel arrays: index i of each belongs to the same
    // wrapper.
    Table wrappers = wrapper_rows();
    for (size_t i = 0; i < wrappers.size; ++i) {
        const Row &row = wrappers.rows[i];
        Ref fn = Ref::steal(make_function(wrappers.bindings[i], wrappers.entries[i], row, false,
                                          module, module_name));
        // An adapted wrapper is stored wrapped; if either step fails, fn is null and set_attr
        // reports the failure.
        if (fn && row.adapted == Adapt::yes) fn = Ref::steal(adapt(fn.get(), module));
        if (!set_attr(module, row.name, std::move(fn))) return false;
    }
    Table direct = direct_rows();
    for (size_t i = 0; i < direct.size; ++i) {
        const Row &row = direct.rows[i];
        if (!set_attr(module, row.name,
                      Ref::steal(make_function(direct.bindings[i], direct.entries[i], row, true,
                                               module, module_name))))
            return false;
    }
    return true;
}

// Warns when the running interpreter is not the one the module was built for.
int check_version() {
    // Holds the build's version as "major.minor", for example "3.12".
    char compiled[16];
    std::snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char *runtime = Py_GetVersion();
    size_t n = std::strlen(compiled);
    // The digit check stops a prefix match: a build for "3.1" against a runtime of "3.12.0"
    // matches the first three characters, but the next character, '2', is a digit.
    if (std::strncmp(runtime, compiled, n) == 0 &&
        !std::isdigit(static_cast<unsigned char>(runtime[n])))
        return 0;
    // Keeps at most four characters, stopping at a space or a second dot: "3.12.1" gives "3.12",
    // and "3.9.18" gives "3.9".
    char running[5] = {0};
    for (size_t i = 0; i < 4 && runtime[i] && runtime[i] != ' '; ++i) {
        if (i > 0 && runtime[i] == '.' && std::strchr(running, '.')) break;
        running[i] = runtime[i];
    }
    // Only a warning; it returns -1 only when warnings are turned into errors.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime "
                            "version %s",
                            compiled, "corebind", running);
}

PyObject *module_create(PyObject *import_info, PyModuleDef *) {
    if (check_version() < 0) return nullptr;
    // The first interpreter to create the module is recorded, and creation from any other
    // interpreter is refused.
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter == -1) {
        g_interpreter = current;
    } else if (current != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import returns the existing module, which module_exec then accepts without doing
    // any work.
    if (g_module) return Ref::borrow(g_module).release();
    Ref name = Ref::steal(PyObject_GetAttrString(import_info, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

int module_exec(PyObject *module) {
    // A second initialisation, also while the first is still running (code that the first
    // one imports can reach the import machinery), on another module object is refused: the
    // wrappers read one namespace.
    if (g_module || g_initialising) {
        if (module == g_module || module == g_initialising) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'corebind' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (!g_adapted_type) {
        g_adapted_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&adapted_spec));
        if (!g_adapted_type) return -1;
    }
    // Marked for the whole definition, because imports made by define_module can run module_exec
    // again.
    g_initialising = module;
    bool done = set_module(module) && define_module(module);
    g_initialising = nullptr;
    if (done) {
        // Kept with a strong reference for the process.
        g_module = Ref::borrow(module).release();  // never unloaded: callbacks may still arrive
        return 0;
    }
    // A failure that set no exception still reports one.
    if (PyErr_Occurred())
        add_traceback(nullptr);
    else
        PyErr_SetString(PyExc_ImportError, "init corebind");
    // Its functions stay reachable through the half-built module; they now raise.
    PendingError error;
    set_module(nullptr);
    error.restore();
    return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state, and all its state lives in the globals above.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "corebind", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace corebind

// Multi-phase initialisation: the interpreter receives the definition and runs module_create and
// then module_exec from its slots.
PyMODINIT_FUNC PyInit_corebind() {
    return PyModuleDef_Init(&corebind::kModule);
}
