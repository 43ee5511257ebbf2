// corebind: Python bindings of the strategy engine. The module's set-up: its definition, its
// creation (once per process and interpreter) and its initialisation.
#include <Python.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "adapted.h"
#include "bindings.h"
#include "records.h"
#include "runtime.h"

namespace corebind {
namespace {

PyObject *g_module = nullptr;        // the one module object, kept for the process
PyObject *g_initialising = nullptr;  // the module object being initialised
int64_t g_interpreter = -1;

bool set_attr(PyObject *module, const char *name, Ref value) {
    return value && PyObject_SetAttrString(module, name, value.get()) == 0;
}

// `from <from> import <name>`, bound in the module.
bool import_name(PyObject *module, const char *from, const char *name) {
    Ref mod = Ref::steal(PyImport_ImportModule(from));
    if (!mod) return false;
    Ref value = Ref::steal(PyObject_GetAttrString(mod.get(), name));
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
    PyObject *module_name = PyModule_GetNameObject(module);
    Ref name_ref = Ref::steal(module_name);
    if (!module_name) return false;
    if (!add_module(module, "functools") || !add_module(module, "platform")) return false;
    if (!import_name(module, "qx.constant", "VAVE_OPERATE_SUCCESS")) return false;
    if (!import_name(module, "qx.utils", "qxsdklogger")) return false;
    if (!set_attr(module, "IS_PY2", Ref::borrow(Py_False)) ||
        !set_attr(module, "IS_PY3", Ref::borrow(Py_True)))
        return false;
    if (add_record_classes(module) < 0) return false;
    return add_functions(module, module_name);
}

// Warns when the running interpreter is not the one the module was built for.
int check_version() {
    char compiled[16];
    std::snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char *runtime = Py_GetVersion();
    size_t n = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, n) == 0 &&
        !std::isdigit(static_cast<unsigned char>(runtime[n])))
        return 0;
    char running[5] = {0};
    for (size_t i = 0; i < 4 && runtime[i] && runtime[i] != ' '; ++i) {
        if (i > 0 && runtime[i] == '.' && std::strchr(running, '.')) break;
        running[i] = runtime[i];
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compiletime version %s of module '%.100s' does not match runtime "
                            "version %s",
                            compiled, "corebind", running);
}

PyObject *module_create(PyObject *import_info, PyModuleDef *) {
    if (check_version() < 0) return nullptr;
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter == -1) {
        g_interpreter = current;
    } else if (current != g_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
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
    if (!init_adapted_type()) return -1;
    g_initialising = module;
    bool done = set_module(module) && define_module(module);
    g_initialising = nullptr;
    if (done) {
        g_module = Ref::borrow(module).release();  // never unloaded: callbacks may still arrive
        return 0;
    }
    if (PyErr_Occurred())
        add_traceback(nullptr);
    else
        PyErr_SetString(PyExc_ImportError, "init corebind");
    // Its functions stay reachable through the half-built module; they now raise.
    qx::PendingError error;
    set_module(nullptr);
    error.restore();
    return -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "corebind", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace corebind

PyMODINIT_FUNC PyInit_corebind() {
    return PyModuleDef_Init(&corebind::kModule);
}
