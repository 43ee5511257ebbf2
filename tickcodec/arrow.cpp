// Serialized tick and bar lists as Arrow record batches: the Python functions and the two
// result types. The layers below, each in its own file:
//   arrow_cdata     the C data interface export (nodes, buffers, release callbacks);
//   arrow_stream    capsules, requested schemas, and the one stream exporter;
//   arrow_plan      the columns a fields text selects and the batch's layout;
//   arrow_decode    the wire walk and the column writers, without the interpreter lock;
//   arrow_represent the representations a consumer may request for text columns.
#include "arrow.h"

#include <Python.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "arrow_decode.h"
#include "arrow_plan.h"
#include "arrow_represent.h"
#include "arrow_stream.h"
#include "pyobj.h"
#include "text.h"

namespace py = pybind11;

namespace tickcodec {
namespace {

// The payloads argument of the streams, taken as it is: the stream calls its __iter__ once,
// when it is made (a check that it is iterable would be a second call).
struct Iterable {
    py::object object;
};

}  // namespace
}  // namespace tickcodec

namespace pybind11::detail {
template <>
struct type_caster<tickcodec::Iterable> {
    PYBIND11_TYPE_CASTER(tickcodec::Iterable, const_name("Iterable"));
    bool load(handle src, bool) {
        value.object = reinterpret_borrow<object>(src);
        return true;
    }
};
}  // namespace pybind11::detail

namespace tickcodec {
namespace {

using arrow::BatchSource;
using arrow::Failure;
using arrow::Node;
using arrow::NodeRef;
using arrow::Plan;
using arrow::Request;

struct Free {
    void operator()(void *p) const { std::free(p); }
};

// A payload's bytes, readable without the interpreter lock: an exact bytes object's
// (immutable, and its reference is held) or an exact str's UTF-8 as they are; anything else
// (a subclass too, whose buffer may be another object's memory) copied first, since its
// contents may change while the walk runs. Released under the lock.
class Payload {
  public:
    Payload() = default;
    Payload(const Payload &) = delete;
    Payload &operator=(const Payload &) = delete;
    ~Payload() { release(); }

    // False with a Python error set.
    bool load(PyObject *o) {
        if (o == Py_None) return true;
        if (PyBytes_CheckExact(o) || PyUnicode_CheckExact(o)) {
            if (PyBytes_CheckExact(o)) {
                data_ = PyBytes_AS_STRING(o);
                size_ = PyBytes_GET_SIZE(o);
            } else {
                data_ = PyUnicode_AsUTF8AndSize(o, &size_);
                if (!data_) return false;
            }
            Py_INCREF(o);
            owner_ = o;
            return true;
        }
        if (PyUnicode_Check(o)) {
            Py_ssize_t n = 0;
            const char *u = PyUnicode_AsUTF8AndSize(o, &n);
            return u && copy(u, n);
        }
        if (!PyObject_CheckBuffer(o)) {
            PyErr_Format(PyExc_TypeError, "payload must be bytes-like, str or None, not %.100s",
                         Py_TYPE(o)->tp_name);
            return false;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return false;
        const bool ok = copy(static_cast<const char *>(view.buf), view.len);
        PyBuffer_Release(&view);
        return ok;
    }
    void release() {
        Py_CLEAR(owner_);
        copy_.reset();
    }
    Text text() const { return Text{data_, size_}; }
    std::string_view all() const {
        return std::string_view(data_ ? data_ : "", static_cast<std::size_t>(size_));
    }

  private:
    bool copy(const char *p, Py_ssize_t n) {
        copy_.reset(static_cast<char *>(std::malloc(n ? static_cast<std::size_t>(n) : 1)));
        if (!copy_) {
            PyErr_NoMemory();
            return false;
        }
        if (n) std::memcpy(copy_.get(), p, static_cast<std::size_t>(n));
        data_ = copy_.get();
        size_ = n;
        return true;
    }

    PyObject *owner_ = nullptr;
    std::unique_ptr<char, Free> copy_;
    const char *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// Decodes without the interpreter lock (the caller holds it, and has it back after).
NodeRef decode_unlocked(const Plan &plan, std::string_view bytes, Failure *fail) {
    PyThreadState *saved = PyEval_SaveThread();
    NodeRef batch = arrow::decode_batch(plan, bytes, fail);
    PyEval_RestoreThread(saved);
    return batch;
}

NodeRef layout_ref(const Plan &plan) {
    return std::make_shared<const Node>(arrow::layout_of(plan));
}

// A decoded batch, once.
class OneBatch final : public BatchSource {
  public:
    explicit OneBatch(NodeRef batch) : batch_(std::move(batch)) {}
    Step next(NodeRef *out, std::string *, int *) override {
        if (!batch_) return Step::kEnd;
        *out = std::move(batch_);
        batch_.reset();
        return Step::kBatch;
    }

  private:
    NodeRef batch_;
};

// The payloads of an iterator, each decoded when the consumer asks for it.
class Payloads final : public BatchSource {
  public:
    Payloads(py::object iterator, const Plan &plan, Request request)
        : iterator_(std::move(iterator)), plan_(plan), request_(std::move(request)) {}

    Step next(NodeRef *out, std::string *error, int *code) override {
        const py::object iterator = iterator_;  // held across the source's own code
        PyObject *item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (!PyErr_Occurred()) return Step::kEnd;
            bool interrupt = false;
            *error = where() + arrow::take_error_text(&interrupt);
            // The consumer cannot raise it through the stream: raised again once it returns.
            if (interrupt) PyErr_SetInterrupt();
            *code = EIO;
            return Step::kError;
        }
        const py::object held = steal(item);
        Payload payload;
        if (!payload.load(item)) {
            bool interrupt = false;
            *error = where() + arrow::take_error_text(&interrupt);
            if (interrupt) PyErr_SetInterrupt();
            *code = EINVAL;
            return Step::kError;
        }
        Failure fail;
        NodeRef batch = decode_unlocked(plan_, payload.all(), &fail);
        payload.release();
        if (!batch) {
            *error = where() + (fail.kind == Failure::kMemory ? "out of memory" : fail.text);
            *code = fail.kind == Failure::kMemory ? ENOMEM : EINVAL;
            return Step::kError;
        }
        *out = arrow::represent(batch, request_);
        ++index_;
        return Step::kBatch;
    }

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(iterator_.ptr());
        return 0;
    }

