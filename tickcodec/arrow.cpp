// Serialized tick and bar lists as Arrow record batches: two walks of the wire format (one
// to size the buffers, one to fill them), without the interpreter lock, into buffers handed
// out through the Arrow C data interface (the PyCapsule protocol). No Arrow library and no
// Python object per record.
//
// A batch's buffers are allocated once, at their final size, and belong to one shared
// Batch: every exported array holds a reference to it, as does the Python object, so the
// buffers live until the last of them is released, whichever thread releases it. They come
// from, and go back to, the buffer cache: a later batch reuses their memory.
#include "arrow.h"

#include <Python.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrow_abi.h"
#include "buffer_cache.h"
#include "decode.h"
#include "keys.h"
#include "pyobj.h"
#include "text.h"
#include "timestamp.h"
#include "wire.h"

namespace py = pybind11;

namespace tickcodec {
namespace {

using wire::Ptr;

// Timestamps: microseconds since 1970 (UTC) in the zone the dict path names.
constexpr const char *kTimeFormat = "tsu:Asia/Shanghai";

// ---- the columns -------------------------------------------------------------------------

// A list's columns in their order: every field of the record, in its dict's key order, then
// for ticks the first-level quote columns, which a fields text must name.
template <std::size_t A, std::size_t B>
constexpr std::array<Field, A + B> concat(const std::array<Field, A> &a,
                                          const std::array<Field, B> &b) {
    std::array<Field, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}
constexpr bool is_flat_quote(const Field &f) {
    return f.record == Record::kQuote && f.column > 0;
}
constexpr auto kFlatQuoteFields = fields::select<fields::count(is_flat_quote)>(is_flat_quote);
inline constexpr auto kTickArrow = concat(kTickFields, kFlatQuoteFields);
inline constexpr auto kBarArrow = kBarFields;

constexpr std::size_t kMaxColumns = kTickArrow.size() > kBarArrow.size() ? kTickArrow.size()
                                                                         : kBarArrow.size();

// Which columns of its list a call makes.
struct Plan {
    List list = List::kTicks;
    std::array<bool, kMaxColumns> on{};
    bool text = false;    // a string column: the sizing walk reads the records
    bool levels = false;  // "quotes": likewise
};

Plan plan_of(List list, std::string_view fields) {
    Plan plan;
    plan.list = list;
    const Selection sel = parse_fields(fields, list == List::kTicks ? kTickNames : kBarNames);
    const Field *defs = list == List::kTicks ? kTickArrow.data() : kBarArrow.data();
    const std::size_t n = list == List::kTicks ? kTickArrow.size() : kBarArrow.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Field &f = defs[i];
        // An empty text selects every key of the record; quote columns only when named.
        plan.on[i] = sel[f.key] && (f.record != Record::kQuote || !fields.empty());
        plan.text |= plan.on[i] && f.kind == Kind::kString;
        plan.levels |= plan.on[i] && f.kind == Kind::kRepeatedQuote;
    }
    return plan;
}

// ---- the batch ---------------------------------------------------------------------------

// One array of the batch, and its type: a tree that mirrors the schema.
struct Node {
    std::string format, name;
    std::int64_t length = 0, null_count = 0;
    std::vector<const void *> buffers;
    std::vector<Node> children;
};

struct Free {
    void operator()(void *p) const { std::free(p); }
};

struct Batch {
    struct Block {
        void *p;
        std::size_t bytes;
    };
    Node root;
    std::vector<Block> blocks;

    Batch() = default;
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    ~Batch() {
        for (const Block &b : blocks) buffer_free(b.p, b.bytes);
    }

