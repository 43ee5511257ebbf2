/* Floors for the benchmarks: the work two paths cannot avoid, written in the plainest C
 * against the public API, so that a speed goal compares with the same work done without
 * any craft. Built with the stand-ins for bench/ and tests/; never installed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <string.h>

/* event_floor(callable, topic, payload, n): n times, decode the NUL-terminated topic to a
 * new str (UTF-8, strict), copy the payload into a new bytes, call callable(topic, payload)
 * and drop the result. The argument tuple keeps the callable and both buffers alive. */
static PyObject *event_floor(PyObject *self, PyObject *args) {
    PyObject *callable;
    const char *topic;
    const char *data;
    Py_ssize_t len;
    Py_ssize_t n;
    (void)self;
    if (!PyArg_ParseTuple(args, "Oyy#n:event_floor", &callable, &topic, &data, &len, &n))
        return NULL;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *argv[2];
        argv[0] = PyUnicode_DecodeUTF8(topic, (Py_ssize_t)strlen(topic), "strict");
        if (!argv[0]) return NULL;
        argv[1] = PyBytes_FromStringAndSize(data, len);
        if (!argv[1]) {
            Py_DECREF(argv[0]);
            return NULL;
        }
        PyObject *result = PyObject_Vectorcall(callable, argv, 2, NULL);
        Py_DECREF(argv[0]);
        Py_DECREF(argv[1]);
        if (!result) return NULL;
        Py_DECREF(result);
    }
    Py_RETURN_NONE;
}

/* Stores a borrowed value at row i of a column. */
static void place(PyObject *column, Py_ssize_t i, PyObject *value) {
    PyObject *old = PyList_GET_ITEM(column, i);
    Py_INCREF(value);
    PyList_SET_ITEM(column, i, value);
    Py_XDECREF(old);
}

/* The first element of a record's nested list (a dict) gives one value per nested column;
 * an empty list gives 0. Returns -1 with an error set on failure. */
static int place_nested(PyObject *columns, PyObject *nested_names, Py_ssize_t i, PyObject *levels) {
    Py_ssize_t count = PyTuple_GET_SIZE(nested_names);
    if (!PyList_Check(levels)) {
        PyErr_SetString(PyExc_TypeError, "nested value is not a list");
        return -1;
    }
    if (PyList_GET_SIZE(levels) == 0) {
        PyObject *zero = PyLong_FromLong(0);
        if (!zero) return -1;
        for (Py_ssize_t c = 0; c < count; ++c)
            place(PyDict_GetItem(columns, PyTuple_GET_ITEM(nested_names, c)), i, zero);
        Py_DECREF(zero);
        return 0;
    }
    PyObject *first = PyList_GET_ITEM(levels, 0);
    if (!PyDict_Check(first)) {
        PyErr_SetString(PyExc_TypeError, "first nested element is not a dict");
        return -1;
    }
    Py_INCREF(first);
    for (Py_ssize_t c = 0; c < count; ++c) {
        PyObject *name = PyTuple_GET_ITEM(nested_names, c);
        PyObject *value = PyDict_GetItemWithError(first, name);
        if (!value) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
            Py_DECREF(first);
            return -1;
        }
        place(PyDict_GetItem(columns, name), i, value);
    }
    Py_DECREF(first);
    return 0;
}

/* Walks every record (a dict with str keys) with PyDict_Next; returns -1 with an error set
 * on failure. */
static int walk(PyObject *records, Py_ssize_t n, PyObject *columns, PyObject *nested,
                PyObject *nested_names) {
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(records); ++i) {
        PyObject *record = PyList_GET_ITEM(records, i);
        if (!PyDict_Check(record)) {
            PyErr_SetString(PyExc_TypeError, "record is not a dict");
            return -1;
        }
        Py_INCREF(record);
        Py_ssize_t pos = 0;
        PyObject *key;
        PyObject *value;
        int rc = 0;
        while (rc == 0 && PyDict_Next(record, &pos, &key, &value)) {
            /* Exact str keys: the lookups below then run no Python code that could change
             * the record under the borrowed key and value. */
            if (!PyUnicode_CheckExact(key)) {
                PyErr_SetString(PyExc_TypeError, "record key is not a str");
                rc = -1;
                break;
            }
            PyObject *column = PyDict_GetItemWithError(columns, key);
            if (column) {
                place(column, i, value);
            } else if (PyErr_Occurred()) {
                rc = -1;
            } else {
                int is_nested = PyObject_RichCompareBool(key, nested, Py_EQ);
                if (is_nested < 0) {
                    rc = -1;
                } else if (is_nested) {
                    Py_INCREF(value);
                    rc = place_nested(columns, nested_names, i, value);
                    Py_DECREF(value);
                }
            }
        }
        Py_DECREF(record);
        if (rc < 0) return -1;
    }
    return 0;
}

/* column_floor(records, names, nested, nested_names, result): one new list of len(records)
 * rows per name in names and nested_names; the value under a key in names goes to the
 * record's row of that column, the key `nested` holds a list whose first element fills the
 * nested columns (as above). Rows no record filled hold None. The columns go into result. */
static PyObject *column_floor(PyObject *self, PyObject *args) {
    PyObject *records;
    PyObject *names;
    PyObject *nested;
    PyObject *nested_names;
    PyObject *result;
    (void)self;
    if (!PyArg_ParseTuple(args, "O!O!UO!O!:column_floor", &PyList_Type, &records, &PyTuple_Type,
                          &names, &nested, &PyTuple_Type, &nested_names, &PyDict_Type, &result))
        return NULL;
    Py_ssize_t n = PyList_GET_SIZE(records);
    PyObject *columns = PyDict_New(); /* name -> its column */
    if (!columns) return NULL;
    PyObject *groups[2] = {names, nested_names};
    int rc = 0;
    for (int g = 0; g < 2 && rc == 0; ++g) {
        for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(groups[g]) && rc == 0; ++c) {
            PyObject *column = PyList_New(n);
            if (!column) {
                rc = -1;
                break;
            }
            rc = PyDict_SetItem(columns, PyTuple_GET_ITEM(groups[g], c), column);
            Py_DECREF(column);
        }
    }
    if (rc == 0) rc = walk(records, n, columns, nested, nested_names);
    Py_ssize_t pos = 0;
    PyObject *name;
    PyObject *column;
    while (rc == 0 && PyDict_Next(columns, &pos, &name, &column)) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyList_GET_ITEM(column, i)) place(column, i, Py_None);
        }
        rc = PyDict_SetItem(result, name, column);
    }
    Py_DECREF(columns);
    if (rc < 0) return NULL;
    Py_RETURN_NONE;
}

static PyMethodDef floor_methods[] = {
    {"event_floor", event_floor, METH_VARARGS,
     "event_floor(callable, topic, payload, n): n calls callable(str topic, bytes copy)"},
    {"column_floor", column_floor, METH_VARARGS,
     "column_floor(records, names, nested, nested_names, result): columns by PyDict_Next"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floors_module = {
    PyModuleDef_HEAD_INIT,
    "floors",
    "Floors of the benchmarked work (benchmarks only).",
    -1,
    floor_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit_floors(void) {
    return PyModule_Create(&floors_module);
}
