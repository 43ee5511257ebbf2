/* Floors for the benchmarks: the work a path cannot avoid, written in tight plain C against
 * the public API, so that a speed goal compares with the same work done as cheaply as we know
 * how without our code's structure. Built with the stand-ins for bench/ and tests/; never
 * installed. Where several ways were tried, the fastest is kept (bench/floor_checks.py and
 * the README say which). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* event_floor(callable, topic, payload, n): n times, the str of the NUL-terminated topic
 * (decoded as UTF-8, strict, only when it differs from the last event's text, whose str is
 * kept), a new bytes copy of the payload, callable(topic, payload), the result dropped. The
 * argument tuple keeps the callable and both buffers alive. */
static PyObject *event_floor(PyObject *self, PyObject *args) {
    PyObject *callable;
    const char *topic;
    const char *data;
    Py_ssize_t len;
    Py_ssize_t n;
    (void)self;
    if (!PyArg_ParseTuple(args, "Oyy#n:event_floor", &callable, &topic, &data, &len, &n))
        return NULL;
    char *kept = NULL; /* the text whose str is kept */
    PyObject *kept_str = NULL;
    PyObject *failed = NULL; /* Py_None on success */
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!kept_str || strcmp(topic, kept) != 0) {
            size_t tlen = strlen(topic);
            PyObject *str = PyUnicode_DecodeUTF8(topic, (Py_ssize_t)tlen, "strict");
            if (!str) goto done;
            char *copy = realloc(kept, tlen + 1);
            if (!copy) {
                Py_DECREF(str);
                PyErr_NoMemory();
                goto done;
            }
            memcpy(copy, topic, tlen + 1);
            kept = copy;
            Py_XSETREF(kept_str, str);
        }
        PyObject *argv[2];
        argv[0] = kept_str;
        argv[1] = PyBytes_FromStringAndSize(data, len);
        if (!argv[1]) goto done;
        PyObject *result = PyObject_Vectorcall(callable, argv, 2, NULL);
        Py_DECREF(argv[1]);
        if (!result) goto done;
        Py_DECREF(result);
    }
    failed = Py_None;
done:
    Py_XDECREF(kept_str);
    free(kept);
    Py_XINCREF(failed);
    return failed;
}

/* polled_floor(callable, set_callback, poll): the event floor as the engine drives it. The
 * engine's own registration and poll functions (addresses, from the engine library already
 * loaded) deliver the queued events to a plain C callback doing the event floor's work, so
 * that both sides pay the same engine loop. The engine is left without a callback. */
typedef void (*event_fn)(const char *topic, const char *data, int len);
static struct {
    PyObject *callable; /* borrowed from the argument tuple during the poll */
    char *kept;
    PyObject *kept_str;
    int failed; /* an error is set: later events are dropped */
} polled;

static void polled_event(const char *topic, const char *data, int len) {
    if (polled.failed) return;
    if (!topic) {
        PyErr_SetString(PyExc_ValueError, "event without a topic");
        polled.failed = 1;
        return;
    }
    if (!polled.kept_str || strcmp(topic, polled.kept) != 0) {
        size_t tlen = strlen(topic);
        PyObject *str = PyUnicode_DecodeUTF8(topic, (Py_ssize_t)tlen, "strict");
        char *copy = str ? realloc(polled.kept, tlen + 1) : NULL;
        if (!copy) {
            if (str) PyErr_NoMemory();
            Py_XDECREF(str);
            polled.failed = 1;
            return;
        }
        memcpy(copy, topic, tlen + 1);
        polled.kept = copy;
        Py_XSETREF(polled.kept_str, str);
    }
    PyObject *argv[2];
    argv[0] = polled.kept_str;
    argv[1] = PyBytes_FromStringAndSize(data, len);
    PyObject *result = argv[1] ? PyObject_Vectorcall(polled.callable, argv, 2, NULL) : NULL;
    Py_XDECREF(argv[1]);
    if (!result) polled.failed = 1;
    Py_XDECREF(result);
}

