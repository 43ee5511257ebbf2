// The PyCapsule side of the Arrow export: the three capsules, the requested schema a
// consumer passes, and the one stream exporter, which serves any source of batches (a
// decoded batch, or the payloads of an iterator decoded one by one).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "arrow_cdata.h"

namespace tickcodec::arrow {

// Where the batches of a stream come from. Every call is made with the interpreter lock
// held, one at a time: the stream refuses a call from inside another.
class BatchSource {
  public:
    enum class Step { kBatch, kEnd, kError };

    virtual ~BatchSource() = default;
    // The next batch into *out, the end, or an error with its text in *error (no Python
    // error left pending) and an errno value in *code.
    virtual Step next(NodeRef *out, std::string *error, int *code) = 0;
    // The Python objects the source holds, for the garbage collector.
    virtual int traverse(visitproc, void *) { return 0; }
};

// A capsule of a new stream over `source`, whose batches all have the layout `schema`.
pybind11::object stream_capsule(NodeRef schema, std::unique_ptr<BatchSource> source);

pybind11::object schema_capsule(const Node &node);
pybind11::object array_capsule(const Node &node);

// The schema of a requested_schema argument: null for None; TypeError for an object that is
// no schema capsule, ValueError for a schema already released.
const ArrowSchema *requested_schema(const pybind11::object &requested);

// The text of the pending Python exception ("Type: message"), which is cleared; *interrupt
// tells whether it was no Exception (KeyboardInterrupt, SystemExit), which the caller raises
// again once it can. The one place of the Arrow layer that takes a raised exception.
std::string take_error_text(bool *interrupt);

}  // namespace tickcodec::arrow
