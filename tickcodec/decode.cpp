#include "decode.h"

#include <Python.h>
#include <datetime.h>
#include <google/protobuf/arena.h>
#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "data.pb.h"
#include "key_template.h"
#include "keys.h"
#include "pyobj.h"

namespace py = pybind11;
namespace pb = google::protobuf;

namespace tickcodec {
namespace {

// ---- datetime ----------------------------------------------------------------------------

// The datetime C API and the +08:00 "Asia/Shanghai" zone, made once per process.
struct Zone {
    PyDateTime_CAPI *api = nullptr;
    PyObject *tz = nullptr;  // held until process exit
};

const Zone &zone() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Zone> store;
    return store
        .call_once_and_store_result([] {
            Zone z;
            z.api = static_cast<PyDateTime_CAPI *>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
            if (!z.api) throw py::error_already_set();
            py::object offset = py::reinterpret_steal<py::object>(
                z.api->Delta_FromDelta(0, 8 * 3600, 0, 1, z.api->DeltaType));
            py::object name =
                py::reinterpret_steal<py::object>(PyUnicode_FromString("Asia/Shanghai"));
            if (!offset || !name) throw py::error_already_set();
            z.tz = z.api->TimeZone_FromTimeZone(offset.ptr(), name.ptr());
            if (!z.tz) throw py::error_already_set();
            return z;
        })
        .get_stored();
}

constexpr std::int64_t kShift = 8 * 3600;
// Wall-clock seconds since 1970 of 0001-01-01 00:00:00 and 9999-12-31 23:59:59, the range
// a datetime can hold.
constexpr std::int64_t kMinWall = -62135596800;
constexpr std::int64_t kMaxWall = 253402300799;

struct Civil {
    int year, month, day, hour, minute, second;
};

// Breaks seconds since 1970-01-01 00:00:00 (proleptic Gregorian, any sign) into fields.
Civil civil_from_seconds(std::int64_t t) {
    std::int64_t days = t / 86400;
    std::int64_t rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Days to civil date over 400-year eras, counted from 0000-03-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return Civil{year,
                 month,
                 day,
                 static_cast<int>(rem / 3600),
                 static_cast<int>(rem / 60 % 60),
                 static_cast<int>(rem % 60)};
}

// The timestamp as a datetime on the UTC+8 wall clock.
py::object local_datetime(const Zone &z, const pb::Timestamp &ts, bool keep_micro) {
    const std::int64_t seconds = ts.seconds();
    std::int64_t t = 0;
    if (__builtin_add_overflow(seconds, kShift, &t) || t < kMinWall || t > kMaxWall) {
        PyErr_Format(PyExc_ValueError,
                     "timestamp of %lld seconds is outside the years 1 to 9999 at +08:00",
                     static_cast<long long>(seconds));
        throw py::error_already_set();
    }
    // Nanoseconds outside 0..999,999,999 make an invalid timestamp, also where the
    // microseconds are dropped or would truncate to 0 (nanos -1 to -999).
    if (ts.nanos() < 0 || ts.nanos() > 999'999'999) {
        PyErr_Format(PyExc_ValueError, "timestamp nanos %d is outside 0 to 999999999",
                     static_cast<int>(ts.nanos()));
        throw py::error_already_set();
    }
    const Civil c = civil_from_seconds(t);
    const int micro = keep_micro ? static_cast<int>(std::trunc(ts.nanos() / 1000.0)) : 0;
    return steal(z.api->DateTime_FromDateAndTime(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                                 micro, z.tz, z.api->DateTimeType));
}

// ---- dict filling ------------------------------------------------------------------------
// Each fill walks the fill order of its record kind (key_template.h), writing the selected
// keys in that order, into a dict it made (put) or the caller's dict (set_item).

inline void put(PyObject *d, PyObject *key, py::handle value) {
    if (PyDict_SetItem(d, key, value.ptr()) < 0) throw py::error_already_set();
}

inline py::object text(const std::string &s) {
    return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}
// Makes the number objects of one decode. A list decode keeps the objects it made last in
// small direct-mapped caches and hands out one object per value again: prices and volumes
// repeat across levels and ticks, so this saves most number allocations (decoding 10,000
// ticks of 10 levels took 12 % less time on 3.9 and 3.13). Values are matched by their bits,
// so 0.0 and -0.0 stay apart. Numbers are immutable: sharing them cannot show, except through `is`.
class Numbers {
  public:
    // No cache: every value gets a new object (single records).
    Numbers() = default;
    Numbers(const Numbers &) = delete;
    Numbers &operator=(const Numbers &) = delete;
    ~Numbers() {
        if (!cache_) return;
        for (Slot &s : cache_->floats) Py_XDECREF(s.obj);
        for (Slot &s : cache_->ints) Py_XDECREF(s.obj);
    }
    void enable_cache() {
        if (!cache_) cache_ = std::make_unique<Cache>();
    }