static PyObject *polled_floor(PyObject *self, PyObject *args) {
    PyObject *callable;
    unsigned long long set_callback_addr, poll_addr;
    (void)self;
    if (!PyArg_ParseTuple(args, "OKK:polled_floor", &callable, &set_callback_addr, &poll_addr))
        return NULL;
    if (polled.callable) {
        PyErr_SetString(PyExc_RuntimeError, "polled_floor is already running");
        return NULL;
    }
    void (*set_callback)(event_fn) = (void (*)(event_fn))(uintptr_t)set_callback_addr;
    int (*poll)(void) = (int (*)(void))(uintptr_t)poll_addr;
    polled.callable = callable;
    polled.failed = 0;
    set_callback(polled_event);
    poll();
    set_callback(NULL);
    polled.callable = NULL;
    Py_CLEAR(polled.kept_str);
    free(polled.kept);
    polled.kept = NULL;
    if (polled.failed) return NULL;
    Py_RETURN_NONE;
}

/* ---- column floor ---------------------------------------------------------------------- */

#define MAX_COLUMNS 32
#define MEMO_SIZE 32
#define NESTED_SLOT (-2) /* the key holding the nested list */
#define NO_SLOT (-1)     /* a key that fills no column */

typedef struct {
    Py_ssize_t rows;
    int count;                      /* of names */
    PyObject *names[MAX_COLUMNS];   /* borrowed from the argument tuples */
    PyObject *columns[MAX_COLUMNS]; /* owned, one per name */
    int nested_count;               /* the last nested_count names are the nested columns */
    PyObject *nested;
    /* Records from one producer share key objects in one order: the slot of the key last
     * seen at each position, its key held so that the address stays the same key. */
    PyObject *memo_key[MEMO_SIZE];
    int memo_slot[MEMO_SIZE];
} Walk;

/* The slot of a str key: its column, NESTED_SLOT or NO_SLOT; pointers first (keys are
 * usually the interned names), then the text. -3 with an error set. */
static int slot_by_text(const Walk *w, PyObject *key) {
    int direct = w->count - w->nested_count;
    for (int c = 0; c < direct; ++c) {
        if (w->names[c] == key) return c;
    }
    if (w->nested == key) return NESTED_SLOT;
    for (int c = 0; c < direct; ++c) {
        int cmp = PyUnicode_Compare(w->names[c], key);
        if (cmp == 0) return c;
        if (cmp == -1 && PyErr_Occurred()) return -3;
    }
    int cmp = PyUnicode_Compare(w->nested, key);
    if (cmp == 0) return NESTED_SLOT;
    if (cmp == -1 && PyErr_Occurred()) return -3;
    return NO_SLOT;
}

static inline int slot_of(Walk *w, Py_ssize_t pos, PyObject *key) {
    if (pos < MEMO_SIZE && w->memo_key[pos] == key) return w->memo_slot[pos];
    int slot = slot_by_text(w, key);
    if (slot >= NESTED_SLOT && pos < MEMO_SIZE) {
        Py_INCREF(key);
        Py_XSETREF(w->memo_key[pos], key);
        w->memo_slot[pos] = slot;
    }
    return slot;
}

static inline void put_new(PyObject *column, Py_ssize_t i, PyObject *value) {
    PyObject *old = PyList_GET_ITEM(column, i);
    Py_INCREF(value);
    PyList_SET_ITEM(column, i, value);
    Py_XDECREF(old); /* a number or a str: its release runs no Python code */
}

/* The first element of a record's nested list (a dict) gives one value per nested column;
 * an empty list gives 0. Returns -1 with an error set on failure. */
static int place_nested(Walk *w, Py_ssize_t i, PyObject *levels) {
    int first_nested = w->count - w->nested_count;
    if (!PyList_Check(levels)) {
        PyErr_SetString(PyExc_TypeError, "nested value is not a list");
        return -1;
    }
    if (PyList_GET_SIZE(levels) == 0) {
        PyObject *zero = PyLong_FromLong(0);
        if (!zero) return -1;
        for (int c = first_nested; c < w->count; ++c) put_new(w->columns[c], i, zero);
        Py_DECREF(zero);
        return 0;
    }
    PyObject *first = PyList_GET_ITEM(levels, 0);
    if (!PyDict_Check(first)) {
        PyErr_SetString(PyExc_TypeError, "first nested element is not a dict");
        return -1;
    }
    Py_INCREF(first); /* a colliding key's __eq__ may change the list */
    int rc = 0;
    for (int c = first_nested; c < w->count && rc == 0; ++c) {
        PyObject *value = PyDict_GetItemWithError(first, w->names[c]);
        if (value) {
            put_new(w->columns[c], i, value);
        } else {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, w->names[c]);
            rc = -1;
        }
    }
    Py_DECREF(first);
    return rc;
}

