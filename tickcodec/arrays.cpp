// Serialized tick and bar lists straight into numpy columns: one walk of the wire format,
// no message objects and no Python object per record.
//
// numpy is needed at call time only: the arrays are made with numpy.empty and filled through
// the buffer protocol, so the module builds without numpy headers and one build serves
// every numpy version the interpreter has (or none, for the other functions).
#include "arrays.h"

#include <Python.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "decode.h"
#include "keys.h"
#include "reentry.h"
#include "text.h"
#include "timestamp.h"
#include "wire.h"

namespace py = pybind11;

namespace tickcodec {
namespace {

// The dtype of a column's array.
enum class ArrayKind { kFloat, kInt, kTime };

constexpr ArrayKind array_kind(Kind k) {
    switch (k) {
        case Kind::kFloatRounded:
        case Kind::kDouble:
            return ArrayKind::kFloat;
        case Kind::kInt32:
        case Kind::kInt64:
            return ArrayKind::kInt;
        default:  // the timestamps
            return ArrayKind::kTime;
    }
}

// ---- numpy -------------------------------------------------------------------------------

struct Numpy {
    PyObject *empty, *f8, *i8, *m8;  // held until process exit
};

// numpy.empty and the three dtypes, looked up on the first call that needs them (an import
// through the import machinery costs more than a whole bar list).
const Numpy &numpy(const char *fn) {
    static MadeOnce<Numpy> store;
    return store.get(
        [fn] {
            PyObject *mod = PyImport_ImportModule("numpy");
            if (!mod) {
                py::error_already_set e;
                const std::string text =
                    std::string("tickcodec.") + fn + " needs numpy, which could not be imported";
                py::raise_from(e, PyExc_ImportError, text.c_str());
                throw py::error_already_set();
            }
            py::module_ np = py::reinterpret_steal<py::module_>(mod);
            py::object dtype = np.attr("dtype");
            return Numpy{py::object(np.attr("empty")).release().ptr(),
                         dtype("float64").release().ptr(), dtype("int64").release().ptr(),
                         dtype("datetime64[us]").release().ptr()};
        },
        [](Numpy &np) {
            for (PyObject *o : {np.empty, np.f8, np.i8, np.m8}) Py_DECREF(o);
        });
}

// A new one-dimensional array of n 8-byte elements, held open for writing. Datetime arrays
// do not export buffers, so those are written through an int64 view of the same memory.
class OutArray {
  public:
    OutArray(const Numpy &np, ArrayKind kind, Py_ssize_t n) {
        PyObject *dtype = kind == ArrayKind::kFloat ? np.f8
                          : kind == ArrayKind::kInt ? np.i8
                                                    : np.m8;
        array_ = py::reinterpret_borrow<py::object>(np.empty)(n, py::handle(dtype));
        py::object target =
            kind == ArrayKind::kTime ? array_.attr("view")(py::handle(np.i8)) : array_;
        if (PyObject_GetBuffer(target.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
            throw py::error_already_set();
        }
        open_ = true;  // the buffer holds its own reference to target
        if (view_.len != n * 8 || view_.itemsize != 8) {
            throw std::runtime_error("tickcodec: numpy.empty gave an unexpected buffer");
        }
    }
    OutArray(const OutArray &) = delete;
    OutArray &operator=(const OutArray &) = delete;
    ~OutArray() { close(); }

    void *data() { return view_.buf; }
    void close() {
        if (open_) PyBuffer_Release(&view_);
        open_ = false;
    }
    const py::object &array() const { return array_; }

  private:
    py::object array_;
    Py_buffer view_{};
    bool open_ = false;
};

// The selected columns of one call, each with its array.
class Columns {
  public:
    template <std::size_t N>
    Columns(const Numpy &np, const std::array<Field, N> &defs, const Selection &sel, Py_ssize_t n) {
        for (const Field &c : defs) {
            if (!sel[c.key]) continue;
            arrays_[c.key].emplace(np, array_kind(c.kind), n);
            order_[count_++] = c.key;
        }
    }

