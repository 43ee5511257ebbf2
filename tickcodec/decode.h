// Decoding serialized ticks and bars into Python dicts.
#pragma once

#include <pybind11/pybind11.h>

#include "text.h"

namespace tickcodec {

// The double a dict holds for a float32 price: rounded half-up to 7 significant digits
// (7 decimals below 1); values of 10^7 and more, NaN and infinities come back unchanged,
// and negative values round like their absolute value.
double widen_float(float x);

// Each returns 0, or -1 when the payload does not parse (then nothing is written).
int to_tick(Text payload, int length, pybind11::dict out);
int to_bar(Text payload, int length, pybind11::dict out);
int to_ticks(Text payload, int length, Text fields, pybind11::list out);
int to_bars(Text payload, int length, Text fields, pybind11::list out);

}  // namespace tickcodec