/* Walks every record (a dict with exact str keys) with PyDict_Next. Outside the nested
 * values nothing here runs Python code, so the borrowed record, key and value stay valid.
 * Returns -1 with an error set on failure. */
static int walk(Walk *w, PyObject *records) {
    for (Py_ssize_t i = 0; i < w->rows && i < PyList_GET_SIZE(records); ++i) {
        PyObject *record = PyList_GET_ITEM(records, i);
        if (!PyDict_Check(record)) {
            PyErr_SetString(PyExc_TypeError, "record is not a dict");
            return -1;
        }
        Py_ssize_t pos = 0;
        Py_ssize_t index = 0;
        PyObject *key;
        PyObject *value;
        while (PyDict_Next(record, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                PyErr_SetString(PyExc_TypeError, "record key is not a str");
                return -1;
            }
            int slot = slot_of(w, index++, key);
            if (slot >= 0) {
                put_new(w->columns[slot], i, value);
            } else if (slot == NESTED_SLOT) {
                Py_INCREF(record);
                Py_INCREF(value);
                int rc = place_nested(w, i, value);
                Py_DECREF(value);
                Py_DECREF(record);
                if (rc < 0) return -1;
            } else if (slot != NO_SLOT) {
                return -1;
            }
        }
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
    Walk w;
    memset(&w, 0, sizeof w);
    w.rows = PyList_GET_SIZE(records);
    w.nested = nested;
    w.nested_count = (int)PyTuple_GET_SIZE(nested_names);
    if (PyTuple_GET_SIZE(names) + w.nested_count > MAX_COLUMNS) {
        PyErr_SetString(PyExc_ValueError, "too many columns");
        return NULL;
    }
    PyObject *groups[2] = {names, nested_names};
    for (int g = 0; g < 2; ++g) {
        for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(groups[g]); ++c) {
            PyObject *name = PyTuple_GET_ITEM(groups[g], c);
            if (!PyUnicode_CheckExact(name)) {
                PyErr_SetString(PyExc_TypeError, "column names must be str");
                goto fail;
            }
            w.names[w.count] = name;
            w.columns[w.count] = PyList_New(w.rows);
            if (!w.columns[w.count]) goto fail;
            ++w.count;
        }
    }
    if (walk(&w, records) < 0) goto fail;
    for (int c = 0; c < w.count; ++c) {
        for (Py_ssize_t i = 0; i < w.rows; ++i) {
            if (!PyList_GET_ITEM(w.columns[c], i)) {
                Py_INCREF(Py_None);
                PyList_SET_ITEM(w.columns[c], i, Py_None);
            }
        }
        if (PyDict_SetItem(result, w.names[c], w.columns[c]) < 0) goto fail;
    }
    for (int c = 0; c < w.count; ++c) Py_DECREF(w.columns[c]);
    for (int m = 0; m < MEMO_SIZE; ++m) Py_XDECREF(w.memo_key[m]);
    Py_RETURN_NONE;
fail:
    for (int c = 0; c < w.count; ++c) Py_XDECREF(w.columns[c]);
    for (int m = 0; m < MEMO_SIZE; ++m) Py_XDECREF(w.memo_key[m]);
    return NULL;
}

/* ---- tick list floor ------------------------------------------------------------------- */

/* The values of a tick list, parsed beforehand into 8-byte cells (bench/floor_checks.py
 * writes them). First the tick keys' kinds: their count, then one letter per key padded to
 * whole cells ('s' a str, 'd' a float, 'q' an int, 't' a datetime, 'L' the quote levels).
 * Then per tick its level count, and the values in the order a tick dict holds its keys:
 *   s: byte count, then the UTF-8 bytes padded to whole cells; d: a double; q: an int64;
 *   t: wall-clock seconds at +08:00, microsecond;
 *   L: per level bid_p (double), bid_v, ask_p (double), ask_v, whether it has queues, and
 *   then per queue (bid, ask) total_orders, volume count, volumes (the key is left out of a
 *   tick without levels).
 * The keys come as one tuple: the tick keys in dict order, the 6 level keys, the 2 queue
 * keys. */
enum { MAX_TICK_KEYS = 48, LEVEL_KEYS = 6, QUEUE_KEYS = 2 };

