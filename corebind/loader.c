/* The file Python imports as `corebind`. The extension proper (PyInit_corebind, linked at
   load time against the engine library) lies beside it under another file name; this
   opens it with the interpreter's dlopen flags and runs its init, so the module keeps its
   name and behaviour. When the loader cannot resolve the engine, the ImportError says
   what is missing and where to put it instead of only the loader's text. */
#define _GNU_SOURCE
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#ifndef COREBIND_IMPL
#error "COREBIND_IMPL names the extension file beside this one"
#endif

#define ENGINE_LIB "libdazer.so"

typedef PyObject *(*init_fn)(void);

static void anchor(void) {}

/* sys.getdlopenflags(), as the interpreter uses for extension modules. */
static int dlopen_flags(void) {
    PyObject *get = PySys_GetObject("getdlopenflags"); /* borrowed */
    PyObject *res = get ? PyObject_CallNoArgs(get) : NULL;
    long flags = res ? PyLong_AsLong(res) : -1;
    Py_XDECREF(res);
    PyErr_Clear();
    return flags == -1 ? RTLD_NOW : (int)flags;
}

static PyObject *import_error(PyObject *path, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    PyObject *msg = PyUnicode_FromFormatV(fmt, va);
    va_end(va);
    PyObject *name = PyUnicode_FromString("corebind");
    if (msg && name) PyErr_SetImportError(msg, name, path);
    Py_XDECREF(msg);
    Py_XDECREF(name);
    return NULL;
}

PyMODINIT_FUNC PyInit_corebind(void) {
    Dl_info self;
    if (!dladdr((void *)&anchor, &self) || !self.dli_fname)
        return import_error(NULL, "corebind: cannot find the folder of its own file");
    const char *slash = strrchr(self.dli_fname, '/');
    PyObject *dir = slash ? PyUnicode_DecodeFSDefaultAndSize(self.dli_fname, slash - self.dli_fname)
                          : PyUnicode_FromString(".");
    PyObject *path = dir ? PyUnicode_FromFormat("%U/%s", dir, COREBIND_IMPL) : NULL;
    if (!path) {
        Py_XDECREF(dir);
        return NULL;
    }
    PyObject *fspath = PyUnicode_EncodeFSDefault(path);
    if (!fspath) {
        Py_DECREF(path);
        Py_DECREF(dir);
        return NULL;
    }
    const char *cpath = PyBytes_AS_STRING(fspath);
    void *handle = NULL;
    if (access(cpath, F_OK) != 0) {
        import_error(path, "corebind is incomplete: %s is missing; reinstall the package", cpath);
    } else if (!(handle = dlopen(cpath, dlopen_flags()))) {
        const char *why = dlerror();
        if (why && strstr(why, ENGINE_LIB))
            import_error(path,
                         "corebind needs the engine library " ENGINE_LIB
                         ", which the loader could not load (%s). Put the platform's " ENGINE_LIB
                         " beside the module, in %U, or in a folder listed in LD_LIBRARY_PATH.",
                         why, dir);
        else
            import_error(path, "corebind: %s", why ? why : "cannot load the extension");
    }
    PyObject *module = NULL;
    if (handle) {
        init_fn init = (init_fn)dlsym(handle, "PyInit_corebind");
        if (init)
            module = init();
        else
            import_error(path, "corebind: %s defines no PyInit_corebind", cpath);
    }
    Py_DECREF(fspath);
    Py_DECREF(path);
    Py_DECREF(dir);
    return module;
}
