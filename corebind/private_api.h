// Interpreter internals that corebind still uses, each only where a measurement shows it pays.
// Every entry says what it uses, why (with the figures), the versions it is known to hold for,
// and the public path taken where its guard does not hold. Figures: interleaved best-of runs
// on CPython 3.9 and 3.13 with the plain dict read `d["price"]` at about 15 ns and 19 ns; on
// 3.14 and 3.15 (Debian's builds, GCC 16) best-of runs of each build of the module with the
// thread's CPU time, `d["price"]` at about 10 and 11 ns.
// The build option QX_PUBLIC_API_ONLY (COREBIND_PUBLIC_API_ONLY) turns every entry off, for an
// interpreter newer than any they were checked on.
#pragma once

#include <Python.h>

#include <cstdint>

// The type lookup through the interpreter's method cache (records.cpp, attribute read).
// Uses: `_PyType_Lookup`, exported with the same meaning in CPython 3.9 to 3.15 (a borrowed
//   reference or null, never an error; cpython/object.h declares it unchanged in 3.14 and 3.15).
// Why: a record attribute read finds the class attribute, or learns there is none before the
//   fallback, in the cache instead of namespace lookups: `t.price` 24-30 ns against 31-38 ns on
//   3.9 (record_read 1.6-1.8 against 1.9-2.2, goal at most 2); `t.other` 28-31 ns against
//   35-50 ns on 3.9 and 3.13 (record_fallback on 3.13 1.4 against 1.6-2.1, goal at most 3).
//   3.14: `t.other` 20.6-21.0 ns against 22.0-22.9 (record_fallback 1.41-1.45 against 1.55),
//   `t.price` unchanged; 3.15: `t.other` 18.7-19.0 ns against 21.7-22.1 (1.26-1.28 against
//   1.47-1.50), `t.price` 22.0-22.4 ns against 23.0-23.1 (record_read 2.02 against 2.08-2.09).
// Guard: CPython 3.9 to 3.15. Public path: lookups in the class namespace and then in a copy of
//   object's (the classes' MRO, checked on each read).
#if !defined(COREBIND_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x03090000 && \
    PY_VERSION_HEX < 0x03100000
#define COREBIND_TYPE_LOOKUP 1
#endif

// Getter of a `property` object (records.cpp, attribute read of a named field).
// Reads: the first field after the object header of the interpreter's property object, its
//   getter; the layout is the same in CPython 3.9 to 3.15 (getter, setter, deleter and doc
//   follow the header in that order; 3.14 and 3.15 checked on Debian's builds).
// Why: `t.price` reads the mapping entry directly when the property's getter is the class's
//   own field getter, instead of calling through the property and the getter: 24-28 ns against
//   33-38 ns on 3.9 (record_read 1.7-1.8 against 2.2-2.3, goal at most 2), 29-31 ns against
//   48-51 ns on 3.13 (1.7-1.8 against 2.5), 22.2 ns against 27.4 on 3.14 (2.18 against 2.69),
//   22.0 ns against 25.9 on 3.15 (2.02 against 2.38).
// Guard: CPython 3.9 to 3.15, and a check when the classes are made that the read gives back the
//   getter a property was made with. Public path: the property's `__get__`, as any descriptor.
#if !defined(COREBIND_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x03090000 && \
    PY_VERSION_HEX < 0x03100000
#define COREBIND_PROPERTY_GETTER 1
#endif

// Version tag of a dict (runtime.cpp, the module globals that each event reads before 3.12).
// Reads: `PyDictObject::ma_version_tag`, which CPython 3.9 to 3.11 set to a new value of one
//   process-wide counter on every change of the dict (deprecated in 3.12, where corebind
//   watches the namespaces with the public dict watcher instead).
// Why: an event reads `IS_PY2` and `f`; on 3.9 their two namespace lookups take about 225 of
//   1,116 instructions per event (callgrind, 20,000 events), and comparing the tags of the
//   module's and the builtins' namespaces replaces both (event_delivery 1.5 to 1.6 against 1.2
//   to 1.3 on 3.9 in the same runs).
// Guard: CPython 3.9 to 3.11. Public path: one lookup per name and event.
#if !defined(COREBIND_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x03090000 && \
    PY_VERSION_HEX < 0x030C0000
#define COREBIND_DICT_VERSION 1
#endif

// The thread holding the interpreter lock (callback.cpp, the check at each event before 3.12).
// Uses: `_PyThreadState_UncheckedGet`, exported in CPython 3.9 to 3.12, which before 3.12 gives
//   the thread state of the thread holding the lock (one process-wide slot, null while nobody
//   holds it), and the public field `PyThreadState::thread_id` of cpython/pystate.h (the thread
//   that created the state), compared with `PyThread_get_thread_ident()`.
// Why: `PyGILState_Check` reads the thread's own state through a thread-specific key, about 52
//   instructions per event on 3.9; with the comparison an event takes 887 instead of 933
//   (callgrind, 20,000 events of 256 B; the event floor 658).
// Guard: CPython 3.9 to 3.11. Public path: `PyGILState_Check` (3.13 on: a current thread state).
#if !defined(COREBIND_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x03090000 && \
    PY_VERSION_HEX < 0x030C0000
#define COREBIND_LOCK_HOLDER 1
#endif

namespace corebind::private_api {

#ifdef COREBIND_DICT_VERSION
inline uint64_t dict_version(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#endif

#ifdef COREBIND_LOCK_HOLDER
// Whether this thread holds the interpreter lock with a thread state it created.
inline bool this_thread_holds_lock() {
    PyThreadState *holder = _PyThreadState_UncheckedGet();
    return holder && holder->thread_id == PyThread_get_thread_ident();
}
#endif

#ifdef COREBIND_TYPE_LOOKUP
inline PyObject *type_lookup(PyTypeObject *tp, PyObject *name) {
    return _PyType_Lookup(tp, name);
}
#endif

inline PyObject *property_getter([[maybe_unused]] PyObject *prop) {
#ifdef COREBIND_PROPERTY_GETTER
    struct PropertyHead {
        PyObject ob_base;
        PyObject *fget;
    };
    return reinterpret_cast<PropertyHead *>(prop)->fget;
#else
    return nullptr;
#endif
}

}  // namespace corebind::private_api
