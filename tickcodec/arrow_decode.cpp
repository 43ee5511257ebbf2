// The wire walk of the Arrow path and its column writers: two walks of a serialized list,
// without the interpreter lock. The first sizes the buffers (record count, text bytes,
// levels, queue volumes) reading only what sizes depend on; the second checks every byte as
// the dict path does and writes each value, routed by its key, into its column's buffers,
// which were allocated once at their final size. Only validity bitmaps start zeroed: the
// filling walk writes every other byte a consumer can read, a value under a null included,
// so a batch's bytes never depend on what its reused blocks held before.
//
// Each column kind has one writer (put<K>); the quote levels write every field of a level
// into that field's own column, chosen by its place in the quote table, never by side.
#include "arrow_decode.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "decode.h"
#include "timestamp.h"
#include "wire.h"

namespace tickcodec::arrow {
namespace {

using wire::Ptr;

// ---- what the layout can hold ------------------------------------------------------------

constexpr bool is_number_kind(Kind k) {
    return k == Kind::kFloatRounded || k == Kind::kDouble || k == Kind::kInt32 || k == Kind::kInt64;
}
constexpr bool quote_fields_fit() {
    for (const Field &f : kQuoteFields) {
        if (!is_number_kind(f.kind) && f.kind != Kind::kOrderQueue) return false;
    }
    return true;
}
static_assert(quote_fields_fit(),
              "a Quote field that is neither a number nor an order queue: the Arrow level "
              "columns (arrow_decode.cpp, put_level) hold numbers and order queues only");
static_assert(kQueueFields.size() == 2 && kQueueFields[0].key == kTotalOrders &&
                  kQueueFields[1].key == kQueueVolumes,
              "an OrderQueue field other than total_orders and queue_volumes: the Arrow queue "
              "writer (arrow_decode.cpp, queue_field) writes those two only");

constexpr std::size_t kQuoteCount = kQuoteFields.size();

// A quote field's place among the level's columns.
constexpr std::size_t quote_index(Key k) {
    for (std::size_t i = 0; i < kQuoteCount; ++i) {
        if (kQuoteFields[i].key == k) return i;
    }
    return kQuoteCount;
}

// ---- what the walk keeps -----------------------------------------------------------------

struct Slice {
    Ptr p = nullptr;
    std::uint32_t n = 0;
};
struct QueueValues {
    std::int32_t total_orders = 0;
    std::int64_t volumes = 0;  // over every occurrence: they merge
};
struct LevelValues;

// What the walk keeps of a field of kind K: texts as their bytes, levels and queues as the
// counts their columns need, the rest as the array path keeps them.
// clang-format off
template <Kind K>
using full_t =
    std::conditional_t<K == Kind::kString, Slice,
    std::conditional_t<K == Kind::kOrderQueue, QueueValues,
    std::conditional_t<K == Kind::kRepeatedQuote, LevelValues,
                       wire::value_t<K>>>>;
// clang-format on

#define TC_ARROW_MEMBER(Name, name, number, kind, column) full_t<Kind::k##kind> name{};
struct QuoteValues {
    TICKCODEC_QUOTE_FIELDS(TC_ARROW_MEMBER, TC_ARROW_MEMBER)
};
struct LevelValues {
    QuoteValues first;  // for the first-level columns
    std::int64_t count = 0;
};
struct TickValues {
    TICKCODEC_TICK_FIELDS(TC_ARROW_MEMBER, TC_ARROW_MEMBER)
};
struct BarValues {
    TICKCODEC_BAR_FIELDS(TC_ARROW_MEMBER, TC_ARROW_MEMBER)
};
#undef TC_ARROW_MEMBER

#define TC_ARROW_GET_ONE(Values, Name, path)                                                    \
    [[maybe_unused]] TC_INLINE inline const auto &get(const Values &v, wire::KeyTag<k##Name>) { \
        return v.path;                                                                          \
    }
#define TC_ARROW_TICK_GET(Name, name, ...) TC_ARROW_GET_ONE(TickValues, Name, name)
#define TC_ARROW_FIRST_GET(Name, name, ...) TC_ARROW_GET_ONE(TickValues, Name, quotes.first.name)
#define TC_ARROW_QUOTE_GET(Name, name, ...) TC_ARROW_GET_ONE(QuoteValues, Name, name)
#define TC_ARROW_BAR_GET(Name, name, ...) TC_ARROW_GET_ONE(BarValues, Name, name)
TICKCODEC_TICK_FIELDS(TC_ARROW_TICK_GET, TC_ARROW_TICK_GET)
TICKCODEC_QUOTE_FIELDS(TC_ARROW_FIRST_GET, TC_ARROW_FIRST_GET)
TICKCODEC_QUOTE_FIELDS(TC_ARROW_QUOTE_GET, TC_ARROW_QUOTE_GET)
TICKCODEC_BAR_FIELDS(TC_ARROW_BAR_GET, TC_ARROW_BAR_GET)
#undef TC_ARROW_TICK_GET
#undef TC_ARROW_FIRST_GET
#undef TC_ARROW_QUOTE_GET
#undef TC_ARROW_BAR_GET
#undef TC_ARROW_GET_ONE

TC_INLINE inline void set_bit(std::uint8_t *bits, std::int64_t i) {
    bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | 1u << (i & 7));
}

// A top-level column's buffers while it is filled; in the sizing walk `used` counts the
// bytes of a string column.
struct ColOut {
    void *values = nullptr;
    std::int32_t *offsets = nullptr;
    std::uint8_t *valid = nullptr;
    std::int64_t cap = 0, used = 0, nulls = 0;
};

// The level columns (one per quote field, by its place in the quote table) and the walk's
// state. A queue field's place holds its struct's buffers.
struct Walker {
    bool levels = false;  // "quotes" is a column
    std::array<void *, kQuoteCount> values{};
    std::array<std::uint8_t *, kQuoteCount> queue_valid{};
    std::array<std::int64_t *, kQuoteCount> queue_total{};
    std::array<std::int32_t *, kQuoteCount> queue_offsets{};
    std::array<std::int64_t *, kQuoteCount> queue_volumes{};
    std::int64_t level_cap = 0;
    std::array<std::int64_t, kQuoteCount> volume_cap{};
    // Counts in the sizing walk; positions, held to them, in the filling one.
    std::int64_t level_count = 0;
    std::array<std::int64_t, kQuoteCount> volume_count{}, queue_nulls{};
    std::string time_error;  // the first timestamp a datetime could not show
};

template <Kind K, std::size_t Q = kQuoteCount, typename Out>
TC_INLINE inline Ptr read_full(Ptr p, Ptr end, int depth, Out *out, Ptr safe,
                               [[maybe_unused]] Walker &w);

// One order queue: its count, and its volumes (packed or not) into its own column.
template <std::size_t Q>
TC_INLINE inline Ptr queue_field(Ptr p, Ptr end, int depth, QueueValues *q, Ptr safe, Walker &w) {
    constexpr std::uint32_t orders = fields::number_of(Record::kQueue, kTotalOrders);
    constexpr std::uint32_t volumes = fields::number_of(Record::kQueue, kQueueVolumes);
    const auto push = [&](std::int32_t v) {
        if (w.levels && w.volume_count[Q] < w.volume_cap[Q]) {
            w.queue_volumes[Q][w.volume_count[Q]] = v;
        }
        ++w.volume_count[Q];
        ++q->volumes;
    };
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int) TC_INLINE_RETURNS(Ptr) {
        std::int32_t v;
        switch (tag) {
            case wire::tag_of(orders, wire::kVarint):
                return wire::varint_field(a, e, &q->total_orders, safe);
            case wire::tag_of(volumes, wire::kVarint):
                a = wire::varint_field(a, e, &v, safe);
                if (a) push(v);
                return a;
            case wire::tag_of(volumes, wire::kBytes): {  // packed: whole varints only
                std::uint32_t n;
                a = wire::read_size(a, e, &n);
                if (!a) return nullptr;
                const Ptr stop = a + n;
                while (a < stop) {
                    a = wire::varint_field(a, stop, &v, safe);
                    if (!a) return nullptr;
                    push(v);
                }
                return a;
            }
            default:
                return wire::kUnknown;
        }
    };
    return wire::walk_child(p, end, depth, on_field);
}

