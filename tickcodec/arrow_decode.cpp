// The wire walk of the Arrow path and its column writers, without the interpreter lock: one
// walk checks every byte as the dict path does and writes each value, routed by its key,
// into its column's buffers. Every buffer starts at the size the last batch of the list
// needed and doubles when full: a first walk to count the records and size the buffers cost
// about a third of the call. Only validity bitmaps start zeroed: the walk writes every other
// byte a consumer can read, a value under a null included, so a batch's bytes never depend on
// what its reused blocks held before.
//
// Each column kind has one writer (put<K>); the quote levels write every field of a level
// into that field's own column, chosen by its place in the quote table, never by side.
#include "arrow_decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "buffer_cache.h"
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

// A top-level column's buffers while it is filled; a string column's bytes grow in place of
// `values_slot`.
struct ColOut {
    Node *node = nullptr;  // whose buffers these are (for growing them)
    Kind kind{};
    void *values = nullptr;
    BufferRef *values_slot = nullptr;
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
    // Positions, and where the buffers are (for growing them).
    std::int64_t level_count = 0;
    std::array<std::int64_t, kQuoteCount> volume_count{}, queue_nulls{};
    std::array<BufferRef *, kQuoteCount> values_slot{}, valid_slot{}, total_slot{}, offsets_slot{},
        volumes_slot{};
    std::string time_error;  // the first timestamp a datetime could not show
    bool out_of_memory = false;
};

// Moves a buffer's first `keep` bytes into a new one of `bytes` in its slot: its data, or
// null when out of memory (the slot unchanged).
template <typename T>
T *regrow(BufferRef *slot, std::int64_t keep, std::int64_t bytes, Init init) {
    BufferRef b = new_buffer(bytes, init);
    if (!b) return nullptr;
    if (keep) std::memcpy(b->data(), (*slot)->data(), static_cast<std::size_t>(keep));
    *slot = std::move(b);
    return static_cast<T *>((*slot)->data());
}

// The three shapes a count of rows or levels sizes, moved from room for `old` entries to room
// for `cap`: a validity bitmap (its new bits zero), offsets, 8-byte values.
std::uint8_t *regrow_bits(BufferRef *slot, std::int64_t old, std::int64_t cap) {
    return regrow<std::uint8_t>(slot, (old + 7) / 8, (cap + 7) / 8, Init::kZeroed);
}
std::int32_t *regrow_offsets(BufferRef *slot, std::int64_t old, std::int64_t cap) {
    return regrow<std::int32_t>(slot, (old + 1) * 4, (cap + 1) * 4, Init::kUnset);
}
template <typename T>
T *regrow_values(BufferRef *slot, std::int64_t old, std::int64_t cap) {
    return regrow<T>(slot, old * 8, cap * 8, Init::kUnset);
}

// Room for `more` volumes past queue q's count, at least twice the old room; false when
// out of memory (flagged).
__attribute__((noinline)) bool grow_volumes(Walker &w, std::size_t q, std::int64_t more) {
    const std::int64_t cap =
        std::max({std::int64_t{64}, w.volume_cap[q] * 2, w.volume_count[q] + more});
    auto *v = regrow_values<std::int64_t>(w.volumes_slot[q], w.volume_count[q], cap);
    if (!v) {
        w.out_of_memory = true;
        return false;
    }
    w.queue_volumes[q] = v;
    w.volume_cap[q] = cap;
    return true;
}

// Twice the room for levels in every level column; false when out of memory (flagged).
__attribute__((noinline)) bool grow_levels(Walker &w) {
    const std::int64_t old = w.level_cap, cap = old < 32 ? 64 : old * 2;
    bool ok = true;
    for (std::size_t q = 0; q < kQuoteCount && ok; ++q) {
        if (kQuoteFields[q].kind != Kind::kOrderQueue) {
            ok = (w.values[q] = regrow_values<void>(w.values_slot[q], old, cap));
            continue;
        }
        ok = (w.queue_valid[q] = regrow_bits(w.valid_slot[q], old, cap)) &&
             (w.queue_total[q] = regrow_values<std::int64_t>(w.total_slot[q], old, cap)) &&
             (w.queue_offsets[q] = regrow_offsets(w.offsets_slot[q], old, cap));
    }
    if (!ok) {
        w.out_of_memory = true;
        return false;
    }
    w.level_cap = cap;
    return true;
}