  private:
    std::string where() const {
        return "payload " + std::to_string(index_) + " (counting from 0): ";
    }

    py::object iterator_;
    Plan plan_;
    Request request_;
    std::int64_t index_ = 0;
};

// The result of ticks_to_arrow / bars_to_arrow.
class ArrowBatch {
  public:
    explicit ArrowBatch(NodeRef batch) : batch_(std::move(batch)) {}

    py::object schema() const { return arrow::schema_capsule(*batch_); }

    py::tuple array(const py::object &requested) const {
        const NodeRef batch = requested_batch(requested);
        py::object schema = arrow::schema_capsule(*batch);
        py::object array = arrow::array_capsule(*batch);
        return py::make_tuple(schema, array);
    }

    py::object stream(const py::object &requested) const {
        NodeRef batch = requested_batch(requested);
        NodeRef schema = batch;
        return arrow::stream_capsule(std::move(schema),
                                     std::make_unique<OneBatch>(std::move(batch)));
    }

    std::int64_t rows() const { return batch_->length; }

    py::list column_names() const {
        py::list out;
        for (const Node &c : batch_->children) out.append(py::str(c.name));
        return out;
    }

  private:
    NodeRef requested_batch(const py::object &requested) const {
        const Request request = arrow::negotiate(arrow::requested_schema(requested), *batch_);
        return arrow::represent(batch_, request);
    }

    NodeRef batch_;
};

// The result of ticks_stream / bars_stream: exported once, since it consumes its payloads.
class ArrowStream {
  public:
    ArrowStream(py::object iterator, const Plan &plan)
        : iterator_(std::move(iterator)), plan_(plan), layout_(layout_ref(plan)) {}

    py::object schema() const { return arrow::schema_capsule(*layout_); }

    py::object stream(const py::object &requested) {
        const Request request = arrow::negotiate(arrow::requested_schema(requested), *layout_);
        if (!iterator_) {
            throw std::runtime_error("the stream was exported already; its payloads are read once");
        }
        NodeRef schema = arrow::represent(layout_, request);
        auto source = std::make_unique<Payloads>(std::move(iterator_), plan_, request);
        iterator_ = py::object();
        return arrow::stream_capsule(std::move(schema), std::move(source));
    }

    // For the garbage collector: the iterator, until the stream is exported.
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(iterator_.ptr());
        return 0;
    }
    void clear() { iterator_ = py::object(); }

