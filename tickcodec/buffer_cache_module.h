// The Arrow buffer cache's functions in the module.
#pragma once

#include <pybind11/pybind11.h>

namespace tickcodec {

// Adds arrow_buffer_cache and empty_arrow_buffer_cache, and drains idle cached blocks after
// each garbage collection.
void register_buffer_cache(pybind11::module_ &m);

}  // namespace tickcodec
