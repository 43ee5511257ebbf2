// Reshaping lists of record dicts into columns or cut-down copies.
#pragma once

#include <pybind11/pybind11.h>

#include "text.h"

namespace tickcodec {

// Each returns 0, or -1 (with no Python error pending) when a record could not be processed.
int ticks_to_column(Text symbol, Text fields, pybind11::list ticks, pybind11::dict result);
int bars_to_column(Text symbol, Text frequency, Text fields, pybind11::list bars,
                   pybind11::dict result);

// Appends, per record, a new dict with the keys the comma-separated fields name.
int select_column(Text fields, pybind11::list records, pybind11::list out);

}  // namespace tickcodec