#define TC_ARROW_CASE(Name, name, number, kind, column)        \
    case wire::tag_of(number, wire::wire_type(Kind::k##kind)): \
        return read_full<Kind::k##kind>(a, e, d, &v->name, safe, w);
#define TC_ARROW_LEVEL_CASE(Name, name, number, kind, column)  \
    case wire::tag_of(number, wire::wire_type(Kind::k##kind)): \
        return read_full<Kind::k##kind, quote_index(k##Name)>(a, e, d, &v->name, safe, w);

// A level's field without a "quotes" column: checked as the array path checks it, its value
// kept for the first level only (out is null for the others); queues are checked only.
template <Kind K, typename Out>
TC_INLINE inline Ptr read_first(Ptr p, Ptr end, int depth, Out *out, Ptr safe) {
    if constexpr (K == Kind::kOrderQueue) {
        return wire::order_queue_field(p, end, depth, safe);
    } else {
        wire::value_t<K> v;
        p = wire::read_field<K>(p, end, depth, &v, safe);
        if (p && out) *out = v;
        return p;
    }
}

#define TC_ARROW_FIRST_CASE(Name, name, number, kind, column)  \
    case wire::tag_of(number, wire::wire_type(Kind::k##kind)): \
        return read_first<Kind::k##kind>(a, e, d, first ? &first->name : nullptr, safe);

// Writes field I of a level into its own column at row k.
template <std::size_t I>
TC_INLINE inline void put_level_field(Walker &w, std::int64_t k, const QuoteValues &v) {
    constexpr Field f = kQuoteFields[I];
    const auto &x = get(v, wire::KeyTag<f.key>{});
    if constexpr (f.kind == Kind::kOrderQueue) {
        // A side is kept where it carries volumes, whatever the other side holds.
        w.queue_offsets[I][k + 1] = static_cast<std::int32_t>(w.volume_count[I]);
        if (x.volumes > 0) {
            w.queue_total[I][k] = x.total_orders;
            set_bit(w.queue_valid[I], k);
        } else {
            w.queue_total[I][k] = 0;
            ++w.queue_nulls[I];
        }
    } else if constexpr (f.kind == Kind::kFloatRounded) {
        static_cast<double *>(w.values[I])[k] = widen_float(x);
    } else if constexpr (f.kind == Kind::kDouble) {
        static_cast<double *>(w.values[I])[k] = x;
    } else {
        static_cast<std::int64_t *>(w.values[I])[k] = x;
    }
}

template <std::size_t... I>
TC_INLINE inline void put_level(Walker &w, std::int64_t k, const QuoteValues &v,
                                std::index_sequence<I...>) {
    (put_level_field<I>(w, k, v), ...);
}

// One quote level: every field into its own level column. Without a "quotes" column only
// the first level's values count, read straight into the record's values (still zero then):
// no level of scratch values to clear.
TC_INLINE inline Ptr level_field(Ptr p, Ptr end, int depth, LevelValues *levels, Ptr safe,
                                 Walker &w) {
    if (!w.levels) {
        QuoteValues *first = levels->count++ == 0 ? &levels->first : nullptr;
        const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
            switch (tag) {
                TICKCODEC_QUOTE_FIELDS(TC_ARROW_FIRST_CASE, TC_ARROW_FIRST_CASE)
                default:
                    return wire::kUnknown;
            }
        };
        return wire::walk_child(p, end, depth, on_field);
    }
    QuoteValues values;
    QuoteValues *v = &values;
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        switch (tag) {
            TICKCODEC_QUOTE_FIELDS(TC_ARROW_LEVEL_CASE, TC_ARROW_LEVEL_CASE)
            default:
                return wire::kUnknown;
        }
    };
    const Ptr r = wire::walk_child(p, end, depth, on_field);
    if (!r) return nullptr;
    if (levels->count++ == 0) levels->first = *v;
    const std::int64_t k = w.level_count++;
    if (k >= w.level_cap) return nullptr;  // more than the sizing walk found
    for (std::size_t q = 0; q < kQuoteCount; ++q) {
        if (w.volume_count[q] > w.volume_cap[q]) return nullptr;
    }
    put_level(w, k, *v, std::make_index_sequence<kQuoteCount>());
    return r;
}

template <Kind K, std::size_t Q, typename Out>
TC_INLINE inline Ptr read_full(Ptr p, Ptr end, int depth, Out *out, Ptr safe,
                               [[maybe_unused]] Walker &w) {
    if constexpr (K == Kind::kString) {
        std::uint32_t n;
        p = wire::read_size(p, end, &n);
        if (!p || !wire::valid_utf8(p, p + n)) return nullptr;
        *out = Slice{p, n};  // the last occurrence counts
        return p + n;
    } else if constexpr (K == Kind::kRepeatedQuote) {
        return level_field(p, end, depth, out, safe, w);
    } else if constexpr (K == Kind::kOrderQueue) {
        static_assert(Q < kQuoteCount, "an order queue outside a quote level");
        return queue_field<Q>(p, end, depth, out, safe, w);
    } else {
        return wire::read_field<K>(p, end, depth, out, safe);
    }
}

TC_INLINE inline bool walk_record(Ptr p, Ptr end, int depth, TickValues *v, Ptr safe, Walker &w) {
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        switch (tag) {
            TICKCODEC_TICK_FIELDS(TC_ARROW_CASE, TC_ARROW_CASE)
            default:
                return wire::kUnknown;
        }
    };
    return wire::walk_message(p, end, depth, on_field);
}

TC_INLINE inline bool walk_record(Ptr p, Ptr end, int depth, BarValues *v, Ptr safe, Walker &w) {
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        switch (tag) {
            TICKCODEC_BAR_FIELDS(TC_ARROW_CASE, TC_ARROW_CASE)
            default:
                return wire::kUnknown;
        }
    };
    return wire::walk_message(p, end, depth, on_field);
}
#undef TC_ARROW_CASE
#undef TC_ARROW_LEVEL_CASE
#undef TC_ARROW_FIRST_CASE

// ---- the column writers ------------------------------------------------------------------

// Stores a record's value at row i of a column of kind K; false when the column is full.
template <Kind K, typename V>
TC_INLINE inline bool put(ColOut &c, std::int64_t i, const V &v, Walker &w) {
    if constexpr (K == Kind::kString) {
        if (v.n > c.cap - c.used) return false;
        if (v.n) std::memcpy(static_cast<char *>(c.values) + c.used, v.p, v.n);
        c.used += v.n;
        c.offsets[i + 1] = static_cast<std::int32_t>(c.used);
        return true;
    } else if constexpr (K == Kind::kRepeatedQuote) {
        c.offsets[i + 1] = static_cast<std::int32_t>(w.level_count);
        if (v.count > 0) {
            set_bit(c.valid, i);
        } else {
            ++c.nulls;  // the dict path writes no "quotes" for a tick without levels
        }
        return true;
    } else if constexpr (K == Kind::kFloatRounded) {
        static_cast<double *>(c.values)[i] = widen_float(v);
        return true;
    } else if constexpr (K == Kind::kDouble) {
        static_cast<double *>(c.values)[i] = v;
        return true;
    } else if constexpr (K == Kind::kInt32 || K == Kind::kInt64) {
        static_cast<std::int64_t *>(c.values)[i] = v;
        return true;
    } else {
        static_assert(K == Kind::kTimestampMicros || K == Kind::kTimestampSeconds,
                      "a column kind without an Arrow writer (arrow_decode.cpp, put)");
        std::int64_t wall = 0;
        auto &at = static_cast<std::int64_t *>(c.values)[i];
        if (!v.present) {
            at = 0;
            ++c.nulls;  // the dict path shows 1970 for an absent timestamp
        } else if (!wall_seconds(v.seconds, v.nanos, &wall)) {
            if (w.time_error.empty()) w.time_error = timestamp_error(v.seconds, v.nanos);
            at = 0;
            ++c.nulls;
        } else {
            at = v.seconds * 1000000 + micro_of(v.nanos, K == Kind::kTimestampMicros);
            set_bit(c.valid, i);
        }
        return true;
    }
}

template <const auto &Defs, typename Values, std::size_t... I>
TC_INLINE inline bool put_all(const Plan &plan, ColOut *cols, std::int64_t i, const Values &v,
                              Walker &w, std::index_sequence<I...>) {
    return (
        (!plan.on[I] || put<Defs[I].kind>(cols[I], i, get(v, wire::KeyTag<Defs[I].key>{}), w)) &&
        ...);
}

// ---- sizing ------------------------------------------------------------------------------
// What the buffers' sizes depend on, read without decoding values: the filling walk checks
// every byte, and that its counts are these.

// Per field number, the column of a text field among Defs (-1 for none).
template <const auto &Defs>
constexpr std::array<int, 32> text_columns() {
    std::array<int, 32> out{};
    for (int &c : out) c = -1;
    for (std::size_t i = 0; i < Defs.size(); ++i) {
        if (Defs[i].kind == Kind::kString && Defs[i].record != Record::kQuote) {
            out[static_cast<std::size_t>(Defs[i].number)] = static_cast<int>(i);
        }
    }
    return out;
}

// Skips a varint: at most 10 bytes, ending by e (the values are the filling walk's).
TC_INLINE inline Ptr skip_varint(Ptr a, Ptr e) {
    const Ptr stop = e - a < 10 ? e : a + 10;
    for (Ptr b = a; b < stop; ++b) {
        if (*b < 0x80) return b + 1;
    }
    return nullptr;
}

// Skips a varint or fixed-size value in the sizing walk's own loop (the generic skip is a
// call per field); anything else, and field number 0, is left to it.
TC_INLINE inline Ptr skip_scalar(std::uint32_t tag, Ptr a, Ptr e) {
    if (tag >> 3 == 0) return wire::kUnknown;
    switch (tag & 7) {
        case wire::kVarint:
            return skip_varint(a, e);
        case wire::kFixed64:
            return e - a < 8 ? nullptr : a + 8;
        case wire::kFixed32:
            return e - a < 4 ? nullptr : a + 4;
        default:
            return wire::kUnknown;
    }
}

// One order queue: its volumes, packed (one per byte below 0x80) or not.
TC_INLINE inline Ptr size_queue(Ptr p, Ptr end, int depth, std::int64_t *volumes) {
    constexpr std::uint32_t number = fields::number_of(Record::kQueue, kQueueVolumes);
    const auto on_field = [volumes](std::uint32_t tag, Ptr a, Ptr e, int) TC_INLINE_RETURNS(Ptr) {
        if (tag == wire::tag_of(number, wire::kVarint)) {
            a = skip_varint(a, e);
            *volumes += a ? 1 : 0;
            return a;
        }
        if (tag != wire::tag_of(number, wire::kBytes)) return skip_scalar(tag, a, e);
        std::uint32_t n;
        a = wire::read_size(a, e, &n);
        if (!a) return nullptr;
        for (Ptr b = a; b < a + n; ++b) *volumes += *b < 0x80 ? 1 : 0;
        return a + n;
    };
    return wire::walk_child(p, end, depth, on_field);
}

// Per quote field number, its place in the quote table when it is an order queue (-1 for
// none).
constexpr std::array<int, 32> queue_places() {
    std::array<int, 32> out{};
    for (int &c : out) c = -1;
    for (std::size_t i = 0; i < kQuoteCount; ++i) {
        const Field &f = kQuoteFields[i];
        if (f.kind == Kind::kOrderQueue && f.number < 32) {
            out[static_cast<std::size_t>(f.number)] = static_cast<int>(i);
        }
    }
    return out;
}
constexpr bool queues_fit() {
    for (const Field &f : kQuoteFields) {
        if (f.kind == Kind::kOrderQueue && f.number >= 32) return false;
    }
    return true;
}
static_assert(queues_fit(),
              "an order queue field numbered 32 or more: the Arrow sizing walk "
              "(arrow_decode.cpp, queue_places) finds queues by number below 32");

// One quote level: a level, and each queue's volumes.
TC_INLINE inline Ptr size_level(Ptr p, Ptr end, int depth, Walker *z) {
    static constexpr auto places = queue_places();
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        const std::uint32_t number = tag >> 3;
        if ((tag & 7) != wire::kBytes || number >= places.size() || places[number] < 0) {
            return skip_scalar(tag, a, e);
        }
        return size_queue(a, e, d, &z->volume_count[static_cast<std::size_t>(places[number])]);
    };
    const Ptr r = wire::walk_child(p, end, depth, on_field);
    if (!r) return nullptr;
    ++z->level_count;
    return r;
}

// One record: the bytes of its text columns (a text's last occurrence counts) and its
// levels.
template <const auto &Defs>
bool size_record(Ptr p, Ptr end, int depth, const Plan &plan, ColOut *cols, Walker *z) {
    static constexpr auto texts = text_columns<Defs>();
    constexpr std::uint32_t levels =
        wire::tag_of(fields::number_of(Record::kTick, kQuotes), wire::kBytes);
    std::array<std::uint32_t, Defs.size()> last{};
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        if ((tag & 7) != wire::kBytes) return skip_scalar(tag, a, e);
        const std::uint32_t number = tag >> 3;
        if (number < texts.size() && texts[number] >= 0) {
            std::uint32_t n;
            a = wire::read_size(a, e, &n);
            if (!a) return nullptr;
            last[static_cast<std::size_t>(texts[number])] = n;
            return a + n;
        }
        if (plan.levels && tag == levels) return size_level(a, e, d, z);
        return wire::kUnknown;
    };
    if (!wire::walk_message(p, end, depth, on_field)) return false;
    for (std::size_t i = 0; i < Defs.size(); ++i) cols[i].used += plan.on[i] ? last[i] : 0;
    return true;
}