typedef union {
    int64_t i;
    double d;
} Cell;

/* Ways of building, as bits of ticks_floor's `variant`; the default has all of them, the
 * fastest combination on 3.9 and 3.13 (with the collector on, each bit left out costs time). */
enum {
    FROM_TEMPLATES = 1, /* dicts copied from a template of their keys (PyDict_Copy) */
    SHARED_NUMBERS = 2, /* an int or float made once per value in a small cache */
    COLLECTOR_OFF = 4,  /* the collector switched off during the build, if it was on */
    SHARED_KEYS = 8,    /* templates that are an instance's __dict__, whose copies share one
                         * key table (CPython before 3.11; later their copies grow larger) */
#if PY_VERSION_HEX < 0x030B0000
    ALL_VARIANTS = 15
#else
    ALL_VARIANTS = 7
#endif
};
enum { TICK_WITH_LEVELS, TICK_WITHOUT_LEVELS, LEVEL, LEVEL_WITH_QUEUES, QUEUE, TEMPLATES };
#define NUMBER_SLOTS 1024

typedef struct {
    uint64_t bits;
    PyObject *obj; /* owned */
} Slot;

typedef struct {
    const Cell *at;
    const Cell *end;
    PyObject *const *keys;
    int tick_keys;             /* the first tick_keys of keys */
    char kinds[MAX_TICK_KEYS]; /* of each tick key */
    int template_keys[TEMPLATES][MAX_TICK_KEYS];
    int template_counts[TEMPLATES];
    PyObject *zone;
    PyDateTime_CAPI *api;
    int variant;
    PyObject *templates[TEMPLATES]; /* owned, with FROM_TEMPLATES */
    Slot *floats;                   /* NUMBER_SLOTS each, with SHARED_NUMBERS */
    Slot *ints;
} Reader;

static PyObject *cached(Slot *slots, uint64_t bits, PyObject *(*make)(uint64_t)) {
    Slot *s = &slots[(bits * 0x9E3779B97F4A7C15ull) >> (64 - 10)];
    if (!s->obj || s->bits != bits) {
        PyObject *o = make(bits);
        if (!o) return NULL;
        Py_XSETREF(s->obj, o);
        s->bits = bits;
    }
    Py_INCREF(s->obj);
    return s->obj;
}

static PyObject *float_of_bits(uint64_t bits) {
    double x;
    memcpy(&x, &bits, sizeof x);
    return PyFloat_FromDouble(x);
}

static PyObject *int_of_bits(uint64_t bits) {
    return PyLong_FromLongLong((long long)bits);
}

static inline PyObject *real(Reader *r, const Cell *c) {
    if (!(r->variant & SHARED_NUMBERS)) return PyFloat_FromDouble(c->d);
    return cached(r->floats, (uint64_t)c->i, float_of_bits);
}

static inline PyObject *integer(Reader *r, const Cell *c) {
    if (!(r->variant & SHARED_NUMBERS)) return PyLong_FromLongLong(c->i);
    return cached(r->ints, (uint64_t)c->i, int_of_bits);
}

static inline PyObject *new_dict(Reader *r, int kind) {
    return r->variant & FROM_TEMPLATES ? PyDict_Copy(r->templates[kind]) : PyDict_New();
}

/* The template of a dict kind: its keys (by index into the key tuple) in order, None each;
 * with shared_keys the __dict__ of an instance of a new class. */
static PyObject *make_template(PyObject *const *keys, const int *which, int count,
                               int shared_keys) {
    if (!shared_keys) {
        PyObject *d = PyDict_New();
        for (int i = 0; d && i < count; ++i) {
            if (PyDict_SetItem(d, keys[which[i]], Py_None) < 0) Py_CLEAR(d);
        }
        return d;
    }
    PyObject *d = NULL;
    PyObject *cls =
        PyObject_CallFunction((PyObject *)&PyType_Type, "s()N", "floor_template", PyDict_New());
    PyObject *inst = cls ? PyObject_CallNoArgs(cls) : NULL;
    int rc = inst ? 0 : -1;
    for (int i = 0; rc == 0 && i < count; ++i) rc = PyObject_SetAttr(inst, keys[which[i]], Py_None);
    if (rc == 0) d = PyObject_GenericGetDict(inst, NULL);
    Py_XDECREF(inst);
    Py_XDECREF(cls);
    return d;
}

