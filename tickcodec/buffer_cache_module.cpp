// The buffer cache as the module shows it: its bounds and state, a way to empty it, and the
// hook that drains idle blocks after each garbage collection (the module starts no thread).
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "buffer_cache.h"
#include "pyobj.h"

namespace py = pybind11;

namespace tickcodec {
namespace {

// The buffer cache's bounds, set where given; its state.
py::dict arrow_buffer_cache(const py::object &max_bytes, const py::object &idle_seconds) {
    std::int64_t bytes = -1;
    double idle = -1;
    if (!max_bytes.is_none()) {
        const py::object i = steal(PyNumber_Index(max_bytes.ptr()));
        const long long v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v < 0) throw py::value_error("max_bytes must be 0 or more");
        bytes = v;
    }
    if (!idle_seconds.is_none()) {
        idle = PyFloat_AsDouble(idle_seconds.ptr());
        if (idle == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!(idle >= 0)) throw py::value_error("idle_seconds must be 0 or more");
        idle = idle < 1e9 ? idle : 1e9;  // about 30 years: no limit
    }
    BufferCacheStats st;
    {
        py::gil_scoped_release unlocked;  // what is over the bounds is unmapped meanwhile
        if (bytes >= 0 || idle >= 0) buffer_cache_limits(bytes, idle);
        st = buffer_cache_stats();
    }
    py::dict out;
    out["cached_bytes"] = py::int_(st.cached_bytes);
    out["cached_blocks"] = py::int_(st.cached_blocks);
    out["max_bytes"] = py::int_(st.max_bytes);
    out["idle_seconds"] = py::float_(st.idle_seconds);
    out["reused"] = py::int_(st.reused);
    out["fresh"] = py::int_(st.fresh);
    return out;
}

std::uint64_t empty_arrow_buffer_cache() {
    py::gil_scoped_release unlocked;
    return buffer_cache_empty();
}

constexpr const char *kCacheDoc = R"(The cache of released Arrow batches' buffers.

The memory of a batch whose buffers every consumer has released is kept for the next
batch, which then needs no fresh pages from the system. The cache holds at most max_bytes
(default 1 GiB), and gives back a block that waited idle_seconds (default 1.0) for reuse,
at the next Arrow call or garbage collection after that time; either bound is set where
given, and what is over the new bound goes back at once. Returns the cache's state:
cached_bytes, cached_blocks, max_bytes, idle_seconds, and the counts of blocks handed out
reused and fresh.)";

constexpr const char *kEmptyCacheDoc = R"(Gives every cached Arrow buffer back to the system.

Buffers a consumer still holds are not touched. Returns the bytes given back.)";

}  // namespace

void register_buffer_cache(py::module_ &m) {
    m.def("arrow_buffer_cache", &arrow_buffer_cache, py::arg("max_bytes") = py::none(),
          py::arg("idle_seconds") = py::none(), kCacheDoc);
    m.def("empty_arrow_buffer_cache", &empty_arrow_buffer_cache, kEmptyCacheDoc);
    // Idle blocks of a process that stops making batches go back at its next collection;
    // the hook never waits for the cache's lock and runs no Python.
    const py::cpp_function trim([](py::args) { buffer_cache_trim_idle(); });
    py::module_::import("gc").attr("callbacks").attr("append")(trim);
}

}  // namespace tickcodec