// Twice the rows in one top-level column's buffers.
bool grow_column(ColOut &c, std::int64_t old, std::int64_t cap) {
    auto &b = c.node->buffers;
    const auto offsets = [&] { return (c.offsets = regrow_offsets(&b[1], old, cap)) != nullptr; };
    const auto valid = [&] { return (c.valid = regrow_bits(&b[0], old, cap)) != nullptr; };
    const auto values = [&] {
        return (c.values = regrow_values<void>(&b[1], old, cap)) != nullptr;
    };
    switch (c.kind) {
        case Kind::kString:
            return offsets();
        case Kind::kTimestampMicros:
        case Kind::kTimestampSeconds:
            return valid() && values();
        case Kind::kRepeatedQuote:
            return valid() && offsets();
        default:  // numbers
            return values();
    }
}

// Twice the rows in every column; false when out of memory (flagged).
__attribute__((noinline)) bool grow_rows(ColOut *cols, std::size_t count, std::int64_t *rows,
                                         Walker &w) {
    const std::int64_t old = *rows, cap = old * 2;
    for (std::size_t i = 0; i < count; ++i) {
        if (cols[i].node && !grow_column(cols[i], old, cap)) {
            w.out_of_memory = true;
            return false;
        }
    }
    *rows = cap;
    return true;
}

template <Kind K, std::size_t Q = kQuoteCount, typename Out>
TC_INLINE inline Ptr read_full(Ptr p, Ptr end, int depth, Out *out, Ptr safe,
                               [[maybe_unused]] Walker &w);

