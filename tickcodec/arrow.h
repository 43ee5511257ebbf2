// Serialized tick and bar lists as Arrow record batches (the PyCapsule interface).
#pragma once

#include <pybind11/pybind11.h>

namespace tickcodec {

// Adds ticks_to_arrow, bars_to_arrow, ticks_stream, bars_stream and their result types.
void register_arrow(pybind11::module_ &m);

}  // namespace tickcodec
