// Serialized tick and bar lists straight into numpy columns.
#pragma once

#include <pybind11/pybind11.h>

namespace tickcodec {

// Adds ticks_to_arrays and bars_to_arrays to the module.
void register_arrays(pybind11::module_ &m);

}  // namespace tickcodec
