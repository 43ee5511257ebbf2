// Serialized tick and bar lists straight into numpy columns: one walk of the wire format,
// no message objects and no Python object per record.
//
// numpy is needed at call time only: the arrays are made with numpy.empty and filled through
// the buffer protocol, so the module builds without numpy headers and one build serves
// every numpy version the interpreter has (or none, for the other functions).
#include "arrays.h"

#include <Python.h>
#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "decode.h"
#include "keys.h"
#include "text.h"
#include "wire.h"

namespace py = pybind11;

namespace tickcodec {
namespace {

enum class Kind { kFloat, kInt, kTime };

struct ColumnDef {
    Key key;
    Kind kind;
};

// The columns of ticks_to_column and bars_to_column, in their order.
constexpr ColumnDef kTickColumns[] = {
    {kPrice, Kind::kFloat},      {kCumVolume, Kind::kInt}, {kCumAmount, Kind::kFloat},
    {kCumPosition, Kind::kInt},  {kTradeType, Kind::kInt}, {kLastVolume, Kind::kInt},
    {kLastAmount, Kind::kFloat}, {kBidP, Kind::kFloat},    {kBidV, Kind::kInt},
    {kAskP, Kind::kFloat},       {kAskV, Kind::kInt},      {kIopv, Kind::kFloat},
    {kCreatedAt, Kind::kTime}};
constexpr ColumnDef kBarColumns[] = {
    {kOpen, Kind::kFloat},   {kClose, Kind::kFloat},  {kHigh, Kind::kFloat},
    {kLow, Kind::kFloat},    {kAmount, Kind::kFloat}, {kVolume, Kind::kInt},
    {kPosition, Kind::kInt}, {kBob, Kind::kTime},     {kEob, Kind::kTime}};

// ---- numpy -------------------------------------------------------------------------------

struct Numpy {
    PyObject *empty, *f8, *i8, *m8;  // held until process exit
};

// numpy.empty and the three dtypes, looked up on the first call that needs them (an import
// through the import machinery costs more than a whole bar list).
const Numpy &numpy(const char *fn) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Numpy> store;
    return store
        .call_once_and_store_result([fn] {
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
        })
        .get_stored();
}

// A new one-dimensional array of n 8-byte elements, held open for writing. Datetime arrays
// do not export buffers, so those are written through an int64 view of the same memory.
class OutArray {
  public:
    OutArray(const Numpy &np, Kind kind, Py_ssize_t n) {
        PyObject *dtype = kind == Kind::kFloat ? np.f8 : kind == Kind::kInt ? np.i8 : np.m8;
        array_ = py::reinterpret_borrow<py::object>(np.empty)(n, py::handle(dtype));
        py::object target = kind == Kind::kTime ? array_.attr("view")(py::handle(np.i8)) : array_;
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

    template <typename T>
    T *data() {
        return static_cast<T *>(view_.buf);
    }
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
    Columns(const Numpy &np, const ColumnDef (&defs)[N], const Selection &sel, Py_ssize_t n) {
        for (const ColumnDef &c : defs) {
            if (!sel[c.key]) continue;
            arrays_[c.key].emplace(np, c.kind, n);
            order_[count_++] = c.key;
        }
    }

    // The column's storage, or null when it is not selected.
    template <typename T>
    T *data(Key k) {
        return arrays_[k] ? arrays_[k]->template data<T>() : nullptr;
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
constexpr std::int64_t kShift = 8 * 3600;
// Wall-clock seconds of 0001-01-01 00:00:00 and 9999-12-31 23:59:59: what a datetime holds.
constexpr std::int64_t kMinWall = -62135596800;
constexpr std::int64_t kMaxWall = 253402300799;

// Microseconds since 1970 of the instant the dict path's datetime shows, NaT for an absent
// timestamp. Timestamps the dict path cannot show give an error text instead.
std::int64_t micros(const wire::Timestamp &ts, bool keep_micro, std::string *error) {
    if (!ts.present) return kNaT;
    std::int64_t wall = 0;
    if (__builtin_add_overflow(ts.seconds, kShift, &wall) || wall < kMinWall || wall > kMaxWall) {
        if (error->empty()) {
            *error = "timestamp of " + std::to_string(ts.seconds) +
                     " seconds is outside the years 1 to 9999 at +08:00";
        }
        return kNaT;
    }
    if (ts.nanos < 0 || ts.nanos > 999999999) {  // invalid even where micros are dropped
        if (error->empty()) {
            *error = "timestamp nanos " + std::to_string(ts.nanos) + " is outside 0 to 999999999";
        }
        return kNaT;
    }
    return ts.seconds * 1000000 + (keep_micro ? ts.nanos / 1000 : 0);
}

struct Range {
    wire::Ptr begin, end;
};

// Counts the list's elements; refuses a list whose outer level is malformed.
Py_ssize_t count(const Range &r, const char *what) {
    const std::int64_t n = wire::walk_list(
        r.begin, r.end, [](std::int64_t, wire::Ptr, wire::Ptr, int) { return true; });
    if (n < 0) throw py::value_error(std::string("payload is not a valid serialized ") + what);
    return static_cast<Py_ssize_t>(n);
}

// Walks the whole list with fill(i, element bytes, depth); raises ValueError for a payload
// that does not parse, then for a timestamp the dict path could not show.
template <typename Fill>
void fill_all(const Range &r, Py_ssize_t n, const char *what, const std::string &time_error,
              Fill &&fill) {
    const std::int64_t walked =
        wire::walk_list(r.begin, r.end, [&](std::int64_t i, wire::Ptr p, wire::Ptr e, int depth) {
            return i < n && fill(static_cast<Py_ssize_t>(i), p, e, depth);
        });
    if (walked != n)
        throw py::value_error(std::string("payload is not a valid serialized ") + what);
    if (!time_error.empty()) throw py::value_error(time_error);
}

Range range_of(std::string_view bytes) {
    const auto *p = reinterpret_cast<wire::Ptr>(bytes.data());
    return Range{p, p + bytes.size()};
}

py::dict ticks_to_arrays(Text payload, int length, Text fields) {
    const Range r = range_of(payload_range(payload, length));
    const Selection sel = parse_fields(fields.zstr(), kTickNames);
    const Numpy &np = numpy("ticks_to_arrays");
    const Py_ssize_t n = count(r, "tick list");
    Columns cols(np, kTickColumns, sel, n);
    double *price = cols.data<double>(kPrice);
    std::int64_t *cum_volume = cols.data<std::int64_t>(kCumVolume);
    double *cum_amount = cols.data<double>(kCumAmount);
    std::int64_t *cum_position = cols.data<std::int64_t>(kCumPosition);
    std::int64_t *trade_type = cols.data<std::int64_t>(kTradeType);
    std::int64_t *last_volume = cols.data<std::int64_t>(kLastVolume);
    double *last_amount = cols.data<double>(kLastAmount);
    double *bid_p = cols.data<double>(kBidP);
    std::int64_t *bid_v = cols.data<std::int64_t>(kBidV);
    double *ask_p = cols.data<double>(kAskP);
    std::int64_t *ask_v = cols.data<std::int64_t>(kAskV);
    double *iopv = cols.data<double>(kIopv);
    std::int64_t *created_at = cols.data<std::int64_t>(kCreatedAt);
    std::string time_error;
    fill_all(r, n, "tick list", time_error, [&](Py_ssize_t i, wire::Ptr p, wire::Ptr e, int depth) {
        wire::TickValues v;
        if (!wire::walk_tick(p, e, depth, &v, r.end)) return false;
        if (price) price[i] = widen_float(v.price);
        if (cum_volume) cum_volume[i] = v.cum_volume;
        if (cum_amount) cum_amount[i] = v.cum_amount;
        if (cum_position) cum_position[i] = v.cum_position;
        if (trade_type) trade_type[i] = v.trade_type;
        if (last_volume) last_volume[i] = v.last_volume;
        if (last_amount) last_amount[i] = v.last_amount;
        if (bid_p) bid_p[i] = widen_float(v.quote.bid_p);
        if (bid_v) bid_v[i] = v.quote.bid_v;
        if (ask_p) ask_p[i] = widen_float(v.quote.ask_p);
        if (ask_v) ask_v[i] = v.quote.ask_v;
        if (iopv) iopv[i] = v.iopv;
        if (created_at) created_at[i] = micros(v.created_at, true, &time_error);
        return true;
    });
    return cols.finish();
}

py::dict bars_to_arrays(Text payload, int length, Text fields) {
    const Range r = range_of(payload_range(payload, length));
    const Selection sel = parse_fields(fields.zstr(), kBarNames);
    const Numpy &np = numpy("bars_to_arrays");
    const Py_ssize_t n = count(r, "bar list");
    Columns cols(np, kBarColumns, sel, n);
    double *open = cols.data<double>(kOpen);
    double *close = cols.data<double>(kClose);
    double *high = cols.data<double>(kHigh);
    double *low = cols.data<double>(kLow);
    double *amount = cols.data<double>(kAmount);
    std::int64_t *volume = cols.data<std::int64_t>(kVolume);
    std::int64_t *position = cols.data<std::int64_t>(kPosition);
    std::int64_t *bob = cols.data<std::int64_t>(kBob);
    std::int64_t *eob = cols.data<std::int64_t>(kEob);
    std::string time_error;
    fill_all(r, n, "bar list", time_error, [&](Py_ssize_t i, wire::Ptr p, wire::Ptr e, int depth) {
        wire::BarValues v;
        if (!wire::walk_bar(p, e, depth, &v, r.end)) return false;
        if (open) open[i] = widen_float(v.open);
        if (close) close[i] = widen_float(v.close);
        if (high) high[i] = widen_float(v.high);
        if (low) low[i] = widen_float(v.low);
        if (amount) amount[i] = v.amount;
        if (volume) volume[i] = v.volume;
        if (position) position[i] = v.position;
        if (bob) bob[i] = micros(v.bob, false, &time_error);
        if (eob) eob[i] = micros(v.eob, false, &time_error);
        return true;
    });
    return cols.finish();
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