static int truncated(void) {
    PyErr_SetString(PyExc_ValueError, "tick values end early");
    return -1;
}

/* Stores a new value under a key; consumes the value. */
static inline int put(PyObject *d, PyObject *key, PyObject *value) {
    if (!value) return -1;
    int rc = PyDict_SetItem(d, key, value);
    Py_DECREF(value);
    return rc;
}

static PyObject *queue_dict(Reader *r) {
    if (r->end - r->at < 2 || r->at[1].i < 0 || r->end - r->at - 2 < r->at[1].i) {
        truncated();
        return NULL;
    }
    PyObject *const *k = r->keys + r->tick_keys + LEVEL_KEYS;
    PyObject *d = new_dict(r, QUEUE);
    if (!d) return NULL;
    Py_ssize_t count = (Py_ssize_t)r->at[1].i;
    if (put(d, k[0], integer(r, &r->at[0])) < 0) goto fail;
    r->at += 2;
    PyObject *list = PyList_New(count);
    if (put(d, k[1], list) < 0) goto fail; /* the dict holds the list from here on */
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *v = integer(r, r->at++);
        if (!v) goto fail;
        PyList_SET_ITEM(list, i, v);
    }
    return d;
fail:
    Py_DECREF(d);
    return NULL;
}

static PyObject *level_dict(Reader *r) {
    if (r->end - r->at < 5) {
        truncated();
        return NULL;
    }
    PyObject *const *k = r->keys + r->tick_keys;
    const Cell *c = r->at;
    r->at += 5;
    PyObject *d = new_dict(r, c[4].i ? LEVEL_WITH_QUEUES : LEVEL);
    if (!d) return NULL;
    if (put(d, k[0], real(r, &c[0])) < 0 || put(d, k[1], integer(r, &c[1])) < 0 ||
        put(d, k[2], real(r, &c[2])) < 0 || put(d, k[3], integer(r, &c[3])) < 0)
        goto fail;
    if (c[4].i) {
        if (put(d, k[4], queue_dict(r)) < 0 || put(d, k[5], queue_dict(r)) < 0) goto fail;
    }
    return d;
fail:
    Py_DECREF(d);
    return NULL;
}

/* Days since 1970-01-01 to a civil date (proleptic Gregorian, over 400-year eras). */
static void civil(int64_t t, int f[6]) {
    int64_t days = t / 86400, rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    f[2] = (int)(doy - (153 * mp + 2) / 5 + 1);
    f[1] = (int)(mp < 10 ? mp + 3 : mp - 9);
    f[0] = (int)(yoe + era * 400 + (f[1] <= 2 ? 1 : 0));
    f[3] = (int)(rem / 3600);
    f[4] = (int)(rem / 60 % 60);
    f[5] = (int)(rem % 60);
}

static PyObject *tick_dict(Reader *r) {
    PyObject *const *k = r->keys;
    if (r->end - r->at < 1) return truncated(), NULL;
    const Py_ssize_t levels = (Py_ssize_t)(r->at++)->i;
    PyObject *d = new_dict(r, levels > 0 ? TICK_WITH_LEVELS : TICK_WITHOUT_LEVELS);
    if (!d) return NULL;
    for (int i = 0; i < r->tick_keys; ++i) {
        const Cell *c = r->at;
        const Py_ssize_t left = r->end - c;
        PyObject *v;
        switch (r->kinds[i]) {
            case 'd':
                if (left < 1) goto truncated;
                v = real(r, c);
                r->at += 1;
                break;
            case 'q':
                if (left < 1) goto truncated;
                v = integer(r, c);
                r->at += 1;
                break;
            case 's':
                if (left < 1 || c->i < 0 || (left - 1) * 8 < c->i) goto truncated;
                v = PyUnicode_DecodeUTF8((const char *)(c + 1), (Py_ssize_t)c->i, "strict");
                r->at += 1 + (c->i + 7) / 8;
                break;
            case 't': {
                if (left < 2) goto truncated;
                int f[6];
                civil(c[0].i, f);
                v = r->api->DateTime_FromDateAndTime(f[0], f[1], f[2], f[3], f[4], f[5],
                                                     (int)c[1].i, r->zone, r->api->DateTimeType);
                r->at += 2;
                break;
            }
            default: /* 'L' */
                if (levels <= 0) continue;
                v = PyList_New(levels);
                if (put(d, k[i], v) < 0) goto fail; /* the dict holds the list from here on */
                for (Py_ssize_t j = 0; j < levels; ++j) {
                    PyObject *level = level_dict(r);
                    if (!level) goto fail;
                    PyList_SET_ITEM(v, j, level);
                }
                continue;
        }
        if (put(d, k[i], v) < 0) goto fail;
    }
    return d;
truncated:
    truncated();
fail:
    Py_DECREF(d);
    return NULL;
}

