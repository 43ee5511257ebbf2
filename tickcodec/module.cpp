// Module entry: schema registration check and the function table.
#include <google/protobuf/descriptor.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "arrays.h"
#include "arrow.h"
#include "buffer_cache_module.h"
#include "columns.h"
#include "decode.h"
#include "text.h"

namespace py = pybind11;

namespace {

// The generated code registers these files, and the extensions they declare, when the
// library loads; make sure all of them built into the generated pool before any function
// can run.
void check_schemas() {
    // A name missing from the pool throws std::runtime_error, which makes the module import fail
    // with that message.
    static const char *const kFiles[] = {"gogo.proto", "http.proto", "annotations.proto",
                                         "common.proto", "data.proto"};
    static const char *const kExtensions[] = {"gogoproto.moretags", "gogoproto.stdtime",
                                              "google.api.http"};
    const auto *pool = google::protobuf::DescriptorPool::generated_pool();
    for (const char *name : kFiles) {
        if (!pool->FindFileByName(name)) {
            throw std::runtime_error(std::string("tickcodec: schema not registered: ") + name);
        }
    }
    for (const char *name : kExtensions) {
        if (!pool->FindExtensionByName(name)) {
            throw std::runtime_error(std::string("tickcodec: extension not registered: ") + name);
        }
    }
}

}  // namespace

PYBIND11_MODULE(tickcodec, m) {
    // Runs before any m.def, so an incomplete schema fails the import before any function can be
    // called.
    check_schemas();
    m.doc() = "tickcodec";
    // These argument descriptors are shared by several of the definitions below.
    const auto payload = py::arg("payload");
    const auto length = py::arg("length");
    const auto fields = py::arg("fields");
    // py::pos_only after the last argument makes every parameter positional-only, so the py::arg
    // names appear only in signatures and error messages.
    m.def("to_tick", &tickcodec::to_tick, payload, length, py::arg("out"), py::pos_only());
    m.def("to_bar", &tickcodec::to_bar, payload, length, py::arg("out"), py::pos_only());
    m.def("to_ticks", &tickcodec::to_ticks, payload, length, fields, py::arg("out"),
          py::pos_only());
    m.def("to_bars", &tickcodec::to_bars, payload, length, fields, py::arg("out"), py::pos_only());
    m.def("ticks_to_column", &tickcodec::ticks_to_column, py::arg("symbol"), fields,
          py::arg("ticks"), py::arg("result"), py::pos_only());
    m.def("bars_to_column", &tickcodec::bars_to_column, py::arg("symbol"), py::arg("frequency"),
          fields, py::arg("bars"), py::arg("result"), py::pos_only());
    m.def("select_column", &tickcodec::select_column, fields, py::arg("records"), py::arg("out"),
          py::pos_only());
    // Adds the functions defined in the other units to the same module.
    tickcodec::register_arrays(m);
    tickcodec::register_arrow(m);
    tickcodec::register_buffer_cache(m);
}
