// Record classes: attribute and subscript access to a wrapped mapping.
#pragma once

#include <Python.h>

namespace corebind {

// Creates QuoteItemLikeDict2, TickLikeDict2, BarLikeDict2 and ObjectLikeDict2, in that order,
// and sets them as attributes of `module`. Returns 0, or -1 with an exception set.
int add_record_classes(PyObject *module);

}  // namespace corebind
