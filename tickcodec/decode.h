// Decoding serialized ticks and bars into Python dicts.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>

#include "text.h"
#include "wire.h"

namespace tickcodec {

// The double a dict holds for a float32 price: rounded half-up to 7 significant digits
// (7 decimals below 1); values of 10^7 and more, NaN and infinities come back unchanged,
// and negative values round like their absolute value.
// Inline: the array decoders call it once per price in their inner loops.
TC_INLINE inline double widen_float(float f) {
    const double x = f;
    const double a = std::fabs(x);
    if (!(a < 1e7)) return x;  // 8 or more integer digits, infinities, NaN
    // Powers of ten, exact in double, and the doubles nearest 10^-8 .. 10^-1.
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    static constexpr double kNeg[] = {1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1};
    int d = 0;  // decimal digits of the integer part
    while (a >= kPow10[d]) ++d;
    const double scale = kPow10[7 - d];
    const double half = 5 * kNeg[d];
    const double r = static_cast<double>(static_cast<std::int64_t>((half + a) * scale)) / scale;
    return std::signbit(x) ? -r : r;  // negative values round like their absolute value
}

// Each returns 0, or -1 when the payload does not parse (then nothing is written).
int to_tick(Text payload, int length, pybind11::dict out);
int to_bar(Text payload, int length, pybind11::dict out);
int to_ticks(Text payload, int length, Text fields, pybind11::list out);
int to_bars(Text payload, int length, Text fields, pybind11::list out);

}  // namespace tickcodec
