#include "decode.h"

#include <Python.h>
#include <datetime.h>
#include <google/protobuf/arena.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "collector.h"
#include "data.pb.h"
#include "key_template.h"
#include "keys.h"
#include "pyobj.h"
#include "reentry.h"
#include "timestamp.h"

namespace py = pybind11;
namespace pb = google::protobuf;

namespace tickcodec {
namespace {

// ---- datetime ----------------------------------------------------------------------------

// The datetime C API and the +08:00 "Asia/Shanghai" zone, made once per process (importing
// datetime can run import hooks, which may decode too).
struct Zone {
    PyDateTime_CAPI *api = nullptr;
    PyObject *tz = nullptr;  // held until process exit
};

const Zone &zone() {
    static MadeOnce<Zone> store;
    return store.get(
        [] {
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
        },
        [](Zone &z) { Py_DECREF(z.tz); });
}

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
    std::int64_t t = 0;
    if (!wall_seconds(ts.seconds(), ts.nanos(), &t)) {
        PyErr_SetString(PyExc_ValueError, timestamp_error(ts.seconds(), ts.nanos()).c_str());
        throw py::error_already_set();
    }
    const Civil c = civil_from_seconds(t);
    return steal(z.api->DateTime_FromDateAndTime(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                                 micro_of(ts.nanos(), keep_micro), z.tz,
                                                 z.api->DateTimeType));
}

// ---- dict filling ------------------------------------------------------------------------
// Each fill walks the fill order of its record kind (fields.h), writing the selected keys
// in that order, into a dict it made (put) or the caller's dict (set_item).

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
        for (Slot &s : cache_->prices) Py_XDECREF(s.obj);
        for (Slot &s : cache_->floats) Py_XDECREF(s.obj);
        for (Slot &s : cache_->ints) Py_XDECREF(s.obj);
    }
    void enable_cache() {
        if (!cache_) cache_ = std::make_unique<Cache>();
    }

    // Prices are matched by the float's own bits, so that a repeated price skips the
    // widening too.
    py::object price(float x) {
        if (!cache_) return steal(PyFloat_FromDouble(widen_float(x)));
        std::uint32_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        return cached(cache_->prices, bits, [x] { return PyFloat_FromDouble(widen_float(x)); });
    }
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
        std::array<Slot, 1 << kSlotBits> prices{};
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

// The generated accessors agree with the field table: number and type of every field.
// clang-format off
template <Kind K>
using generated_t =
    std::conditional_t<K == Kind::kString, std::string,
    std::conditional_t<K == Kind::kFloatRounded, float,
    std::conditional_t<K == Kind::kDouble, double,
    std::conditional_t<K == Kind::kInt32, std::int32_t,
    std::conditional_t<K == Kind::kInt64, std::int64_t,
    std::conditional_t<K == Kind::kTimestampMicros || K == Kind::kTimestampSeconds, pb::Timestamp,
    std::conditional_t<K == Kind::kRepeatedQuote, pb::RepeatedPtrField<data::api::Quote>,
    std::conditional_t<K == Kind::kOrderQueue, data::api::Quote::OrderQueue,
                       pb::RepeatedField<std::int32_t>>>>>>>>>;  // volumes
// clang-format on

