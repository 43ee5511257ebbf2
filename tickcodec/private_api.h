// Interpreter internals that tickcodec uses, each where a measurement shows it pays. Every
// entry says what it uses, why, the versions it is known to hold for, and the public path
// taken where its guard does not hold. The build option QX_PUBLIC_API_ONLY
// (TICKCODEC_PUBLIC_API_ONLY) turns every entry off.
#pragma once

#include <Python.h>

// Garbage collection through a stream capsule (arrow_stream.cpp).
// Uses: `_PyCapsule_SetTraverse`, exported (PyAPI_FUNC, for the _socket extension) with the
//   same signature in CPython 3.13, 3.14 and 3.15 (internal/pycore_capsule.h).
// Why: an exported stream holds its payload iterator; an iterator that refers to the stream's
//   capsule makes a cycle the collector cannot see through a plain capsule: 100 of 100 such
//   cycles were left after gc.collect(), none with the capsule traversed.
// Guard: CPython 3.13 to 3.15. Public path: the capsule is not traversed (such a cycle stays
//   until the process ends); the stream object itself is collected on every version.
#if !defined(TICKCODEC_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x030D0000 && \
    PY_VERSION_HEX < 0x03100000
#define TICKCODEC_CAPSULE_TRAVERSE 1
extern "C" PyAPI_FUNC(int)
    _PyCapsule_SetTraverse(PyObject *op, traverseproc traverse_func, inquiry clear_func);
#endif