    py::object price(float x) { return real(widen_float(x)); }
    py::object real(double x) {
        if (!cache_) return steal(PyFloat_FromDouble(x));
        std::uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        return cached(cache_->floats, bits, [x] { return PyFloat_FromDouble(x); });
    }
    py::object number(std::int64_t v) {
        if (!cache_) return steal(PyLong_FromLongLong(v));
        return cached(cache_->ints, static_cast<std::uint64_t>(v),
                      [v] { return PyLong_FromLongLong(v); });
    }

  private:
    static constexpr int kSlotBits = 10;
    struct Slot {
        std::uint64_t bits = 0;
        PyObject *obj = nullptr;  // owned
    };
    struct Cache {
        std::array<Slot, 1 << kSlotBits> floats{};
        std::array<Slot, 1 << kSlotBits> ints{};
    };

    template <typename Make>
    static py::object cached(std::array<Slot, 1 << kSlotBits> &slots, std::uint64_t bits,
                             Make make) {
        Slot &s = slots[(bits * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
        if (!s.obj || s.bits != bits) {
            PyObject *o = make();
            if (!o) throw py::error_already_set();
            Py_XDECREF(s.obj);  // a number: its release runs no Python code
            s.obj = o;
            s.bits = bits;
        }
        return py::reinterpret_borrow<py::object>(s.obj);
    }

    std::unique_ptr<Cache> cache_;
};

// The templates of the nested dicts, the same for every call.
struct NestedTemplates {
    Selection quote;   // a level without order queues
    Selection queues;  // a level with them
    KeyTemplate quote_template, queues_template, queue_template;
};

const NestedTemplates &nested_templates() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NestedTemplates> store;
    return store
        .call_once_and_store_result([] {
            Selection quote, queues, queue;
            for (Key k : {kBidP, kBidV, kAskP, kAskV}) quote.set(k);
            queues = quote;
            queues.set(kBidQ).set(kAskQ);
            queue.set(kTotalOrders).set(kQueueVolumes);
            return NestedTemplates{quote, queues, KeyTemplate::of(kQuoteFillOrder, quote),
                                   KeyTemplate::of(kQuoteFillOrder, queues),
                                   KeyTemplate::of(kQueueFillOrder, queue)};
        })
        .get_stored();
}

py::object volumes(const data::api::Quote::OrderQueue &q, Numbers &n) {
    const int count = q.queue_volumes_size();
    py::object list = steal(PyList_New(count));
    for (int i = 0; i < count; ++i) {
        PyList_SET_ITEM(list.ptr(), i, n.number(q.queue_volumes(i)).release().ptr());
    }
    return list;
}

// The value functions give the value of one key of their record kind, and null for a key
// the record kind does not have (a fill then writes nothing for it).
py::object queue_value(const data::api::Quote::OrderQueue &q, Key k, Numbers &n) {
    switch (k) {
        case kTotalOrders:
            return n.number(q.total_orders());
        case kQueueVolumes:
            return volumes(q, n);
        default:
            return py::object();
    }
}

py::object queue_dict(const data::api::Quote::OrderQueue &q, PyObject *const *keys,
                      const NestedTemplates &nt, Numbers &n) {
    py::object d = nt.queue_template.make();
    for (Key k : kQueueFillOrder) {
        if (py::object v = queue_value(q, k, n)) put(d.ptr(), keys[k], v);
    }
    return d;
}

py::object quote_value(const data::api::Quote &q, Key k, PyObject *const *keys,
                       const NestedTemplates &nt, Numbers &n) {
    switch (k) {
        case kBidP:
            return n.price(q.bid_p());
        case kBidV:
            return n.number(q.bid_v());
        case kAskP:
            return n.price(q.ask_p());
        case kAskV:
            return n.number(q.ask_v());
        case kBidQ:
            return queue_dict(q.bid_q(), keys, nt, n);
        case kAskQ:
            return queue_dict(q.ask_q(), keys, nt, n);
        default:
            return py::object();
    }
}

py::object quote_dict(const data::api::Quote &q, PyObject *const *keys, const NestedTemplates &nt,
                      Numbers &n) {
    // Order queues only when both sides hold volumes.
    const bool queues = q.bid_q().queue_volumes_size() > 0 && q.ask_q().queue_volumes_size() > 0;
    const Selection &sel = queues ? nt.queues : nt.quote;
    py::object d = (queues ? nt.queues_template : nt.quote_template).make();
    for (Key k : kQuoteFillOrder) {
        if (!sel[k]) continue;
        if (py::object v = quote_value(q, k, keys, nt, n)) put(d.ptr(), keys[k], v);
    }
    return d;
}

py::object quotes_list(const data::api::Tick &t, PyObject *const *keys, Numbers &n) {
    const NestedTemplates &nt = nested_templates();
    const int count = t.quotes_size();
    py::object list = steal(PyList_New(count));
    for (int i = 0; i < count; ++i) {
        PyList_SET_ITEM(list.ptr(), i, quote_dict(t.quotes(i), keys, nt, n).release().ptr());
    }
    return list;
}

// The value of a tick key; null for "quotes" on a tick without levels, which gets no
// such key. `z` is null when "created_at" is not selected.
py::object tick_value(const data::api::Tick &t, Key k, PyObject *const *keys, const Zone *z,
                      Numbers &n) {
    switch (k) {
        case kSymbol:
            return text(t.symbol());
        case kOpen:
            return n.price(t.open());
        case kHigh:
            return n.price(t.high());
        case kLow:
            return n.price(t.low());
        case kPrice:
            return n.price(t.price());
        case kQuotes:
            return t.quotes_size() > 0 ? quotes_list(t, keys, n) : py::object();
        case kCumVolume:
            return n.number(t.cum_volume());
        case kCumAmount:
            return n.real(t.cum_amount());
        case kIopv:
            return n.real(t.iopv());
        case kLastAmount:
            return n.real(t.last_amount());
        case kLastVolume:
            return n.number(t.last_volume());
        case kCumPosition:
            return n.number(t.cum_position());
        case kTradeType:
            return n.number(t.trade_type());
        case kFlag:
            return n.number(t.flag());
        case kCreatedAt:
            return local_datetime(*z, t.created_at(), true);
        default:
            return py::object();
    }
}

template <void (*Put)(PyObject *, PyObject *, py::handle)>
void fill_tick_dict(const data::api::Tick &t, PyObject *d, const Selection &sel,
                    PyObject *const *keys, const Zone *z, Numbers &n) {
    for (Key k : kTickFillOrder) {
        if (!sel[k]) continue;
        if (py::object v = tick_value(t, k, keys, z, n)) Put(d, keys[k], v);
    }
}

py::object bar_value(const data::api::Bar &b, Key k, const Zone &z, Numbers &n) {
    switch (k) {
        case kSymbol:
            return text(b.symbol());
        case kFrequency:
            return text(b.frequency());
        case kOpen:
            return n.price(b.open());
        case kHigh:
            return n.price(b.high());
        case kLow:
            return n.price(b.low());
        case kClose:
            return n.price(b.close());
        case kVolume:
            return n.number(b.volume());
        case kAmount:
            return n.real(b.amount());
        case kPreClose:
            return n.price(b.pre_close());
        case kPosition:
            return n.number(b.position());
        case kBob:
            return local_datetime(z, b.bob(), false);
        case kEob:
            return local_datetime(z, b.eob(), false);
        default:
            return py::object();
    }
}

template <void (*Put)(PyObject *, PyObject *, py::handle)>
void fill_bar_dict(const data::api::Bar &b, PyObject *d, const Selection &sel,
                   PyObject *const *keys, const Zone &z, Numbers &n) {
    for (Key k : kBarFillOrder) {
        if (!sel[k]) continue;
        if (py::object v = bar_value(b, k, z, n)) Put(d, keys[k], v);
    }
}

// ---- payloads ----------------------------------------------------------------------------

// Parses into an arena whose first block is on the stack; large messages grow it on the heap.
template <typename Message, std::size_t kStackBytes>
struct Parsed {
    alignas(std::max_align_t) char block[kStackBytes];
    pb::Arena arena;
    Message *msg;