// ---- decoding ----------------------------------------------------------------------------

constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

class Decoder {
  public:
    Decoder(const Plan &plan, Ptr begin, Ptr end) : plan_(plan), begin_(begin), end_(end) {}

    NodeRef run(Failure *fail) {
        try {
            return plan_.list == List::kTicks ? run<kTickArrow, TickValues>(fail)
                                              : run<kBarArrow, BarValues>(fail);
        } catch (const std::bad_alloc &) {
            fail->kind = Failure::kMemory;
            return nullptr;
        }
    }

  private:
    template <typename Each>
    std::int64_t walk(wire::Stop *stop, Each each) {
        return wire::walk_list(begin_, end_, stop, each);
    }

    NodeRef invalid(Failure *fail, const wire::Stop &stop) const {
        return failed(
            fail, Failure::kValue,
            wire::invalid_list(plan_.list == List::kTicks ? "tick list" : "bar list", stop));
    }

    template <const auto &Defs, typename Values>
    NodeRef run(Failure *fail) {
        constexpr auto seq = std::make_index_sequence<Defs.size()>();
        std::array<ColOut, Defs.size()> cols{};
        // Sizing: the record count, and where a column's size depends on the records (text
        // bytes, levels, queue volumes) a light walk of every record.
        Walker sizing;
        const bool deep = plan_.text || plan_.levels;
        wire::Stop stop;
        const std::int64_t n = walk(&stop, [&](std::int64_t, Ptr p, Ptr e, int depth) {
            return !deep || size_record<Defs>(p, e, depth, plan_, cols.data(), &sizing);
        });
        if (n < 0) return invalid(fail, stop);
        for (std::size_t i = 0; i < Defs.size(); ++i) {
            if (plan_.on[i] && cols[i].used > kMax32) {
                return failed(fail, Failure::kValue,
                              too_many(Defs[i].key, cols[i].used, "bytes of text"));
            }
        }
        if (sizing.level_count > kMax32) {
            return failed(fail, Failure::kValue, too_many(kQuotes, sizing.level_count, "levels"));
        }
        for (std::size_t q = 0; q < kQuoteCount; ++q) {
            if (sizing.volume_count[q] > kMax32) {
                return failed(
                    fail, Failure::kValue,
                    too_many(kQuoteFields[q].key, sizing.volume_count[q], "queue volumes"));
            }
        }

        Node root = layout_of(plan_);
        root.length = n;
        Walker w;
        w.levels = plan_.levels;
        std::size_t child = 0;
        for (std::size_t i = 0; i < Defs.size(); ++i) {
            if (!plan_.on[i]) continue;
            cols[i].cap = cols[i].used;
            cols[i].used = 0;
            if (!allocate(root.children[child++], Defs[i].kind, n, sizing, &cols[i], &w)) {
                return failed(fail, Failure::kMemory, "");
            }
        }

        const std::int64_t walked = walk(&stop, [&](std::int64_t i, Ptr p, Ptr e, int depth) {
            Values v;
            return i < n && walk_record(p, e, depth, &v, end_, w) &&
                   put_all<Defs>(plan_, cols.data(), i, v, w, seq);
        });
        if (walked < 0) return invalid(fail, stop);
        bool same = walked == n && w.level_count == sizing.level_count;
        for (std::size_t q = 0; q < kQuoteCount && plan_.levels; ++q) {
            same &= w.volume_count[q] == sizing.volume_count[q];
        }
        for (std::size_t i = 0; i < Defs.size(); ++i) same &= cols[i].used == cols[i].cap;
        if (!same) return invalid(fail, wire::Stop{n, end_ - begin_});
        if (!w.time_error.empty()) return failed(fail, Failure::kValue, w.time_error);

        child = 0;
        for (std::size_t i = 0; i < Defs.size(); ++i) {
            if (!plan_.on[i]) continue;
            Node &c = root.children[child++];
            c.null_count = cols[i].nulls;
            if (Defs[i].kind != Kind::kRepeatedQuote) continue;
            Node &item = c.children[0];
            for (std::size_t q = 0; q < kQuoteCount; ++q)
                item.children[q].null_count = w.queue_nulls[q];
        }
        return std::make_shared<const Node>(std::move(root));
    }

