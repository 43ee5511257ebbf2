#include "collector.h"

#include "pending_error.h"

namespace tickcodec {
namespace {

#if PY_VERSION_HEX < 0x030A0000
// Before 3.10 the switch is public only as the gc module's functions (C functions: calling
// them runs no Python code). Borrowed from the module, which lives until process exit.
struct GcFunctions {
    PyObject *isenabled = nullptr;
    PyObject *disable = nullptr;
    PyObject *enable = nullptr;
};

// The functions, or null when they cannot be had (no pause then); never leaves an error.
const GcFunctions *gc_functions() {
    static GcFunctions fns;  // filled under the GIL; a racing thread fills in the same values
    if (fns.enable) return &fns;
    PyObject *module = PyImport_ImportModule("gc");
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    GcFunctions found;
    PyObject **slots[] = {&found.isenabled, &found.disable, &found.enable};
    const char *names[] = {"isenabled", "disable", "enable"};
    for (int i = 0; i < 3; ++i) {
        *slots[i] = PyObject_GetAttrString(module, names[i]);
        if (!*slots[i]) {
            PyErr_Clear();
            Py_DECREF(module);
            return nullptr;  // the functions found so far stay alive: a few objects, once
        }
    }
    Py_DECREF(module);
    fns = found;  // each still held by the module: the new references are kept
    return &fns;
}

// Calls a gc function; -1 when it fails (the error cleared), else its result's truth.
int call(PyObject *fn) {
    PyObject *r = PyObject_CallNoArgs(fn);
    if (!r) {
        PyErr_Clear();
        return -1;
    }
    const int truth = r == Py_True;
    Py_DECREF(r);
    return truth;
}
#endif

}  // namespace

CollectorPause::CollectorPause(int records) {
    if (records < kFrom) return;
#if PY_VERSION_HEX >= 0x030A0000
    paused_ = PyGC_Disable() != 0;
#else
    const GcFunctions *gc = gc_functions();
    paused_ = gc && call(gc->isenabled) == 1 && call(gc->disable) == 0;
#endif
}

CollectorPause::~CollectorPause() {
    if (!paused_) return;
#if PY_VERSION_HEX >= 0x030A0000
    PyGC_Enable();
#else
    // Runs while an error may be on its way out: keep it aside.
    const qx::PendingError error;
    call(gc_functions()->enable);
    error.restore();
#endif
}

}  // namespace tickcodec