// One order queue: its count, and its volumes (packed or not) into its own column.
template <std::size_t Q>
TC_INLINE inline Ptr queue_field(Ptr p, Ptr end, int depth, QueueValues *q, Ptr safe, Walker &w) {
    constexpr std::uint32_t orders = fields::number_of(Record::kQueue, kTotalOrders);
    constexpr std::uint32_t volumes = fields::number_of(Record::kQueue, kQueueVolumes);
    // Room for `more` volumes, checked once per field: a volume takes a byte at least.
    const auto room = [&](std::int64_t more) TC_INLINE_RETURNS(bool) {
        return w.volume_cap[Q] - w.volume_count[Q] >= more || grow_volumes(w, Q, more);
    };
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int) TC_INLINE_RETURNS(Ptr) {
        std::int32_t v;
        switch (tag) {
            case wire::tag_of(orders, wire::kVarint):
                return wire::varint_field(a, e, &q->total_orders, safe);
            case wire::tag_of(volumes, wire::kVarint):
                a = wire::varint_field(a, e, &v, safe);
                if (!a || !room(1)) return nullptr;
                w.queue_volumes[Q][w.volume_count[Q]++] = v;
                ++q->volumes;
                return a;
            case wire::tag_of(volumes, wire::kBytes): {  // packed: whole varints only
                std::uint32_t n;
                a = wire::read_size(a, e, &n);
                if (!a || !room(n)) return nullptr;
                const Ptr stop = a + n;
                std::int64_t *out = w.queue_volumes[Q] + w.volume_count[Q];
                std::int64_t k = 0;
                while (a < stop) {
                    a = wire::varint_field(a, stop, &v, safe);
                    if (!a) return nullptr;
                    out[k++] = v;
                }
                w.volume_count[Q] += k;
                q->volumes += k;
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
    if (k >= w.level_cap && !grow_levels(w)) return nullptr;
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
        if (v.n > c.cap - c.used) {
            const std::int64_t cap = std::max(c.used + v.n, c.cap * 2);
            c.values = regrow<char>(c.values_slot, c.used, cap, Init::kUnset);
            if (!c.values) {
                w.out_of_memory = true;
                return false;
            }
            c.cap = cap;
        }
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

// ---- decoding ----------------------------------------------------------------------------

constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// What the last batch of a list held: records per payload byte, texts' bytes and levels per
// record, queue volumes per level: the first size of the next batch's growing buffers. A stream's
// payloads are alike, so its batches after the first rarely grow, and their buffers' sizes repeat,
// which the buffer cache reuses. Shared by every thread, a hint only ever chooses a size.
template <std::size_t N>
struct Hints {
    std::atomic<double> records{};  // per payload byte
    std::array<std::atomic<double>, N> text{};
    std::atomic<double> levels{};
    std::array<std::atomic<double>, kQuoteCount> volumes{};
};
template <const auto &Defs>
Hints<Defs.size()> hints;

// Room for `count` times a hint (`fallback` before any), a little to spare, in elements of
// `width` bytes; never much more than `most`, what the payload's bytes can fill. Rounded up
// to what the block holds anyway (up to an eighth more), so that a batch's buffers stay near
// its size and within the buffer cache's bound.
std::int64_t guess(const std::atomic<double> &hint, std::int64_t count, double fallback,
                   std::int64_t most, std::size_t width) {
    const double h = hint.load(std::memory_order_relaxed);
    const double want = (h > 0 ? h * (1 + 1.0 / 32) : fallback) * static_cast<double>(count);
    const std::int64_t n =
        want >= static_cast<double>(most) ? most + 64 : static_cast<std::int64_t>(want) + 64;
    const std::size_t room = buffer_room(static_cast<std::size_t>(n) * width);
    return room ? static_cast<std::int64_t>(room / width) : n;
}

template <std::size_t N>
void learn(Hints<N> &hint, const ColOut *cols, std::int64_t n, std::int64_t bytes,
           const Walker &w) {
    if (n == 0) return;
    hint.records.store(static_cast<double>(n) / static_cast<double>(bytes),
                       std::memory_order_relaxed);
    const auto per = [](std::int64_t a, std::int64_t b) {
        return static_cast<double>(a) / static_cast<double>(b);
    };
    for (std::size_t i = 0; i < N; ++i) {
        if (cols[i].values_slot)
            hint.text[i].store(per(cols[i].used, n), std::memory_order_relaxed);
    }
    if (!w.levels) return;
    hint.levels.store(per(w.level_count, n), std::memory_order_relaxed);
    if (w.level_count == 0) return;
    for (std::size_t q = 0; q < kQuoteCount; ++q) {
        if (kQuoteFields[q].kind == Kind::kOrderQueue) {
            hint.volumes[q].store(per(w.volume_count[q], w.level_count), std::memory_order_relaxed);
        }
    }
}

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
        // Rows, texts, levels and volumes start at what the last batch of this list held per
        // payload byte, record or level, a little to spare, and grow when full: a walk
        // to count the records first cost a sixth of a big call (a chain of dependent loads).
        Hints<Defs.size()> &hint = hints<Defs>;
        const std::int64_t bytes = end_ - begin_;
        // A record takes two bytes at least.
        std::int64_t rows = guess(hint.records, bytes, 1.0 / 64, bytes / 2, 8);

        Node root = layout_of(plan_);
        Walker w;
        w.levels = plan_.levels;
        w.level_cap = guess(hint.levels, rows, 4, bytes, 8);
        for (std::size_t q = 0; q < kQuoteCount; ++q) {
            w.volume_cap[q] = guess(hint.volumes[q], w.level_cap, 4, bytes, 8);
        }
        std::size_t child = 0;
        for (std::size_t i = 0; i < Defs.size(); ++i) {
            if (!plan_.on[i]) continue;
            cols[i].cap = guess(hint.text[i], rows, 16, bytes, 1);
            cols[i].node = &root.children[child++];
            cols[i].kind = Defs[i].kind;
            if (!allocate(*cols[i].node, Defs[i].kind, rows, &cols[i], &w)) {
                return failed(fail, Failure::kMemory, "");
            }
        }

        wire::Stop stop;
        const std::int64_t n = walk(&stop, [&](std::int64_t i, Ptr p, Ptr e, int depth) {
            Values v;
            return (i < rows || grow_rows(cols.data(), cols.size(), &rows, w)) &&
                   walk_record(p, e, depth, &v, end_, w) &&
                   put_all<Defs>(plan_, cols.data(), i, v, w, seq);
        });
        if (w.out_of_memory) return failed(fail, Failure::kMemory, "");
        if (n < 0) return invalid(fail, stop);
        for (std::size_t i = 0; i < Defs.size(); ++i) {
            if (plan_.on[i] && cols[i].used > kMax32) {
                return failed(fail, Failure::kValue,
                              too_many(Defs[i].key, cols[i].used, "bytes of text"));
            }
        }
        if (w.level_count > kMax32) {
            return failed(fail, Failure::kValue, too_many(kQuotes, w.level_count, "levels"));
        }
        for (std::size_t q = 0; q < kQuoteCount; ++q) {
            if (w.volume_count[q] > kMax32) {
                return failed(fail, Failure::kValue,
                              too_many(kQuoteFields[q].key, w.volume_count[q], "queue volumes"));
            }
        }
        if (!w.time_error.empty()) return failed(fail, Failure::kValue, w.time_error);
        learn(hint, cols.data(), n, bytes, w);
        root.length = n;

        child = 0;
        for (std::size_t i = 0; i < Defs.size(); ++i) {
            if (!plan_.on[i]) continue;
            Node &c = root.children[child++];
            c.length = n;
            c.null_count = cols[i].nulls;
            if (Defs[i].kind != Kind::kRepeatedQuote) continue;
            Node &item = c.children[0];
            item.length = w.level_count;
            for (std::size_t q = 0; q < kQuoteCount; ++q) {
                Node &node = item.children[q];
                node.length = w.level_count;
                node.null_count = w.queue_nulls[q];
                if (kQuoteFields[q].kind != Kind::kOrderQueue) continue;
                node.children[0].length = node.children[1].length = w.level_count;
                node.children[1].children[0].length = w.volume_count[q];
            }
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

    // Buffers for one top-level column of n rows (and, for "quotes", its levels), with room
    // for c->cap text bytes, w->level_cap levels and w->volume_cap volumes.
    static bool allocate(Node &node, Kind kind, std::int64_t n, ColOut *c, Walker *w) {
        bool ok = true;
        switch (kind) {
            case Kind::kString:
                c->offsets = take_offsets(node.buffers[1], n, &ok);
                c->values = take<char>(node.buffers[2], c->cap, &ok);
                c->values_slot = &node.buffers[2];
                return ok;
            case Kind::kTimestampMicros:
            case Kind::kTimestampSeconds:
                c->valid = take_bitmap(node.buffers[0], n, &ok);
                c->values = take<std::int64_t>(node.buffers[1], n * 8, &ok);
                return ok;
            case Kind::kRepeatedQuote:
                c->valid = take_bitmap(node.buffers[0], n, &ok);
                c->offsets = take_offsets(node.buffers[1], n, &ok);
                return ok && allocate_levels(node.children[0], w);
            default:  // numbers
                c->values = take<std::int64_t>(node.buffers[1], n * 8, &ok);
                return ok;
        }
    }

    // The struct array of every level: a column per quote field, queues with their volume
    // lists. Their lengths are set when the walk is done.
    static bool allocate_levels(Node &item, Walker *w) {
        const std::int64_t levels = w->level_cap;
        bool ok = true;
        for (std::size_t q = 0; q < kQuoteCount; ++q) {
            Node &node = item.children[q];
            if (kQuoteFields[q].kind != Kind::kOrderQueue) {
                w->values[q] = take<void>(node.buffers[1], levels * 8, &ok);
                w->values_slot[q] = &node.buffers[1];
                continue;
            }
            const std::int64_t volumes = w->volume_cap[q];
            w->queue_valid[q] = take_bitmap(node.buffers[0], levels, &ok);
            Node &total = node.children[0];
            Node &list = node.children[1];
            w->queue_total[q] = take<std::int64_t>(total.buffers[1], levels * 8, &ok);
            w->queue_offsets[q] = take_offsets(list.buffers[1], levels, &ok);
            w->queue_volumes[q] = take<std::int64_t>(list.children[0].buffers[1], volumes * 8, &ok);
            w->valid_slot[q] = &node.buffers[0];
            w->total_slot[q] = &total.buffers[1];
            w->offsets_slot[q] = &list.buffers[1];
            w->volumes_slot[q] = &list.children[0].buffers[1];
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