    static std::string too_many(Key column, std::int64_t count, const char *what) {
        return "column '" + std::string(kKeyNames[column]) + "' has " + std::to_string(count) +
               " " + what + " in one batch, more than its 32-bit offsets reach (" +
               std::to_string(kMax32) + ")";
    }

    static NodeRef failed(Failure *fail, decltype(Failure::kind) kind, std::string text) {
        fail->kind = kind;
        fail->text = std::move(text);
        return nullptr;
    }

    template <typename T>
    static T *take(BufferRef &slot, std::int64_t bytes, bool *ok, Init init = Init::kUnset) {
        slot = new_buffer(bytes, init);
        if (!slot) {
            *ok = false;
            return nullptr;
        }
        return static_cast<T *>(slot->data());
    }

    static std::uint8_t *take_bitmap(BufferRef &slot, std::int64_t rows, bool *ok) {
        return take<std::uint8_t>(slot, (rows + 7) / 8, ok, Init::kZeroed);
    }

    // An offsets buffer of rows + 1 entries, its first one 0 (the walk writes the others).
    static std::int32_t *take_offsets(BufferRef &slot, std::int64_t rows, bool *ok) {
        auto *o = take<std::int32_t>(slot, (rows + 1) * 4, ok);
        if (o) o[0] = 0;
        return o;
    }