/* Switches the collector off if it is on; 1 if it did, 0 if not, -1 with an error set. Before
 * 3.10 only the gc module's functions do it. */
static int collector_off(void) {
#if PY_VERSION_HEX >= 0x030A0000
    return PyGC_Disable();
#else
    PyObject *gc = PyImport_ImportModule("gc");
    if (!gc) return -1;
    PyObject *on = PyObject_CallMethod(gc, "isenabled", NULL);
    int was = on ? PyObject_IsTrue(on) : -1;
    Py_XDECREF(on);
    if (was == 1) {
        PyObject *r = PyObject_CallMethod(gc, "disable", NULL);
        if (!r) was = -1;
        Py_XDECREF(r);
    }
    Py_DECREF(gc);
    return was;
#endif
}

static void collector_on(void) {
#if PY_VERSION_HEX >= 0x030A0000
    PyGC_Enable();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *gc = PyImport_ImportModule("gc");
    PyObject *r = gc ? PyObject_CallMethod(gc, "enable", NULL) : NULL;
    if (!r) PyErr_WriteUnraisable(NULL);
    Py_XDECREF(r);
    Py_XDECREF(gc);
    PyErr_Restore(type, value, tb);
#endif
}

/* The tick keys' kinds from the head of the values, and the keys of each dict kind's
 * template; -1 with an error set. */
static int read_kinds(Reader *r, Py_ssize_t all_keys) {
    const Py_ssize_t n = r->end - r->at < 1 ? -1 : (Py_ssize_t)r->at[0].i;
    if (n < 1 || n > MAX_TICK_KEYS || n + LEVEL_KEYS + QUEUE_KEYS != all_keys ||
        r->end - r->at - 1 < (n + 7) / 8) {
        PyErr_Format(PyExc_ValueError,
                     "ticks_floor: the values' tick key count and the %zd keys disagree", all_keys);
        return -1;
    }
    memcpy(r->kinds, r->at + 1, (size_t)n);
    r->at += 1 + (n + 7) / 8;
    r->tick_keys = (int)n;
    int levels_at = -1;
    for (int i = 0; i < r->tick_keys; ++i) {
        if (!strchr("dqstL", r->kinds[i]) || (r->kinds[i] == 'L' && levels_at >= 0)) {
            PyErr_Format(PyExc_ValueError, "ticks_floor: bad kind of tick key %d", i);
            return -1;
        }
        if (r->kinds[i] == 'L') levels_at = i;
        r->template_keys[TICK_WITH_LEVELS][i] = i;
    }
    r->template_counts[TICK_WITH_LEVELS] = r->tick_keys;
    int *without = r->template_keys[TICK_WITHOUT_LEVELS];
    int count = 0;
    for (int i = 0; i < r->tick_keys; ++i) {
        if (i != levels_at) without[count++] = i;
    }
    r->template_counts[TICK_WITHOUT_LEVELS] = count;
    const int levels = r->tick_keys, queues = r->tick_keys + LEVEL_KEYS;
    for (int i = 0; i < LEVEL_KEYS; ++i) {
        r->template_keys[LEVEL][i] = r->template_keys[LEVEL_WITH_QUEUES][i] = levels + i;
    }
    r->template_counts[LEVEL] = 4;
    r->template_counts[LEVEL_WITH_QUEUES] = LEVEL_KEYS;
    for (int i = 0; i < QUEUE_KEYS; ++i) r->template_keys[QUEUE][i] = queues + i;
    r->template_counts[QUEUE] = QUEUE_KEYS;
    return 0;
}

/* ticks_floor(values, keys, zone, out, variant=ALL_VARIANTS): appends to out one new dict
 * per tick of the values (above), with the given key objects and zone object. */