  private:
    py::object iterator_;
    Plan plan_;
    NodeRef layout_;
};

ArrowBatch list_to_arrow(List list, const py::object &payload, int length, Text fields) {
    Payload bytes;
    if (!bytes.load(payload.ptr())) throw py::error_already_set();
    const std::string_view range = payload_range(bytes.text(), length);
    const Plan plan = arrow::plan_of(list, fields.zstr());
    Failure fail;
    NodeRef batch = decode_unlocked(plan, range, &fail);
    bytes.release();
    if (!batch) {
        if (fail.kind == Failure::kMemory) throw std::bad_alloc();
        throw py::value_error(fail.text);
    }
    return ArrowBatch(std::move(batch));
}

ArrowStream list_stream(List list, const Iterable &payloads, Text fields) {
    const Plan plan = arrow::plan_of(list, fields.zstr());
    return ArrowStream(steal(PyObject_GetIter(payloads.object.ptr())), plan);
}

ArrowBatch ticks_to_arrow(const py::object &payload, int length, Text fields) {
    return list_to_arrow(List::kTicks, payload, length, fields);
}
ArrowBatch bars_to_arrow(const py::object &payload, int length, Text fields) {
    return list_to_arrow(List::kBars, payload, length, fields);
}
ArrowStream ticks_stream(const Iterable &payloads, Text fields) {
    return list_stream(List::kTicks, payloads, fields);
}
ArrowStream bars_stream(const Iterable &payloads, Text fields) {
    return list_stream(List::kBars, payloads, fields);
}

constexpr const char *kTicksDoc = R"(Decodes a serialized tick list into one Arrow record batch.

payload is bytes, str or any bytes-like object (one that may change is copied first).
Returns an ArrowBatch, which pyarrow, polars, DuckDB and pandas take through the Arrow
PyCapsule interface. Its columns are the keys to_ticks writes for the same fields text, in
the same order, then any of bid_p, bid_v, ask_p, ask_v the text names (the first level's
values, 0 for a tick without levels). Prices float64 rounded as to_ticks rounds them,
counts and volumes int64, created_at timestamp[us, tz=Asia/Shanghai] (null where the tick
has none), quotes list<struct<bid_p, bid_v, ask_p, ask_v, bid_q, ask_q>> (null for a tick
without levels; bid_q or ask_q null where that side carries no queue volumes).
The walk runs without the interpreter lock. Raises ValueError for a payload to_ticks would
reject (naming the record and byte offset where the walk stopped), for a timestamp it could
not show, and for a name in fields that selects nothing.)";

constexpr const char *kBarsDoc = R"(Decodes a serialized bar list into one Arrow record batch.

As ticks_to_arrow, with the keys to_bars writes: bob and eob are timestamp[us,
tz=Asia/Shanghai] whole seconds, null where the bar has none.)";

constexpr const char *kTicksStreamDoc = R"(One Arrow stream of the tick lists of an iterable.

payloads is an iterable of bytes-like serialized tick lists; each becomes one record batch
of the columns ticks_to_arrow makes for the same fields text, decoded when the consumer
asks for it. An error in payload k ends the stream with an error naming "payload k", with
k counting from 0. The iterable's __iter__ is called once, here; the result can be exported
once.)";

constexpr const char *kBarsStreamDoc = R"(One Arrow stream of the bar lists of an iterable.

As ticks_stream, for serialized bar lists.)";

// The ArrowStream of a Python object, null before it is made.
ArrowStream *stream_of(PyObject *self) {
    auto vh = reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder();
    return vh.holder_constructed() ? static_cast<ArrowStream *>(vh.value_ptr()) : nullptr;
}

// The stream type takes part in garbage collection: its iterator may refer back to it.
void stream_type_setup(PyHeapTypeObject *heap_type) {
    PyTypeObject *type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        const ArrowStream *s = stream_of(self);
        return s ? s->traverse(visit, arg) : 0;
    };
    type->tp_clear = [](PyObject *self) {
        if (ArrowStream *s = stream_of(self)) s->clear();
        return 0;
    };
}

}  // namespace

void register_arrow(py::module_ &m) {
    py::class_<ArrowBatch>(m, "ArrowBatch",
                           "One record batch of ticks or bars (Arrow PyCapsule interface).")
        .def("__arrow_c_schema__", &ArrowBatch::schema)
        .def("__arrow_c_array__", &ArrowBatch::array, py::arg("requested_schema") = py::none())
        .def("__arrow_c_stream__", &ArrowBatch::stream, py::arg("requested_schema") = py::none())
        .def("__len__", &ArrowBatch::rows)
        .def_property_readonly("column_names", &ArrowBatch::column_names);
    py::class_<ArrowStream>(m, "ArrowStream",
                            "A stream of record batches, one per payload (Arrow PyCapsule "
                            "interface); exported once.",
                            py::custom_type_setup(stream_type_setup))
        .def("__arrow_c_schema__", &ArrowStream::schema)
        .def("__arrow_c_stream__", &ArrowStream::stream, py::arg("requested_schema") = py::none());
    m.def("ticks_to_arrow", &ticks_to_arrow, py::arg("payload"), py::arg("length"),
          py::arg("fields") = py::none(), py::pos_only(), kTicksDoc);
    m.def("bars_to_arrow", &bars_to_arrow, py::arg("payload"), py::arg("length"),
          py::arg("fields") = py::none(), py::pos_only(), kBarsDoc);
    m.def("ticks_stream", &ticks_stream, py::arg("payloads"), py::arg("fields") = py::none(),
          py::pos_only(), kTicksStreamDoc);
    m.def("bars_stream", &bars_stream, py::arg("payloads"), py::arg("fields") = py::none(),
          py::pos_only(), kBarsStreamDoc);
}

}  // namespace tickcodec