#define TICKCODEC_CHECK(Msg, Name, name, number, kind)                                       \
    static_assert(Msg::k##Name##FieldNumber == number,                                       \
                  #Msg "." #name ": the field table's number differs from data.proto");      \
    static_assert(std::is_same_v<std::decay_t<decltype(std::declval<const Msg &>().name())>, \
                                 generated_t<Kind::k##kind>>,                                \
                  #Msg "." #name ": the field table's kind differs from data.proto");
#define TICKCODEC_CHECK_TICK(Name, name, number, kind, column) \
    TICKCODEC_CHECK(data::api::Tick, Name, name, number, kind)
#define TICKCODEC_CHECK_QUOTE(Name, name, number, kind, column) \
    TICKCODEC_CHECK(data::api::Quote, Name, name, number, kind)
#define TICKCODEC_CHECK_QUEUE(Name, name, number, kind, column) \
    TICKCODEC_CHECK(data::api::Quote::OrderQueue, Name, name, number, kind)
#define TICKCODEC_CHECK_BAR(Name, name, number, kind, column) \
    TICKCODEC_CHECK(data::api::Bar, Name, name, number, kind)
TICKCODEC_TICK_FIELDS(TICKCODEC_CHECK_TICK, TICKCODEC_CHECK_TICK)
TICKCODEC_QUOTE_FIELDS(TICKCODEC_CHECK_QUOTE, TICKCODEC_CHECK_QUOTE)
TICKCODEC_QUEUE_FIELDS(TICKCODEC_CHECK_QUEUE, TICKCODEC_CHECK_QUEUE)
TICKCODEC_BAR_FIELDS(TICKCODEC_CHECK_BAR, TICKCODEC_CHECK_BAR)
#undef TICKCODEC_CHECK_TICK
#undef TICKCODEC_CHECK_QUOTE
#undef TICKCODEC_CHECK_QUEUE
#undef TICKCODEC_CHECK_BAR
#undef TICKCODEC_CHECK

template <std::size_t N>
Selection all_of(const std::array<Field, N> &fields) {
    Selection sel;
    for (const Field &f : fields) sel.set(f.key);
    return sel;
}

// The templates of the nested dicts, the same for every call.
struct NestedTemplates {
    Selection quote;   // a level without order queues
    Selection queues;  // a level with them
    KeyTemplate quote_template, queues_template, queue_template;
};

const NestedTemplates &nested_templates() {
    static MadeOnce<NestedTemplates> store;
    return store.get(
        [] {
            const Selection queues = all_of(kQuoteFields);
            Selection quote = queues;
            for (const Field &f : kQuoteFields) {
                if (f.kind == Kind::kOrderQueue) quote.reset(f.key);
            }
            return NestedTemplates{quote, queues, KeyTemplate::of(kQuoteFillOrder, quote),
                                   KeyTemplate::of(kQuoteFillOrder, queues),
                                   KeyTemplate::of(kQueueFillOrder, all_of(kQueueFields))};
        },
        [](NestedTemplates &) {});  // the templates belong to KeyTemplate's cache
}

// What making the values of a record needs.
struct Fill {
    PyObject *const *keys;
    const Zone *zone;  // null when no timestamp is selected
    Numbers &numbers;
};

// The value of each key of a record kind, null for a key the record kind does not have or
// a value it does not write (a fill then writes nothing for that key).
py::object field_value(const data::api::Tick &m, Key k, Fill &f);
py::object field_value(const data::api::Quote &m, Key k, Fill &f);
py::object field_value(const data::api::Quote::OrderQueue &m, Key k, Fill &f);
py::object field_value(const data::api::Bar &m, Key k, Fill &f);

// Writes the selected keys of a fill order in that order, into a dict it made (put) or
// the caller's dict (set_item).
template <void (*Put)(PyObject *, PyObject *, py::handle), typename Msg, std::size_t N>
void fill_dict(const Msg &m, PyObject *d, const Selection &sel, const std::array<Key, N> &order,
               Fill &f) {
    for (Key k : order) {
        if (!sel[k]) continue;
        if (py::object v = field_value(m, k, f)) Put(d, f.keys[k], v);
    }
}

py::object queue_dict(const data::api::Quote::OrderQueue &q, Fill &f) {
    py::object d = nested_templates().queue_template.make();
    fill_dict<put>(q, d.ptr(), Selection().set(), kQueueFillOrder, f);
    return d;
}

py::object quote_dict(const data::api::Quote &q, const NestedTemplates &nt, Fill &f) {
    // Order queues only when both sides hold volumes.
    const bool queues = q.bid_q().queue_volumes_size() > 0 && q.ask_q().queue_volumes_size() > 0;
    py::object d = (queues ? nt.queues_template : nt.quote_template).make();
    fill_dict<put>(q, d.ptr(), queues ? nt.queues : nt.quote, kQuoteFillOrder, f);
    return d;
}

// The Python value of a field of kind K from its generated accessor.
template <Kind K, typename T>
py::object value(const T &x, Fill &f) {
    if constexpr (K == Kind::kString) {
        return text(x);
    } else if constexpr (K == Kind::kFloatRounded) {
        return f.numbers.price(x);
    } else if constexpr (K == Kind::kDouble) {
        return f.numbers.real(x);
    } else if constexpr (K == Kind::kInt32 || K == Kind::kInt64) {
        return f.numbers.number(x);
    } else if constexpr (K == Kind::kTimestampMicros || K == Kind::kTimestampSeconds) {
        return local_datetime(*f.zone, x, K == Kind::kTimestampMicros);
    } else if constexpr (K == Kind::kRepeatedQuote) {  // no key for a tick without levels
        const int count = x.size();
        if (count == 0) return py::object();
        const NestedTemplates &nt = nested_templates();
        py::object list = steal(PyList_New(count));
        for (int i = 0; i < count; ++i) {
            PyList_SET_ITEM(list.ptr(), i, quote_dict(x.Get(i), nt, f).release().ptr());
        }
        return list;
    } else if constexpr (K == Kind::kOrderQueue) {
        return queue_dict(x, f);
    } else {
        static_assert(K == Kind::kRepeatedInt32);
        const int count = x.size();
        py::object list = steal(PyList_New(count));
        for (int i = 0; i < count; ++i) {
            PyList_SET_ITEM(list.ptr(), i, f.numbers.number(x.Get(i)).release().ptr());
        }
        return list;
    }
}

#define TICKCODEC_VALUE_CASE(Name, name, number, kind, column) \
    case k##Name:                                              \
        return value<Kind::k##kind>(m.name(), f);

py::object field_value(const data::api::Tick &m, Key k, Fill &f) {
    switch (k) {
        TICKCODEC_TICK_FIELDS(TICKCODEC_VALUE_CASE, TICKCODEC_VALUE_CASE)
        default:
            return py::object();
    }
}

py::object field_value(const data::api::Quote &m, Key k, Fill &f) {
    switch (k) {
        TICKCODEC_QUOTE_FIELDS(TICKCODEC_VALUE_CASE, TICKCODEC_VALUE_CASE)
        default:
            return py::object();
    }
}

py::object field_value(const data::api::Quote::OrderQueue &m, Key k, Fill &f) {
    switch (k) {
        TICKCODEC_QUEUE_FIELDS(TICKCODEC_VALUE_CASE, TICKCODEC_VALUE_CASE)
        default:
            return py::object();
    }
}

py::object field_value(const data::api::Bar &m, Key k, Fill &f) {
    switch (k) {
        TICKCODEC_BAR_FIELDS(TICKCODEC_VALUE_CASE, TICKCODEC_VALUE_CASE)
        default:
            return py::object();
    }
}

#undef TICKCODEC_VALUE_CASE

// Whether a selection of these fields needs the zone objects.
template <std::size_t N>
bool selects_time(const std::array<Field, N> &fields, const Selection &sel) {
    for (const Field &f : fields) {
        if (sel[f.key] && (f.kind == Kind::kTimestampMicros || f.kind == Kind::kTimestampSeconds))
            return true;
    }
    return false;
}

// ---- payloads ----------------------------------------------------------------------------

// The first block of a parse's arena. Not on the C stack: filling runs Python code that can
// call a decoder again (a dict subclass's __setitem__, an import hook, a finalizer), and
// every level would hold a block there. One block of each size is kept per thread; a call
// that finds it taken (a nested call) makes its own.
template <std::size_t kBytes>
class ArenaBlock {
  public:
    ArenaBlock() : block_(spare().release()) {
        if (!block_) block_ = new char[kBytes];
    }
    ArenaBlock(const ArenaBlock &) = delete;
    ArenaBlock &operator=(const ArenaBlock &) = delete;
    ~ArenaBlock() {
        if (spare()) {
            delete[] block_;
        } else {
            spare().reset(block_);
        }
    }
    char *data() const { return block_; }

  private:
    static std::unique_ptr<char[]> &spare() {
        thread_local std::unique_ptr<char[]> block;
        return block;
    }
    char *block_;
};

// Parses into an arena whose first block is kept for the next parse; large messages grow it.
template <typename Message, std::size_t kBlockBytes>
struct Parsed {
    ArenaBlock<kBlockBytes> block;  // outlives the arena
    pb::Arena arena;
    Message *msg;

    Parsed() : arena(options(block.data())), msg(pb::Arena::CreateMessage<Message>(&arena)) {}
    bool parse(std::string_view bytes) {
        return msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    }

  private:
    static pb::ArenaOptions options(char *block) {
        pb::ArenaOptions o;
        o.initial_block = block;
        o.initial_block_size = kBlockBytes;
        o.max_block_size = 1 << 20;
        return o;
    }
};

constexpr std::size_t kRecordBlock = 8 * 1024;
constexpr std::size_t kListBlock = 64 * 1024;

// Appends a record made by this module to the caller's list.
inline void append(PyObject *list, const py::object &record) {
    if (PyList_Append(list, record.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

int to_tick(Text payload, int length, py::dict out) {
    const std::string_view bytes = payload_range(payload, length);
    Parsed<data::api::Tick, kRecordBlock> p;
    if (!p.parse(bytes)) return -1;
    const RecursionGuard guard(" in tickcodec.to_tick");  // out.__setitem__ may call back
    Numbers n;
    Fill f{key_objects(), &zone(), n};
    fill_dict<set_item>(*p.msg, out.ptr(), parse_fields({}, kTickNames), kTickFillOrder, f);
    return 0;
}

int to_bar(Text payload, int length, py::dict out) {
    const std::string_view bytes = payload_range(payload, length);
    Parsed<data::api::Bar, kRecordBlock> p;
    if (!p.parse(bytes)) return -1;
    const RecursionGuard guard(" in tickcodec.to_bar");  // out.__setitem__ may call back
    Numbers n;
    Fill f{key_objects(), &zone(), n};
    fill_dict<set_item>(*p.msg, out.ptr(), parse_fields({}, kBarNames), kBarFillOrder, f);
    return 0;
}

// The list functions parse the whole message in one step, so that it is the protobuf
// runtime alone that decides whether the payload is well formed; records are appended
// only after that. A Python error while filling is raised after the records before it
// were appended.
int to_ticks(Text payload, int length, Text fields, py::list out) {
    const std::string_view bytes = payload_range(payload, length);
    Parsed<data::api::Ticks, kListBlock> p;
    if (!p.parse(bytes)) return -1;
    if (p.msg->data_size() == 0) return 0;
    const CollectorPause pause(p.msg->data_size());
    const Selection sel = parse_fields(fields.zstr(), kTickNames);
    const KeyTemplate with_levels = KeyTemplate::of(kTickFillOrder, sel);
    const KeyTemplate without_levels =
        KeyTemplate::of(kTickFillOrder, Selection(sel).reset(kQuotes));
    Numbers n;
    n.enable_cache();
    Fill f{key_objects(), selects_time(kTickFields, sel) ? &zone() : nullptr, n};
    for (const data::api::Tick &t : p.msg->data()) {
        py::object d = (t.quotes_size() > 0 ? with_levels : without_levels).make();
        fill_dict<put>(t, d.ptr(), sel, kTickFillOrder, f);
        append(out.ptr(), d);
    }
    return 0;
}

int to_bars(Text payload, int length, Text fields, py::list out) {
    const std::string_view bytes = payload_range(payload, length);
    Parsed<data::api::Bars, kListBlock> p;
    if (!p.parse(bytes)) return -1;
    if (p.msg->data_size() == 0) return 0;
    const CollectorPause pause(p.msg->data_size());
    const Selection sel = parse_fields(fields.zstr(), kBarNames);
    const KeyTemplate tmpl = KeyTemplate::of(kBarFillOrder, sel);
    Numbers n;
    n.enable_cache();
    // The bar fill makes the zone objects ready whether or not a time is selected.
    Fill f{key_objects(), &zone(), n};
    for (const data::api::Bar &b : p.msg->data()) {
        py::object d = tmpl.make();
        fill_dict<put>(b, d.ptr(), sel, kBarFillOrder, f);
        append(out.ptr(), d);
    }
    return 0;
}

}  // namespace tickcodec