    // Buffers for one top-level column of n rows (and, for "quotes", its levels).
    static bool allocate(Node &node, Kind kind, std::int64_t n, const Walker &sizing, ColOut *c,
                         Walker *w) {
        node.length = n;
        bool ok = true;
        switch (kind) {
            case Kind::kString:
                c->offsets = take_offsets(node.buffers[1], n, &ok);
                c->values = take<char>(node.buffers[2], c->cap, &ok);
                return ok;
            case Kind::kTimestampMicros:
            case Kind::kTimestampSeconds:
                c->valid = take_bitmap(node.buffers[0], n, &ok);
                c->values = take<std::int64_t>(node.buffers[1], n * 8, &ok);
                return ok;
            case Kind::kRepeatedQuote:
                c->valid = take_bitmap(node.buffers[0], n, &ok);
                c->offsets = take_offsets(node.buffers[1], n, &ok);
                return ok && allocate_levels(node.children[0], sizing, w);
            default:  // numbers
                c->values = take<std::int64_t>(node.buffers[1], n * 8, &ok);
                return ok;
        }
    }

    // The struct array of every level: a column per quote field, queues with their volume
    // lists.
    static bool allocate_levels(Node &item, const Walker &sizing, Walker *w) {
        const std::int64_t levels = sizing.level_count;
        item.length = levels;
        w->level_cap = levels;
        bool ok = true;
        for (std::size_t q = 0; q < kQuoteCount; ++q) {
            Node &node = item.children[q];
            node.length = levels;
            if (kQuoteFields[q].kind != Kind::kOrderQueue) {
                w->values[q] = take<void>(node.buffers[1], levels * 8, &ok);
                continue;
            }
            const std::int64_t volumes = sizing.volume_count[q];
            w->volume_cap[q] = volumes;
            w->queue_valid[q] = take_bitmap(node.buffers[0], levels, &ok);
            Node &total = node.children[0];
            Node &list = node.children[1];
            total.length = list.length = levels;
            w->queue_total[q] = take<std::int64_t>(total.buffers[1], levels * 8, &ok);
            w->queue_offsets[q] = take_offsets(list.buffers[1], levels, &ok);
            list.children[0].length = volumes;
            w->queue_volumes[q] = take<std::int64_t>(list.children[0].buffers[1], volumes * 8, &ok);
        }
        return ok;
    }

    const Plan &plan_;
    Ptr begin_, end_;
};

}  // namespace

NodeRef decode_batch(const Plan &plan, std::string_view bytes, Failure *fail) {
    const auto *p = reinterpret_cast<Ptr>(bytes.data());
    return Decoder(plan, p, p + bytes.size()).run(fail);
}

}  // namespace tickcodec::arrow