static PyObject *ticks_floor(PyObject *self, PyObject *args) {
    Py_buffer values;
    PyObject *keys;
    PyObject *zone;
    PyObject *out;
    int variant = ALL_VARIANTS;
    (void)self;
    if (!PyArg_ParseTuple(args, "y*O!OO!|i:ticks_floor", &values, &PyTuple_Type, &keys, &zone,
                          &PyList_Type, &out, &variant))
        return NULL;
    PyObject *result = NULL;
    int paused = 0;
    Reader r;
    memset(&r, 0, sizeof r);
    if (values.len % 8 != 0) {
        PyErr_SetString(PyExc_ValueError, "ticks_floor: values in whole cells");
        goto done;
    }
    r.at = (const Cell *)values.buf;
    r.end = r.at + values.len / 8;
    if (read_kinds(&r, PyTuple_GET_SIZE(keys)) < 0) goto done;
    r.api = PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0);
    if (!r.api) goto done;
    r.keys = &PyTuple_GET_ITEM(keys, 0);
    r.zone = zone;
    r.variant = variant;
    if (variant & FROM_TEMPLATES) {
        for (int t = 0; t < TEMPLATES; ++t) {
            r.templates[t] = make_template(r.keys, r.template_keys[t], r.template_counts[t],
                                           (variant & SHARED_KEYS) != 0);
            if (!r.templates[t]) goto done;
        }
    }
    if (variant & SHARED_NUMBERS) {
        r.floats = PyMem_Calloc(2 * NUMBER_SLOTS, sizeof(Slot));
        if (!r.floats) {
            PyErr_NoMemory();
            goto done;
        }
        r.ints = r.floats + NUMBER_SLOTS;
    }
    if (variant & COLLECTOR_OFF) {
        paused = collector_off();
        if (paused < 0) goto done;
    }
    while (r.at < r.end) {
        PyObject *d = tick_dict(&r);
        if (!d) goto done;
        int rc = PyList_Append(out, d);
        Py_DECREF(d);
        if (rc < 0) goto done;
    }
    result = Py_None;
    Py_INCREF(result);
done:
    if (paused > 0) collector_on();
    for (int t = 0; t < TEMPLATES; ++t) Py_XDECREF(r.templates[t]);
    if (r.floats) {
        for (int i = 0; i < 2 * NUMBER_SLOTS; ++i) Py_XDECREF(r.floats[i].obj);
        PyMem_Free(r.floats);
    }
    PyBuffer_Release(&values);
    return result;
}

/* arithmetic(n): n rounds of eight integer operations in registers, without the interpreter
 * lock; returns their sum. The rounds overlap in the core, so the work keeps its arithmetic
 * ports busy and touches no memory: what two threads of it reach is what the machine gives
 * two threads of such work at that moment (a host that runs both virtual cores on one
 * physical core gives about 1). */
static PyObject *arithmetic(PyObject *self, PyObject *args) {
    (void)self;
    long long n;
    if (!PyArg_ParseTuple(args, "L", &n)) return NULL;
    uint64_t a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
    PyThreadState *saved = PyEval_SaveThread();
    for (long long i = 0; i < n; ++i) {
        const uint64_t k = (uint64_t)i;
        a += k, b ^= k, c += b, d ^= a, e += k, f ^= e, g += f, h ^= g;
        /* Kept in registers, not folded into a closed form. */
        __asm__ volatile(""
                         : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f), "+r"(g), "+r"(h));
    }
    PyEval_RestoreThread(saved);
    return PyLong_FromUnsignedLongLong(a + b + c + d + e + f + g + h);
}

static PyMethodDef floor_methods[] = {
    {"event_floor", event_floor, METH_VARARGS,
     "event_floor(callable, topic, payload, n): n calls callable(str topic, bytes copy)"},
    {"polled_floor", polled_floor, METH_VARARGS,
     "polled_floor(callable, set_callback, poll): the event floor behind the engine's poll"},
    {"column_floor", column_floor, METH_VARARGS,
     "column_floor(records, names, nested, nested_names, result): columns by PyDict_Next"},
    {"ticks_floor", ticks_floor, METH_VARARGS,
     "ticks_floor(values, keys, zone, out, variant): tick dicts from values parsed beforehand"},
    {"arithmetic", arithmetic, METH_VARARGS,
     "arithmetic(n): n rounds of register arithmetic without the interpreter lock"},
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