    Parsed() : arena(options(block)), msg(pb::Arena::CreateMessage<Message>(&arena)) {}
    bool parse(std::string_view bytes) {
        return msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    }

  private:
    static pb::ArenaOptions options(char *block) {
        pb::ArenaOptions o;
        o.initial_block = block;
        o.initial_block_size = kStackBytes;
        o.max_block_size = 1 << 20;
        return o;
    }
};

constexpr std::size_t kTickStack = 8 * 1024;
constexpr std::size_t kListStack = 64 * 1024;

// Appends a record made by this module to the caller's list.
inline void append(PyObject *list, const py::object &record) {
    if (PyList_Append(list, record.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

int to_tick(Text payload, int length, py::dict out) {
    const std::string_view bytes = payload_range(payload, length);
    Parsed<data::api::Tick, kTickStack> p;
    if (!p.parse(bytes)) return -1;
    Numbers n;
    fill_tick_dict<set_item>(*p.msg, out.ptr(), parse_fields({}, kTickNames), key_objects(),
                             &zone(), n);
    return 0;
}

int to_bar(Text payload, int length, py::dict out) {
    const std::string_view bytes = payload_range(payload, length);
    Parsed<data::api::Bar, kTickStack> p;
    if (!p.parse(bytes)) return -1;
    Numbers n;
    fill_bar_dict<set_item>(*p.msg, out.ptr(), parse_fields({}, kBarNames), key_objects(), zone(),
                            n);
    return 0;
}

// The list functions parse the whole message in one step, so that it is the protobuf
// runtime alone that decides whether the payload is well formed; records are appended
// only after that. A Python error while filling is raised after the records before it
// were appended.
int to_ticks(Text payload, int length, Text fields, py::list out) {
    const std::string_view bytes = payload_range(payload, length);
    Parsed<data::api::Ticks, kListStack> p;
    if (!p.parse(bytes)) return -1;
    if (p.msg->data_size() == 0) return 0;
    const Selection sel = parse_fields(fields.zstr(), kTickNames);
    PyObject *const *keys = key_objects();
    const Zone *z = sel[kCreatedAt] ? &zone() : nullptr;
    const KeyTemplate with_levels = KeyTemplate::of(kTickFillOrder, sel);
    const KeyTemplate without_levels =
        KeyTemplate::of(kTickFillOrder, Selection(sel).reset(kQuotes));
    Numbers n;
    n.enable_cache();
    for (const data::api::Tick &t : p.msg->data()) {
        py::object d = (t.quotes_size() > 0 ? with_levels : without_levels).make();
        fill_tick_dict<put>(t, d.ptr(), sel, keys, z, n);
        append(out.ptr(), d);
    }
    return 0;
}

int to_bars(Text payload, int length, Text fields, py::list out) {
    const std::string_view bytes = payload_range(payload, length);
    Parsed<data::api::Bars, kListStack> p;
    if (!p.parse(bytes)) return -1;
    if (p.msg->data_size() == 0) return 0;
    const Selection sel = parse_fields(fields.zstr(), kBarNames);
    PyObject *const *keys = key_objects();
    const Zone &z = zone();
    const KeyTemplate tmpl = KeyTemplate::of(kBarFillOrder, sel);
    Numbers n;
    n.enable_cache();
    for (const data::api::Bar &b : p.msg->data()) {
        py::object d = tmpl.make();
        fill_bar_dict<put>(b, d.ptr(), sel, keys, z, n);
        append(out.ptr(), d);
    }
    return 0;
}

}  // namespace tickcodec