    // Memory for a buffer (never null for an empty one), not zeroed: a reused block holds an
    // earlier batch's bytes, so every byte a consumer may read is written. Null when out of
    // memory.
    void *alloc(std::int64_t bytes) {
        const std::size_t size = static_cast<std::size_t>(bytes < 64 ? 64 : bytes);
        blocks.reserve(blocks.size() + 1);  // the push below cannot throw once p is had
        void *p = buffer_alloc(size);
        if (p) blocks.push_back({p, size});
        return p;
    }
    // A validity bitmap of n rows, every bit clear.
    std::uint8_t *bitmap(std::int64_t n) {
        auto *p = static_cast<std::uint8_t *>(alloc((n + 7) / 8));
        if (p) std::memset(p, 0, static_cast<std::size_t>((n + 7) / 8));
        return p;
    }
    // The offsets of n lists or texts, the first 0.
    std::int32_t *offsets(std::int64_t n) {
        auto *p = static_cast<std::int32_t *>(alloc((n + 1) * 4));
        if (p) p[0] = 0;
        return p;
    }
};

Node leaf(std::string_view name, const char *format, std::size_t n_buffers) {
    Node n;
    n.format = format;
    n.name = std::string(name);
    n.buffers.assign(n_buffers, nullptr);
    return n;
}

// The array of one field: its type follows the field's kind.
Node node_of(const Field &f) {
    const std::string_view name = kKeyNames[f.key];
    switch (f.kind) {
        case Kind::kString:
            return leaf(name, "u", 3);
        case Kind::kFloatRounded:
        case Kind::kDouble:
            return leaf(name, "g", 2);
        case Kind::kInt32:
        case Kind::kInt64:
            return leaf(name, "l", 2);
        case Kind::kTimestampMicros:
        case Kind::kTimestampSeconds:
            return leaf(name, kTimeFormat, 2);
        case Kind::kRepeatedQuote: {
            Node item = leaf("item", "+s", 1);
            for (const Field &q : kQuoteFields) item.children.push_back(node_of(q));
            Node list = leaf(name, "+l", 2);
            list.children.push_back(std::move(item));
            return list;
        }
        case Kind::kOrderQueue: {
            Node s = leaf(name, "+s", 1);
            for (const Field &q : kQueueFields) s.children.push_back(node_of(q));
            return s;
        }
        case Kind::kRepeatedInt32: {
            Node list = leaf(name, "+l", 2);
            list.children.push_back(leaf("item", "l", 2));
            return list;
        }
    }
    return leaf(name, "n", 0);
}

template <std::size_t N>
Node layout_of(const std::array<Field, N> &defs, const Plan &plan) {
    Node root = leaf("", "+s", 1);
    for (std::size_t i = 0; i < N; ++i) {
        if (plan.on[i]) root.children.push_back(node_of(defs[i]));
    }
    return root;
}

Node layout_of(const Plan &plan) {
    return plan.list == List::kTicks ? layout_of(kTickArrow, plan) : layout_of(kBarArrow, plan);
}

// ---- the walk ----------------------------------------------------------------------------

struct Slice {
    Ptr p = nullptr;
    std::uint32_t n = 0;
};
struct QueueValues {
    std::int32_t total_orders = 0;
    std::int64_t volumes = 0;  // over every occurrence: they merge
    int side = 0;              // 0 bid, 1 ask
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
#define TC_ARROW_QUOTE_GET(Name, name, ...) TC_ARROW_GET_ONE(TickValues, Name, quotes.first.name)
#define TC_ARROW_BAR_GET(Name, name, ...) TC_ARROW_GET_ONE(BarValues, Name, name)
TICKCODEC_TICK_FIELDS(TC_ARROW_TICK_GET, TC_ARROW_TICK_GET)
TICKCODEC_QUOTE_FIELDS(TC_ARROW_QUOTE_GET, TC_ARROW_QUOTE_GET)
TICKCODEC_BAR_FIELDS(TC_ARROW_BAR_GET, TC_ARROW_BAR_GET)
#undef TC_ARROW_TICK_GET
#undef TC_ARROW_QUOTE_GET
#undef TC_ARROW_BAR_GET
#undef TC_ARROW_GET_ONE

void set_bit(std::uint8_t *bits, std::int64_t i) {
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

// The quote levels' buffers (bid side 0, ask side 1) and the walk's state.
struct Walker {
    bool levels = false;  // "quotes" is a column
    double *price[2] = {};
    std::int64_t *volume[2] = {};
    std::uint8_t *queue_valid[2] = {};
    std::int64_t *queue_total[2] = {};
    std::int32_t *queue_offsets[2] = {};
    std::int64_t *queue_volumes[2] = {};
    std::int64_t level_cap = 0, volume_cap[2] = {};
    // Counts in the sizing walk; positions, held to them, in the filling one.
    std::int64_t level_count = 0, volume_count[2] = {}, queue_nulls[2] = {};
    std::string time_error;  // the first timestamp a datetime could not show
};

template <Kind K, typename Out>
TC_INLINE inline Ptr read_full(Ptr p, Ptr end, int depth, Out *out, Ptr safe,
                               [[maybe_unused]] Walker &w);

// One order queue: its count, and its volumes (packed or not) into its side's column.
TC_INLINE inline Ptr queue_field(Ptr p, Ptr end, int depth, QueueValues *q, Ptr safe, Walker &w) {
    constexpr std::uint32_t orders = fields::number_of(Record::kQueue, kTotalOrders);
    constexpr std::uint32_t volumes = fields::number_of(Record::kQueue, kQueueVolumes);
    const int s = q->side;
    const auto push = [&](std::int32_t v) {
        if (w.levels && w.volume_count[s] < w.volume_cap[s]) {
            w.queue_volumes[s][w.volume_count[s]] = v;
        }
        ++w.volume_count[s];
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

// One quote level: its values into the level columns, its queues only when both hold
// volumes (as the dict path writes them); a level's volumes are taken back otherwise.
// Without a "quotes" column only the first level's values count, read straight into the
// record's values (still zero then): no level of scratch values to clear.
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
    v->ask_q.side = 1;
    const std::int64_t start[2] = {w.volume_count[0], w.volume_count[1]};
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        switch (tag) {
            TICKCODEC_QUOTE_FIELDS(TC_ARROW_CASE, TC_ARROW_CASE)
            default:
                return wire::kUnknown;
        }
    };
    const Ptr r = wire::walk_child(p, end, depth, on_field);
    if (!r) return nullptr;
    const bool queues = v->bid_q.volumes > 0 && v->ask_q.volumes > 0;
    if (!queues) {
        w.volume_count[0] = start[0];
        w.volume_count[1] = start[1];
    }
    if (levels->count++ == 0) levels->first = *v;
    if (!w.levels) return r;
    const std::int64_t k = w.level_count++;
    if (k >= w.level_cap || w.volume_count[0] > w.volume_cap[0] ||
        w.volume_count[1] > w.volume_cap[1]) {
        return nullptr;  // more than the sizing walk found
    }
    const float prices[2] = {v->bid_p, v->ask_p};
    const std::int64_t volumes[2] = {v->bid_v, v->ask_v};
    const QueueValues *sides[2] = {&v->bid_q, &v->ask_q};
    for (int s = 0; s < 2; ++s) {
        w.price[s][k] = widen_float(prices[s]);
        w.volume[s][k] = volumes[s];
        w.queue_offsets[s][k + 1] = static_cast<std::int32_t>(w.volume_count[s]);
        if (queues) {
            w.queue_total[s][k] = sides[s]->total_orders;
            set_bit(w.queue_valid[s], k);
        } else {
            w.queue_total[s][k] = 0;
            ++w.queue_nulls[s];
        }
    }
    return r;
}

template <Kind K, typename Out>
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
        return queue_field(p, end, depth, out, safe, w);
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
#undef TC_ARROW_FIRST_CASE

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
        static_assert(K == Kind::kTimestampMicros || K == Kind::kTimestampSeconds, "a column kind");
        std::int64_t wall = 0;
        if (!v.present) {
            static_cast<std::int64_t *>(c.values)[i] = 0;
            ++c.nulls;  // the dict path shows 1970 for an absent timestamp
        } else if (!wall_seconds(v.seconds, v.nanos, &wall)) {
            if (w.time_error.empty()) w.time_error = timestamp_error(v.seconds, v.nanos);
            ++c.nulls;
        } else {
            static_cast<std::int64_t *>(c.values)[i] =
                v.seconds * 1000000 + micro_of(v.nanos, K == Kind::kTimestampMicros);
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

// One quote level: a level, and its queues' volumes when both have some.
TC_INLINE inline Ptr size_level(Ptr p, Ptr end, int depth, Walker *z) {
    constexpr std::uint32_t bid =
        wire::tag_of(fields::number_of(Record::kQuote, kBidQ), wire::kBytes);
    constexpr std::uint32_t ask =
        wire::tag_of(fields::number_of(Record::kQuote, kAskQ), wire::kBytes);
    std::int64_t volumes[2] = {0, 0};
    const auto on_field = [&](std::uint32_t tag, Ptr a, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        if (tag != bid && tag != ask) return skip_scalar(tag, a, e);
        return size_queue(a, e, d, &volumes[tag == bid ? 0 : 1]);
    };
    const Ptr r = wire::walk_child(p, end, depth, on_field);
    if (!r) return nullptr;
    ++z->level_count;
    if (volumes[0] > 0 && volumes[1] > 0) {
        z->volume_count[0] += volumes[0];
        z->volume_count[1] += volumes[1];
    }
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

struct Failure {
    enum { kNone, kValue, kMemory } kind = kNone;
    std::string text;
};

class Decoder {
  public:
    Decoder(const Plan &plan, Ptr begin, Ptr end) : plan_(plan), begin_(begin), end_(end) {}

    // The batch, or null with *fail set. Needs no interpreter lock and throws nothing.
    std::shared_ptr<Batch> run(Failure *fail) {
        try {
            return plan_.list == List::kTicks ? run<kTickArrow, TickValues>(fail)
                                              : run<kBarArrow, BarValues>(fail);
        } catch (const std::bad_alloc &) {
            fail->kind = Failure::kMemory;
            return nullptr;
        }
    }

  private:
    const char *what() const {
        return plan_.list == List::kTicks ? "payload is not a valid serialized tick list"
                                          : "payload is not a valid serialized bar list";
    }

    template <const auto &Defs, typename Values>
    std::shared_ptr<Batch> run(Failure *fail) {
        constexpr auto seq = std::make_index_sequence<Defs.size()>();
        std::array<ColOut, Defs.size()> cols{};
        // Sizing: the record count, and where a column's size depends on the records (text
        // bytes, levels, queue volumes) a light walk of every record.
        Walker sizing;
        const bool deep = plan_.text || plan_.levels;
        const std::int64_t n =
            wire::walk_list(begin_, end_, [&](std::int64_t, Ptr p, Ptr e, int depth) {
                return !deep || size_record<Defs>(p, e, depth, plan_, cols.data(), &sizing);
            });
        if (n < 0) return failed(fail, Failure::kValue, what());
        constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
        if (sizing.level_count > kMax32) return failed(fail, Failure::kValue, "too many levels");
        for (int s = 0; s < 2; ++s) {
            if (sizing.volume_count[s] > kMax32)
                return failed(fail, Failure::kValue, "too many queue volumes");
        }

        auto batch = std::make_shared<Batch>();
        batch->root = layout_of(plan_);
        batch->root.length = n;
        Walker w;
        w.levels = plan_.levels;
        std::size_t child = 0;
        for (std::size_t i = 0; i < Defs.size(); ++i) {
            if (!plan_.on[i]) continue;
            cols[i].cap = cols[i].used;
            cols[i].used = 0;
            if (!allocate(*batch, batch->root.children[child++], Defs[i].kind, n, sizing, &cols[i],
                          &w)) {
                return failed(fail, Failure::kMemory, "");
            }
        }

        const std::int64_t walked =
            wire::walk_list(begin_, end_, [&](std::int64_t i, Ptr p, Ptr e, int depth) {
                Values v;
                return i < n && walk_record(p, e, depth, &v, end_, w) &&
                       put_all<Defs>(plan_, cols.data(), i, v, w, seq);
            });
        bool same = walked == n && w.level_count == sizing.level_count;
        for (int s = 0; s < 2 && plan_.levels; ++s) {
            same &= w.volume_count[s] == sizing.volume_count[s];
        }
        for (std::size_t i = 0; i < Defs.size(); ++i) same &= cols[i].used == cols[i].cap;
        if (!same) return failed(fail, Failure::kValue, what());
        if (!w.time_error.empty()) return failed(fail, Failure::kValue, w.time_error);

        child = 0;
        for (std::size_t i = 0; i < Defs.size(); ++i) {
            if (plan_.on[i]) batch->root.children[child++].null_count = cols[i].nulls;
        }
        if (plan_.levels) {
            for (Node &c : batch->root.children) {
                if (c.format != "+l") continue;
                Node &item = c.children[0];
                int side = 0;
                for (Node &q : item.children) {
                    if (q.format == "+s") q.null_count = w.queue_nulls[side++];
                }
            }
        }
        return batch;
    }

    static std::shared_ptr<Batch> failed(Failure *fail, decltype(Failure::kind) kind,
                                         std::string text) {
        fail->kind = kind;
        fail->text = std::move(text);
        return nullptr;
    }

    // Buffers for one top-level column of n rows (and, for "quotes", its levels).
    static bool allocate(Batch &b, Node &node, Kind kind, std::int64_t n, const Walker &sizing,
                         ColOut *c, Walker *w) {
        node.length = n;
        switch (kind) {
            case Kind::kString:
                c->offsets = b.offsets(n);
                c->values = b.alloc(c->cap);
                node.buffers = {nullptr, c->offsets, c->values};
                return c->offsets && c->values;
            case Kind::kTimestampMicros:
            case Kind::kTimestampSeconds:
                c->valid = b.bitmap(n);
                c->values = b.alloc(n * 8);
                node.buffers = {c->valid, c->values};
                return c->valid && c->values;
            case Kind::kRepeatedQuote:
                c->valid = b.bitmap(n);
                c->offsets = b.offsets(n);
                node.buffers = {c->valid, c->offsets};
                return c->valid && c->offsets && allocate_levels(b, node.children[0], sizing, w);
            default:  // numbers
                c->values = b.alloc(n * 8);
                node.buffers = {nullptr, c->values};
                return c->values != nullptr;
        }
    }

    // The struct array of every level, with its queue structs and their volume lists.
    static bool allocate_levels(Batch &b, Node &item, const Walker &sizing, Walker *w) {
        const std::int64_t levels = sizing.level_count;
        item.length = levels;
        w->level_cap = levels;
        bool ok = true;
        std::size_t at = 0;
        for (const Field &f : kQuoteFields) {
            Node &node = item.children[at++];
            node.length = levels;
            const int s = f.key == kBidP || f.key == kBidV || f.key == kBidQ ? 0 : 1;
            if (f.kind != Kind::kOrderQueue) {
                void *data = b.alloc(levels * 8);
                ok &= data != nullptr;
                node.buffers = {nullptr, data};
                if (f.kind == Kind::kFloatRounded) {
                    w->price[s] = static_cast<double *>(data);
                } else {
                    w->volume[s] = static_cast<std::int64_t *>(data);
                }
                continue;
            }
            const std::int64_t volumes = sizing.volume_count[s];
            w->volume_cap[s] = volumes;
            w->queue_valid[s] = b.bitmap(levels);
            w->queue_total[s] = static_cast<std::int64_t *>(b.alloc(levels * 8));
            w->queue_offsets[s] = b.offsets(levels);
            w->queue_volumes[s] = static_cast<std::int64_t *>(b.alloc(volumes * 8));
            ok &= w->queue_valid[s] && w->queue_total[s] && w->queue_offsets[s] &&
                  w->queue_volumes[s];
            node.buffers = {w->queue_valid[s]};
            for (Node &q : node.children) {
                q.length = levels;
                if (q.format == "+l") {
                    q.buffers = {nullptr, w->queue_offsets[s]};
                    q.children[0].length = volumes;
                    q.children[0].buffers = {nullptr, w->queue_volumes[s]};
                } else {
                    q.buffers = {nullptr, w->queue_total[s]};
                }
            }
        }
        return ok;
    }

    const Plan &plan_;
    Ptr begin_, end_;
};

// ---- export ------------------------------------------------------------------------------

using BatchRef = std::shared_ptr<const Batch>;

// What an exported ArrowArray or ArrowSchema owns: the batch (whose nodes hold the buffer
// pointers and the texts it hands out) and its exported children.
template <typename T>
struct Private {
    BatchRef batch;
    std::vector<T> children;
    std::vector<T *> child_ptrs;
};

// A consumer may move a child out and release it on its own: a released child has no
// release callback left.
template <typename T>
void release(T *x) {
    auto *priv = static_cast<Private<T> *>(x->private_data);
    for (T &c : priv->children) {
        if (c.release) c.release(&c);
    }
    delete priv;
    x->release = nullptr;
}

// The private part of `node`'s export, its children exported by `child(node, c)`; sets the
// fields both structs share.
template <typename T, typename ExportChild>
void export_node(const Node &node, const BatchRef &batch, T *out, ExportChild child) {
    auto priv = std::make_unique<Private<T>>();
    priv->batch = batch;
    priv->children.resize(node.children.size());
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        child(node.children[i], &priv->children[i]);
        priv->child_ptrs.push_back(&priv->children[i]);
    }
    out->n_children = static_cast<std::int64_t>(node.children.size());
    out->children = priv->child_ptrs.data();
    out->dictionary = nullptr;
    out->release = release<T>;
    out->private_data = priv.release();
}

void export_array(const Node &node, const BatchRef &batch, ArrowArray *out) {
    export_node(node, batch, out,
                [&](const Node &c, ArrowArray *to) { export_array(c, batch, to); });
    out->length = node.length;
    out->null_count = node.null_count;
    out->offset = 0;
    out->n_buffers = static_cast<std::int64_t>(node.buffers.size());
    // The consumer reads the pointer array only; the batch keeps it alive.
    out->buffers = const_cast<const void **>(node.buffers.data());
}

void export_schema(const Node &node, const BatchRef &batch, bool top, ArrowSchema *out) {
    export_node(node, batch, out,
                [&](const Node &c, ArrowSchema *to) { export_schema(c, batch, false, to); });
    out->format = node.format.c_str();
    out->name = node.name.c_str();
    out->metadata = nullptr;
    out->flags = top ? 0 : ARROW_FLAG_NULLABLE;
}

// Where a requested schema differs from ours, empty when it does not.
std::string schema_difference(const ArrowSchema *s, const Node &node, bool top,
                              const std::string &path) {
    const std::string at = path.empty() ? "the batch" : "'" + path + "'";
    if (!s->format || node.format != s->format) {
        return at + " has type '" + node.format + "', requested '" + (s->format ? s->format : "") +
               "'";
    }
    if (!top && (!s->name || node.name != s->name)) {
        return at + " is named '" + node.name + "', requested '" + (s->name ? s->name : "") + "'";
    }
    if (!top && !(s->flags & ARROW_FLAG_NULLABLE)) return at + " is nullable, requested not";
    if (s->dictionary) return at + " is not dictionary-encoded, requested so";
    if (s->n_children != static_cast<std::int64_t>(node.children.size())) {
        return at + " has " + std::to_string(node.children.size()) + " children, requested " +
               std::to_string(s->n_children);
    }
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const Node &c = node.children[i];
        const std::string d = schema_difference(s->children[i], c, false,
                                                path.empty() ? c.name : path + "." + c.name);
        if (!d.empty()) return d;
    }
    return "";
}

// ---- Python ------------------------------------------------------------------------------

constexpr const char *kSchemaCapsule = "arrow_schema";
constexpr const char *kArrayCapsule = "arrow_array";
constexpr const char *kStreamCapsule = "arrow_array_stream";

// A capsule's destructor releases what no consumer took, then frees the struct.
template <typename T>
void free_capsule(PyObject *capsule, const char *name) {
    auto *p = static_cast<T *>(PyCapsule_GetPointer(capsule, name));
    if (!p) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (p->release) p->release(p);
    delete p;
}
void free_schema_capsule(PyObject *c) {
    free_capsule<ArrowSchema>(c, kSchemaCapsule);
}
void free_array_capsule(PyObject *c) {
    free_capsule<ArrowArray>(c, kArrayCapsule);
}
void free_stream_capsule(PyObject *c) {
    free_capsule<ArrowArrayStream>(c, kStreamCapsule);
}

// Wraps an exported struct into a capsule, or releases it when the capsule cannot be made.
template <typename T>
py::object capsule_of(std::unique_ptr<T> p, const char *name, PyCapsule_Destructor destroy) {
    PyObject *cap = PyCapsule_New(p.get(), name, destroy);
    if (!cap) {
        if (p->release) p->release(p.get());
        throw py::error_already_set();
    }
    p.release();
    return steal(cap);
}

py::object schema_capsule(const BatchRef &batch) {
    auto s = std::make_unique<ArrowSchema>();
    export_schema(batch->root, batch, true, s.get());
    return capsule_of(std::move(s), kSchemaCapsule, free_schema_capsule);
}

// A requested schema must be ours: a consumer that asks for another gets an error naming
// the first difference.
void check_requested(const py::object &requested, const Batch &batch) {
    if (requested.is_none()) return;
    auto *s = static_cast<ArrowSchema *>(PyCapsule_GetPointer(requested.ptr(), kSchemaCapsule));
    if (!s) throw py::error_already_set();
    const std::string d = schema_difference(s, batch.root, true, "");
    if (!d.empty()) throw py::value_error("requested schema differs from the batch's: " + d);
}

// The text of the pending Python exception ("Type: message"), which is cleared.
std::string take_error_text() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "error";
    if (type) text = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    if (value) {
        PyObject *s = PyObject_Str(value);
        if (s) {
            const char *u = PyUnicode_AsUTF8(s);
            if (u) text += std::string(": ") + u;
            Py_DECREF(s);
        }
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

// A payload's bytes, readable without the interpreter lock: a bytes object's (immutable, and
// its reference is held) or str's UTF-8 as they are, anything else with the buffer protocol
// copied first, since its contents may change while the walk runs. Released under the lock.
class Payload {
  public:
    Payload() = default;
    Payload(const Payload &) = delete;
    Payload &operator=(const Payload &) = delete;
    ~Payload() { release(); }

    // False with a Python error set.
    bool load(PyObject *o) {
        if (o == Py_None) return true;
        if (PyUnicode_Check(o)) {
            data_ = PyUnicode_AsUTF8AndSize(o, &size_);
            if (!data_) return false;
            Py_INCREF(o);
            owner_ = o;
            return true;
        }
        if (!PyObject_CheckBuffer(o)) {
            PyErr_Format(PyExc_TypeError, "payload must be bytes-like, str or None, not %.100s",
                         Py_TYPE(o)->tp_name);
            return false;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) < 0) return false;
        if (PyBytes_Check(o)) {
            view_ = view;
            has_view_ = true;
            data_ = static_cast<const char *>(view.buf);
            size_ = view.len;
            return true;
        }
        copy_.reset(static_cast<char *>(std::malloc(view.len ? view.len : 1)));
        if (!copy_) {
            PyBuffer_Release(&view);
            PyErr_NoMemory();
            return false;
        }
        if (view.len) std::memcpy(copy_.get(), view.buf, view.len);
        data_ = copy_.get();
        size_ = view.len;
        PyBuffer_Release(&view);
        return true;
    }
    void release() {
        if (has_view_) PyBuffer_Release(&view_);
        has_view_ = false;
        Py_CLEAR(owner_);
        copy_.reset();
    }
    Text text() const { return Text{data_, size_}; }

  private:
    Py_buffer view_{};
    bool has_view_ = false;
    PyObject *owner_ = nullptr;
    std::unique_ptr<char, Free> copy_;
    const char *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// Decodes without the interpreter lock (the caller holds it, and has it back after).
std::shared_ptr<Batch> decode_unlocked(const Plan &plan, std::string_view bytes, Failure *fail) {
    const auto *p = reinterpret_cast<Ptr>(bytes.data());
    PyThreadState *saved = PyEval_SaveThread();
    std::shared_ptr<Batch> batch = Decoder(plan, p, p + bytes.size()).run(fail);
    PyEval_RestoreThread(saved);
    return batch;
}

[[noreturn]] void raise_failure(const Failure &f) {
    if (f.kind == Failure::kMemory) throw std::bad_alloc();
    throw py::value_error(f.text);
}

// The single-batch stream of a decoded batch.
struct OneBatch {
    BatchRef batch;
    bool done = false;
};

int one_get_schema(ArrowArrayStream *s, ArrowSchema *out) {
    auto *st = static_cast<OneBatch *>(s->private_data);
    try {
        export_schema(st->batch->root, st->batch, true, out);
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

int one_get_next(ArrowArrayStream *s, ArrowArray *out) {
    auto *st = static_cast<OneBatch *>(s->private_data);
    std::memset(out, 0, sizeof *out);
    if (st->done) return 0;  // the end: an array with no release callback
    try {
        export_array(st->batch->root, st->batch, out);
        st->done = true;
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

const char *no_error(ArrowArrayStream *) {
    return nullptr;
}

void one_release(ArrowArrayStream *s) {
    delete static_cast<OneBatch *>(s->private_data);
    s->release = nullptr;
}

// The result of ticks_to_arrow / bars_to_arrow.
class ArrowBatch {
  public:
    explicit ArrowBatch(BatchRef batch) : batch_(std::move(batch)) {}

    py::object schema() const { return schema_capsule(batch_); }

    py::tuple array(const py::object &requested) const {
        check_requested(requested, *batch_);
        auto a = std::make_unique<ArrowArray>();
        export_array(batch_->root, batch_, a.get());
        py::object array = capsule_of(std::move(a), kArrayCapsule, free_array_capsule);
        return py::make_tuple(schema_capsule(batch_), array);
    }

    py::object stream(const py::object &requested) const {
        check_requested(requested, *batch_);
        auto s = std::make_unique<ArrowArrayStream>();
        s->get_schema = one_get_schema;
        s->get_next = one_get_next;
        s->get_last_error = no_error;
        s->release = one_release;
        s->private_data = new OneBatch{batch_};
        return capsule_of(std::move(s), kStreamCapsule, free_stream_capsule);
    }

    std::int64_t rows() const { return batch_->root.length; }

    py::list column_names() const {
        py::list out;
        for (const Node &c : batch_->root.children) out.append(py::str(c.name));
        return out;
    }

  private:
    BatchRef batch_;
};

// The lazy stream of ticks_stream / bars_stream: one batch per payload of the iterator,
// decoded when the consumer asks for it, on whichever thread asks.
struct Lazy {
    PyObject *iterator = nullptr;  // owned; cleared at the end of the stream
    Plan plan;
    BatchRef schema;  // an empty batch: the columns and their types
    std::int64_t index = 0;
    std::string error;
};

int lazy_get_schema(ArrowArrayStream *s, ArrowSchema *out) {
    auto *st = static_cast<Lazy *>(s->private_data);
    try {
        export_schema(st->schema->root, st->schema, true, out);
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

// Decodes the next payload into *out (under the lock taken here; the walk runs without it).
int lazy_next_locked(Lazy *st, ArrowArray *out) {
    PyObject *item = PyIter_Next(st->iterator);
    if (!item) {
        if (!PyErr_Occurred()) return 0;  // the end
        st->error = "payload " + std::to_string(st->index) + ": " + take_error_text();
        return EIO;
    }
    int rc = 0;
    {
        Payload payload;
        if (!payload.load(item)) {
            st->error = "payload " + std::to_string(st->index) + ": " + take_error_text();
            rc = EINVAL;
        } else {
            Failure fail;
            const Text t = payload.text();
            auto batch = decode_unlocked(
                st->plan, std::string_view(t.data ? t.data : "", static_cast<std::size_t>(t.size)),
                &fail);
            if (!batch) {
                st->error = "payload " + std::to_string(st->index) + ": " +
                            (fail.kind == Failure::kMemory ? "out of memory" : fail.text);
                rc = fail.kind == Failure::kMemory ? ENOMEM : EINVAL;
            } else {
                export_array(batch->root, batch, out);
            }
        }
    }
    Py_DECREF(item);
    ++st->index;
    return rc;
}

int lazy_get_next(ArrowArrayStream *s, ArrowArray *out) {
    auto *st = static_cast<Lazy *>(s->private_data);
    std::memset(out, 0, sizeof *out);
    if (!st->error.empty()) return EINVAL;
    if (!st->iterator) return 0;
    const PyGILState_STATE gil = PyGILState_Ensure();
    int rc;
    try {
        rc = lazy_next_locked(st, out);
    } catch (const std::bad_alloc &) {
        st->error = "payload " + std::to_string(st->index) + ": out of memory";
        rc = ENOMEM;
    }
    // At the end, or at an error, the stream ends: the iterator goes.
    if (rc || !out->release) Py_CLEAR(st->iterator);
    PyGILState_Release(gil);
    return rc;
}

const char *lazy_last_error(ArrowArrayStream *s) {
    auto *st = static_cast<Lazy *>(s->private_data);
    return st->error.empty() ? nullptr : st->error.c_str();
}

void lazy_release(ArrowArrayStream *s) {
    auto *st = static_cast<Lazy *>(s->private_data);
    if (st->iterator && Py_IsInitialized()) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        Py_CLEAR(st->iterator);
        PyGILState_Release(gil);
    }
    delete st;
    s->release = nullptr;
}

BatchRef empty_batch(const Plan &plan) {
    auto b = std::make_shared<Batch>();
    b->root = layout_of(plan);
    return b;
}

// The result of ticks_stream / bars_stream: exported once, since it consumes its payloads.
class ArrowStream {
  public:
    ArrowStream(py::object iterator, const Plan &plan)
        : iterator_(std::move(iterator)), plan_(plan), schema_(empty_batch(plan)) {}

    py::object schema() const { return schema_capsule(schema_); }

    py::object stream(const py::object &requested) {
        check_requested(requested, *schema_);
        if (!iterator_) {
            throw std::runtime_error("the stream was exported already; its payloads are read once");
        }
        auto s = std::make_unique<ArrowArrayStream>();
        auto st = std::make_unique<Lazy>();
        st->plan = plan_;
        st->schema = schema_;
        s->get_schema = lazy_get_schema;
        s->get_next = lazy_get_next;
        s->get_last_error = lazy_last_error;
        s->release = lazy_release;
        st->iterator = iterator_.release().ptr();
        s->private_data = st.release();
        return capsule_of(std::move(s), kStreamCapsule, free_stream_capsule);
    }

  private:
    py::object iterator_;
    Plan plan_;
    BatchRef schema_;
};

ArrowBatch list_to_arrow(List list, const py::object &payload, int length, Text fields) {
    Payload bytes;
    if (!bytes.load(payload.ptr())) throw py::error_already_set();
    const std::string_view range = payload_range(bytes.text(), length);
    const Plan plan = plan_of(list, fields.zstr());
    Failure fail;
    auto batch = decode_unlocked(plan, range, &fail);
    bytes.release();
    if (!batch) raise_failure(fail);
    return ArrowBatch(std::move(batch));
}

ArrowBatch ticks_to_arrow(const py::object &payload, int length, Text fields) {
    return list_to_arrow(List::kTicks, payload, length, fields);
}
ArrowBatch bars_to_arrow(const py::object &payload, int length, Text fields) {
    return list_to_arrow(List::kBars, payload, length, fields);
}
ArrowStream ticks_stream(const py::iterable &payloads, Text fields) {
    return ArrowStream(steal(PyObject_GetIter(payloads.ptr())),
                       plan_of(List::kTicks, fields.zstr()));
}
ArrowStream bars_stream(const py::iterable &payloads, Text fields) {
    return ArrowStream(steal(PyObject_GetIter(payloads.ptr())),
                       plan_of(List::kBars, fields.zstr()));
}

constexpr const char *kTicksDoc = R"(Decodes a serialized tick list into one Arrow record batch.

payload is bytes, str or any bytes-like object (one that may change is copied first).
Returns an ArrowBatch, which pyarrow, polars, DuckDB and pandas take through the Arrow
PyCapsule interface. Its columns are the keys to_ticks writes for the same fields text, in
the same order, then any of bid_p, bid_v, ask_p, ask_v the text names (the first level's
values, 0 for a tick without levels). Prices float64 rounded as to_ticks rounds them,
counts and volumes int64, created_at timestamp[us, tz=Asia/Shanghai] (null where the tick
has none), quotes list<struct<bid_p, bid_v, ask_p, ask_v, bid_q, ask_q>> (null for a tick
without levels; bid_q and ask_q null where to_ticks writes none).
The walk runs without the interpreter lock. Raises ValueError for a payload to_ticks would
reject and for a timestamp it could not show.)";

constexpr const char *kBarsDoc = R"(Decodes a serialized bar list into one Arrow record batch.

As ticks_to_arrow, with the keys to_bars writes: bob and eob are timestamp[us,
tz=Asia/Shanghai] whole seconds, null where the bar has none.)";

constexpr const char *kTicksStreamDoc = R"(One Arrow stream of the tick lists of an iterable.

payloads is an iterable of bytes-like serialized tick lists; each becomes one record batch
of the columns ticks_to_arrow makes for the same fields text, decoded when the consumer
asks for it. An error in payload k ends the stream with an error naming "payload k". The
result can be exported once.)";

constexpr const char *kBarsStreamDoc = R"(One Arrow stream of the bar lists of an iterable.

As ticks_stream, for serialized bar lists.)";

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
                            "interface); exported once.")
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