    // The storage of each column of defs, null where it is not selected.
    template <std::size_t N>
    std::array<void *, N> data(const std::array<Field, N> &defs) {
        std::array<void *, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            if (arrays_[defs[i].key]) out[i] = arrays_[defs[i].key]->data();
        }
        return out;
    }

    // Releases the buffers and gives the columns in their order.
    py::dict finish() {
        PyObject *const *keys = key_objects();
        if (!keys) throw py::error_already_set();
        py::dict out;
        for (std::size_t i = 0; i < count_; ++i) {
            OutArray &a = *arrays_[order_[i]];
            a.close();
            if (PyDict_SetItem(out.ptr(), keys[order_[i]], a.array().ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        return out;
    }

  private:
    std::array<std::optional<OutArray>, kKeyCount> arrays_;
    std::array<Key, kKeyCount> order_{};
    std::size_t count_ = 0;
};

// ---- values ------------------------------------------------------------------------------

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// Microseconds since 1970 of the instant the dict path's datetime shows, NaT for an absent
// timestamp. Timestamps the dict path cannot show leave the first error text in *error.
std::int64_t micros(const wire::Timestamp &ts, bool keep_micro, std::string *error) {
    if (!ts.present) return kNaT;
    std::int64_t wall = 0;
    if (!wall_seconds(ts.seconds, ts.nanos, &wall)) {
        if (error->empty()) *error = timestamp_error(ts.seconds, ts.nanos);
        return kNaT;
    }
    return ts.seconds * 1000000 + micro_of(ts.nanos, keep_micro);
}

// Stores a kept value at position i of a column of kind K (out is null when the column is
// not selected).
template <Kind K, typename V>
TC_INLINE inline void put(void *out, Py_ssize_t i, const V &v, std::string *time_error) {
    if (!out) return;
    if constexpr (K == Kind::kFloatRounded) {
        static_cast<double *>(out)[i] = widen_float(v);
    } else if constexpr (K == Kind::kDouble) {
        static_cast<double *>(out)[i] = v;
    } else if constexpr (K == Kind::kInt32 || K == Kind::kInt64) {
        static_cast<std::int64_t *>(out)[i] = v;
    } else {
        static_assert(K == Kind::kTimestampMicros || K == Kind::kTimestampSeconds, "a column kind");
        static_cast<std::int64_t *>(out)[i] = micros(v, K == Kind::kTimestampMicros, time_error);
    }
}

// Stores one record's kept values in every selected column of the list, in column order.
template <const auto &Defs, typename Values, std::size_t... I>
TC_INLINE inline void put_all(void *const *out, Py_ssize_t i, const Values &v,
                              std::string *time_error, std::index_sequence<I...>) {
    (put<Defs[I].kind>(out[I], i, wire::kept(v, wire::KeyTag<Defs[I].key>{}), time_error), ...);
}

struct Range {
    wire::Ptr begin, end;
};

// Counts the list's elements; refuses a list whose outer level is malformed.
Py_ssize_t count(const Range &r, const char *what) {
    wire::Stop stop;
    const std::int64_t n = wire::walk_list(
        r.begin, r.end, &stop, [](std::int64_t, wire::Ptr, wire::Ptr, int) { return true; });
    if (n < 0) throw py::value_error(wire::invalid_list(what, stop));
    return static_cast<Py_ssize_t>(n);
}

// Walks the whole list with fill(i, element bytes, depth); raises ValueError for a payload
// that does not parse, then for a timestamp the dict path could not show.
template <typename Fill>
void fill_all(const Range &r, Py_ssize_t n, const char *what, const std::string &time_error,
              Fill &&fill) {
    wire::Stop stop;
    const std::int64_t walked = wire::walk_list(
        r.begin, r.end, &stop, [&](std::int64_t i, wire::Ptr p, wire::Ptr e, int depth) {
            return i < n && fill(static_cast<Py_ssize_t>(i), p, e, depth);
        });
    if (walked != n) throw py::value_error(wire::invalid_list(what, stop));
    if (!time_error.empty()) throw py::value_error(time_error);
}

Range range_of(std::string_view bytes) {
    const auto *p = reinterpret_cast<wire::Ptr>(bytes.data());
    return Range{p, p + bytes.size()};
}

// Decodes a list of ticks or bars: the walk of one record, and its values in the columns.
template <const auto &Defs, typename Values, typename Walk>
py::dict list_to_arrays(Text payload, int length, Text fields, KeyList names, const char *fn,
                        const char *what, Walk walk) {
    const Range r = range_of(payload_range(payload, length));
    const std::string_view unknown = unselecting_name(fields.zstr(), names);
    if (!unknown.empty()) {
        throw py::value_error("fields names '" + std::string(unknown) +
                              "', which selects no column");
    }
    const Selection sel = parse_fields(fields.zstr(), names);
    const Numpy &np = numpy(fn);
    // The payload is a bytes or str argument (immutable, held by the call) and the arrays
    // are ours alone: the walks need no interpreter lock.
    Py_ssize_t n;
    {
        py::gil_scoped_release unlocked;
        n = count(r, what);
    }
    Columns cols(np, Defs, sel, n);
    const auto out = cols.data(Defs);
    std::string time_error;
    {
        py::gil_scoped_release unlocked;
        fill_all(r, n, what, time_error, [&](Py_ssize_t i, wire::Ptr p, wire::Ptr e, int depth) {
            Values v;
            if (!walk(p, e, depth, &v, r.end)) return false;
            put_all<Defs>(out.data(), i, v, &time_error, std::make_index_sequence<Defs.size()>());
            return true;
        });
    }
    return cols.finish();
}

py::dict ticks_to_arrays(Text payload, int length, Text fields) {
    return list_to_arrays<kTickColumns, wire::TickValues>(
        payload, length, fields, kTickNames, "ticks_to_arrays", "tick list",
        [](auto... a) { return wire::walk_tick(a...); });
}

py::dict bars_to_arrays(Text payload, int length, Text fields) {
    return list_to_arrays<kBarColumns, wire::BarValues>(
        payload, length, fields, kBarNames, "bars_to_arrays", "bar list",
        [](auto... a) { return wire::walk_bar(a...); });
}

constexpr const char *kTicksDoc = R"(Decodes a serialized tick list into one numpy array per column.

Returns a new dict with the columns ticks_to_column would create for the same fields text,
in its order: float64 prices and amounts (float prices rounded as to_ticks rounds them),
int64 volumes and counts, the first quote level's values (0 for a tick without levels),
and created_at as datetime64[us]. numpy has no time zone: the values are the UTC instants
of to_ticks's +08:00 datetimes, NaT where a tick has no timestamp; for pandas use
pd.to_datetime(a, utc=True).tz_convert("Asia/Shanghai").
Raises ValueError for a payload to_ticks would reject and for a timestamp it could not
show; ImportError when numpy is missing.)";

constexpr const char *kBarsDoc = R"(Decodes a serialized bar list into one numpy array per column.

Returns a new dict with the columns bars_to_column would create for the same fields text,
in its order: float64 prices and amount (float prices rounded as to_bars rounds them),
int64 volume and position, and bob and eob as datetime64[us] whole seconds. numpy has no
time zone: the values are the UTC instants of to_bars's +08:00 datetimes, NaT where a bar
has no timestamp; for pandas use pd.to_datetime(a, utc=True).tz_convert("Asia/Shanghai").
Raises ValueError for a payload to_bars would reject and for a timestamp it could not
show; ImportError when numpy is missing.)";

}  // namespace

void register_arrays(py::module_ &m) {
    m.def("ticks_to_arrays", &ticks_to_arrays, py::arg("payload"), py::arg("length"),
          py::arg("fields") = py::none(), py::pos_only(), kTicksDoc);
    m.def("bars_to_arrays", &bars_to_arrays, py::arg("payload"), py::arg("length"),
          py::arg("fields") = py::none(), py::pos_only(), kBarsDoc);
}

}  // namespace tickcodec
