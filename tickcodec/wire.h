// A direct walk of serialized tick and bar lists, without building messages.
//
// It accepts and rejects exactly the inputs that the protobuf runtime's parse of the whole
// list message accepts and rejects, so that a caller can trust its values only where the
// dict path would give values too:
// - a tag is a varint of at most 5 bytes, taken modulo 2^32; field number 0 is refused;
// - a varint value has at most 10 bytes, taken modulo 2^64 (int32 fields keep the low
//   32 bits); a length has at most 5 bytes, its 5th byte below 8, and must fit the
//   enclosing message;
// - a tag 0 or an end-group tag ends a group only when it is the group's own end tag;
//   anywhere else it fails the parse; wire types 6 and 7 fail;
// - a known field number with another wire type than its own is an unknown field;
//   packed and unpacked repeated int32 are both read; a packed run must be whole varints;
// - every message and group level takes one from a depth budget of 100 (the list itself
//   is not counted); below zero fails;
// - string fields must be well-formed UTF-8 (no overlong forms, surrogates or values past
//   U+10FFFF), each occurrence;
// - a singular message field that occurs twice merges; a scalar that occurs twice keeps
//   its last value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "fields.h"

// The walks are a few nested loops; inlining the per-field and per-record steps into them
// (here and in arrays.cpp, which includes this header) halves their cost. The one inlining
// macro of the module, left defined for its includers.
#define TC_INLINE __attribute__((always_inline))
// A lambda's attribute and trailing return type: GCC 10 takes the attribute only after the
// return type, where clang ignores it.
#if defined(__clang__)
#define TC_INLINE_RETURNS(type) TC_INLINE->type
#else
#define TC_INLINE_RETURNS(type) ->type TC_INLINE
#endif

namespace tickcodec {
namespace wire {

using Ptr = const std::uint8_t *;

constexpr int kDepthBudget = 100;
constexpr std::uint32_t kMaxSize = 0x7fffffff - 16;  // the runtime's largest length

enum WireType : std::uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kBytes = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5
};

constexpr std::uint32_t tag_of(std::uint32_t field, WireType type) {
    return field << 3 | type;
}

// Each reader returns the position after what it read, or null when the input is
// malformed or the read would pass `end`.

inline Ptr read_varint_slow(Ptr p, Ptr end, std::uint64_t *out) {
    const std::ptrdiff_t n = end - p < 10 ? end - p : 10;
    std::uint64_t v = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::uint64_t b = p[i];
        v |= (b & 0x7f) << (7 * i);  // bits past 64 drop out
        if (b < 0x80) {
            *out = v;
            return p + i + 1;
        }
    }
    return nullptr;  // past `end`, or more than 10 bytes
}

// `safe` (at or past `end`) bounds what may be read: with ten bytes there the varint is
// decoded without a check per byte, and then must still end by `end`.
TC_INLINE inline Ptr read_varint(Ptr p, Ptr end, std::uint64_t *out, Ptr safe) {
    if (p < end && *p < 0x80) {
        *out = *p;
        return p + 1;
    }
    if (safe - p < 10) return read_varint_slow(p, end, out);
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        const std::uint64_t b = p[i];
        v |= (b & 0x7f) << (7 * i);  // bits past 64 drop out
        if (b < 0x80) {
            if (p + i + 1 > end) return nullptr;
            *out = v;
            return p + i + 1;
        }
    }
    return nullptr;
}

TC_INLINE inline Ptr read_varint(Ptr p, Ptr end, std::uint64_t *out) {
    return read_varint(p, end, out, end);
}

TC_INLINE inline Ptr read_tag(Ptr p, Ptr end, std::uint32_t *out) {
    if (p < end && *p < 0x80) {
        *out = *p;
        return p + 1;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 5; ++i, ++p) {
        if (p == end) return nullptr;
        v |= static_cast<std::uint32_t>(*p & 0x7f) << (7 * i);  // bits past 32 drop out
        if (*p < 0x80) {
            *out = v;
            return p + 1;
        }
    }
    return nullptr;
}

// A length and the bytes it covers, which must lie before `end`.
TC_INLINE inline Ptr read_size(Ptr p, Ptr end, std::uint32_t *out) {
    if (p < end && *p < 0x80) {
        if (*p > end - p - 1) return nullptr;
        *out = *p;
        return p + 1;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 5; ++i, ++p) {
        if (p == end) return nullptr;
        if (i == 4 && *p >= 8) return nullptr;
        v |= static_cast<std::uint32_t>(*p & 0x7f) << (7 * i);
        if (*p < 0x80) {
            if (v > kMaxSize || v > static_cast<std::size_t>(end - p - 1)) return nullptr;
            *out = v;
            return p + 1;
        }
    }
    return nullptr;
}

template <typename T>
TC_INLINE inline Ptr read_fixed(Ptr p, Ptr end, T *out) {
    if (static_cast<std::size_t>(end - p) < sizeof(T)) return nullptr;
    std::memcpy(out, p, sizeof(T));
    return p + sizeof(T);
}

// Well-formed UTF-8 as the runtime checks string fields.
TC_INLINE inline bool valid_utf8(Ptr p, Ptr end) {
    while (p < end) {
        // Eight ASCII bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more;
        std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            if (c == 0xe0) lo = 0xa0;  // overlong
            if (c == 0xed) hi = 0x9f;  // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            if (c == 0xf0) lo = 0x90;  // overlong
            if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
        } else {
            return false;
        }
        if (end - p <= more) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
        }
        p += 1 + more;
    }
    return true;
}

Ptr skip_field(Ptr p, Ptr end, std::uint32_t tag, int depth);

// The rest of a group opened by `start`, up to and including its end tag.
inline Ptr skip_group(Ptr p, Ptr end, std::uint32_t start, int depth) {
    if (--depth < 0) return nullptr;
    for (;;) {
        std::uint32_t tag;
        p = read_tag(p, end, &tag);
        if (!p) return nullptr;
        if (tag == 0 || (tag & 7) == kEndGroup) return tag == start + 1 ? p : nullptr;
        p = skip_field(p, end, tag, depth);
        if (!p) return nullptr;
    }
}

// Skips the value of a field the reader does not take, after its tag.
inline Ptr skip_field(Ptr p, Ptr end, std::uint32_t tag, int depth) {
    if (tag >> 3 == 0) return nullptr;
    switch (tag & 7) {
        case kVarint: {
            std::uint64_t v;
            return read_varint(p, end, &v);
        }
        case kFixed64:
            return static_cast<std::size_t>(end - p) < 8 ? nullptr : p + 8;
        case kBytes: {
            std::uint32_t n;
            p = read_size(p, end, &n);
            return p ? p + n : nullptr;
        }
        case kStartGroup:
            return skip_group(p, end, tag, depth);
        case kFixed32:
            return static_cast<std::size_t>(end - p) < 4 ? nullptr : p + 4;
        default:  // end group outside a group, wire types 6 and 7
            return nullptr;
    }
}

// Walks one message in [p, end): on_field(tag, p, end, depth) reads a field it knows and
// returns the position after it (null on failure), or returns kUnknown to have the field
// skipped. `depth` is what remains for the message's children.
inline constexpr std::uint8_t kUnknownMark = 0;
inline constexpr Ptr kUnknown = &kUnknownMark;

template <typename OnField>
TC_INLINE inline bool walk_message(Ptr p, Ptr end, int depth, OnField &&on_field) {
    while (p < end) {
        std::uint32_t tag;
        p = read_tag(p, end, &tag);
        if (!p) return false;
        if (tag == 0 || (tag & 7) == kEndGroup) return false;  // only a group may end so
        Ptr next = on_field(tag, p, end, depth);
        if (next == kUnknown) next = skip_field(p, end, tag, depth);
        if (!next) return false;
        p = next;
    }
    return true;
}

// A length-delimited child message: walks it with on_field; null on failure.
template <typename OnField>
TC_INLINE inline Ptr walk_child(Ptr p, Ptr end, int depth, OnField &&on_field) {
    std::uint32_t n;
    p = read_size(p, end, &n);
    if (!p || depth - 1 < 0) return nullptr;
    return walk_message(p, p + n, depth - 1, on_field) ? p + n : nullptr;
}

// ---- the record messages ----------------------------------------------------------------
// The walk keeps, per field of the table, the value its kind reads.

struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    bool present = false;
};

// A field the walk checks but does not keep.
struct Unkept {};

struct FirstLevel;

// What the walk keeps of a field of kind K.
// clang-format off
template <Kind K>
using value_t =
    std::conditional_t<K == Kind::kFloatRounded, float,
    std::conditional_t<K == Kind::kDouble, double,
    std::conditional_t<K == Kind::kInt32, std::int32_t,
    std::conditional_t<K == Kind::kInt64, std::int64_t,
    std::conditional_t<K == Kind::kTimestampMicros || K == Kind::kTimestampSeconds, Timestamp,
    std::conditional_t<K == Kind::kRepeatedQuote, FirstLevel,
                       Unkept>>>>>>;  // strings and order queues
// clang-format on

// Unkept members take no room: the values of a record stay as compact as the walk needs
// (with room for them, bars_to_arrays took 15 % longer).
#define TICKCODEC_WIRE_MEMBER(Name, name, number, kind, column) \
    [[no_unique_address]] value_t<Kind::k##kind> name{};
struct QuoteValues {
    TICKCODEC_QUOTE_FIELDS(TICKCODEC_WIRE_MEMBER, TICKCODEC_WIRE_MEMBER)
};
// A tick's levels: the values of the first one (zeros when the tick has none).
struct FirstLevel {
    QuoteValues first;
    bool seen = false;
};
struct TickValues {
    TICKCODEC_TICK_FIELDS(TICKCODEC_WIRE_MEMBER, TICKCODEC_WIRE_MEMBER)
};
struct BarValues {
    TICKCODEC_BAR_FIELDS(TICKCODEC_WIRE_MEMBER, TICKCODEC_WIRE_MEMBER)
};
#undef TICKCODEC_WIRE_MEMBER

// The kept value of a key: kept(values, KeyTag<k>{}). The quote keys of a tick are its
// first level's.
template <Key K>
using KeyTag = std::integral_constant<Key, K>;
#define TICKCODEC_TICK_KEPT(Name, name, ...) TICKCODEC_KEPT_ONE(TickValues, Name, name)
#define TICKCODEC_QUOTE_KEPT(Name, name, ...) \
    TICKCODEC_KEPT_ONE(TickValues, Name, quotes.first.name)
#define TICKCODEC_BAR_KEPT(Name, name, ...) TICKCODEC_KEPT_ONE(BarValues, Name, name)
#define TICKCODEC_KEPT_ONE(Values, Name, path)                            \
    TC_INLINE inline const auto &kept(const Values &v, KeyTag<k##Name>) { \
        return v.path;                                                    \
    }
TICKCODEC_TICK_FIELDS(TICKCODEC_TICK_KEPT, TICKCODEC_TICK_KEPT)
TICKCODEC_QUOTE_FIELDS(TICKCODEC_QUOTE_KEPT, TICKCODEC_QUOTE_KEPT)
TICKCODEC_BAR_FIELDS(TICKCODEC_BAR_KEPT, TICKCODEC_BAR_KEPT)
#undef TICKCODEC_TICK_KEPT
#undef TICKCODEC_QUOTE_KEPT
#undef TICKCODEC_BAR_KEPT
#undef TICKCODEC_KEPT_ONE

constexpr WireType wire_type(Kind k) {
    switch (k) {
        case Kind::kFloatRounded:
            return kFixed32;
        case Kind::kDouble:
            return kFixed64;
        case Kind::kInt32:
        case Kind::kInt64:
            return kVarint;
        default:  // strings and messages
            return kBytes;
    }
}

TC_INLINE inline Ptr varint_field(Ptr p, Ptr end, std::int64_t *out, Ptr safe) {
    std::uint64_t v;
    p = read_varint(p, end, &v, safe);
    if (p) *out = static_cast<std::int64_t>(v);
    return p;
}

TC_INLINE inline Ptr varint_field(Ptr p, Ptr end, std::int32_t *out, Ptr safe) {
    std::uint64_t v;
    p = read_varint(p, end, &v, safe);
    if (p) *out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return p;
}

TC_INLINE inline Ptr string_field(Ptr p, Ptr end) {
    std::uint32_t n;
    p = read_size(p, end, &n);
    return p && valid_utf8(p, p + n) ? p + n : nullptr;
}

// google.protobuf.Timestamp: seconds = 1, nanos = 2.
TC_INLINE inline Ptr timestamp_field(Ptr p, Ptr end, int depth, Timestamp *ts, Ptr safe) {
    ts->present = true;
    const auto on_field = [ts, safe](std::uint32_t tag, Ptr q, Ptr e, int) TC_INLINE_RETURNS(Ptr) {
        switch (tag) {
            case tag_of(1, kVarint):
                return varint_field(q, e, &ts->seconds, safe);
            case tag_of(2, kVarint):
                return varint_field(q, e, &ts->nanos, safe);
            default:
                return kUnknown;
        }
    };
    return walk_child(p, end, depth, on_field);
}

// An order queue, which no column reads: its count, and its volumes packed or not.
TC_INLINE inline Ptr order_queue_field(Ptr p, Ptr end, int depth, Ptr safe) {
    constexpr std::uint32_t orders = fields::number_of(Record::kQueue, kTotalOrders);
    constexpr std::uint32_t volumes = fields::number_of(Record::kQueue, kQueueVolumes);
    static_assert(kQueueFields.size() == 2 && kQueueFields[0].kind == Kind::kInt32 &&
                      kQueueFields[1].kind == Kind::kRepeatedInt32,
                  "the walk of an order queue reads an int32 and a repeated int32");
    const auto on_field = [safe](std::uint32_t tag, Ptr q, Ptr e, int) TC_INLINE_RETURNS(Ptr) {
        std::int32_t v;
        switch (tag) {
            case tag_of(orders, kVarint):
            case tag_of(volumes, kVarint):
                return varint_field(q, e, &v, safe);
            case tag_of(volumes, kBytes): {  // packed: whole varints only
                std::uint32_t n;
                q = read_size(q, e, &n);
                if (!q) return nullptr;
                const Ptr stop = q + n;
                while (q < stop) {
                    q = varint_field(q, stop, &v, safe);
                    if (!q) return nullptr;
                }
                return q;
            }
            default:
                return kUnknown;
        }
    };
    return walk_child(p, end, depth, on_field);
}

// One quote level; `out` is null for the levels after the first.
Ptr quote_field(Ptr p, Ptr end, int depth, QuoteValues *out, Ptr safe);

// Reads one field of kind K into *out; the position after it, or null.
template <Kind K>
TC_INLINE inline Ptr read_field(Ptr p, Ptr end, int depth, value_t<K> *out, Ptr safe) {
    if constexpr (K == Kind::kString) {
        return string_field(p, end);
    } else if constexpr (K == Kind::kFloatRounded || K == Kind::kDouble) {
        return read_fixed(p, end, out);
    } else if constexpr (K == Kind::kInt32 || K == Kind::kInt64) {
        return varint_field(p, end, out, safe);
    } else if constexpr (K == Kind::kTimestampMicros || K == Kind::kTimestampSeconds) {
        return timestamp_field(p, end, depth, out, safe);
    } else if constexpr (K == Kind::kRepeatedQuote) {
        const Ptr r = quote_field(p, end, depth, out->seen ? nullptr : &out->first, safe);
        out->seen = true;
        return r;
    } else {
        static_assert(K == Kind::kOrderQueue, "a kind the walk reads");
        return order_queue_field(p, end, depth, safe);
    }
}

// The case of one field of the table in a walk's switch on the tag: v is the values, q, e
// and d the field's position, its message's end and the depth left.
#define TICKCODEC_WIRE_CASE(Name, name, number, kind, column) \
    case tag_of(number, wire_type(Kind::k##kind)):            \
        return read_field<Kind::k##kind>(q, e, d, &v->name, safe);

TC_INLINE inline Ptr quote_field(Ptr p, Ptr end, int depth, QuoteValues *out, Ptr safe) {
    QuoteValues scratch;
    QuoteValues *v = out ? out : &scratch;
    const auto on_field = [v, safe](std::uint32_t tag, Ptr q, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        switch (tag) {
            TICKCODEC_QUOTE_FIELDS(TICKCODEC_WIRE_CASE, TICKCODEC_WIRE_CASE)
            default:
                return kUnknown;
        }
    };
    return walk_child(p, end, depth, on_field);
}

// Fills `v` (which must start out default) from one serialized tick; false when malformed.
// `safe` is the end of the whole input, past which nothing is read.
inline bool walk_tick(Ptr p, Ptr end, int depth, TickValues *v, Ptr safe) {
    const auto on_field = [v, safe](std::uint32_t tag, Ptr q, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        switch (tag) {
            TICKCODEC_TICK_FIELDS(TICKCODEC_WIRE_CASE, TICKCODEC_WIRE_CASE)
            default:
                return kUnknown;
        }
    };
    return walk_message(p, end, depth, on_field);
}

inline bool walk_bar(Ptr p, Ptr end, int depth, BarValues *v, Ptr safe) {
    const auto on_field = [v, safe](std::uint32_t tag, Ptr q, Ptr e, int d) TC_INLINE_RETURNS(Ptr) {
        switch (tag) {
            TICKCODEC_BAR_FIELDS(TICKCODEC_WIRE_CASE, TICKCODEC_WIRE_CASE)
            default:
                return kUnknown;
        }
    };
    return walk_message(p, end, depth, on_field);
}

#undef TICKCODEC_WIRE_CASE

// Walks a list message (its elements are field 1): each(i, p, end, depth) gets the i-th
// element's bytes and returns false to fail the walk. Returns the element count, or -1
// when the list is malformed.
template <typename Each>
inline std::int64_t walk_list(Ptr p, Ptr end, Each &&each) {
    std::int64_t n = 0;
    const auto on_field = [&](std::uint32_t tag, Ptr q, Ptr e, int depth) TC_INLINE_RETURNS(Ptr) {
        if (tag != tag_of(1, kBytes)) return kUnknown;
        std::uint32_t size;
        q = read_size(q, e, &size);
        if (!q || depth - 1 < 0 || !each(n, q, q + size, depth - 1)) return nullptr;
        ++n;
        return q + size;
    };
    const bool ok = walk_message(p, end, kDepthBudget, on_field);
    return ok ? n : -1;
}

// Where a walk of a list stopped: the element it failed in (counting from 0) and the byte
// offset where that element's bytes start, or, when the list's own framing failed, the
// element after the last good one and that one's end.
struct Stop {
    std::int64_t record = 0;
    std::int64_t offset = 0;
};

// walk_list, keeping in *stop where it is.
template <typename Each>
TC_INLINE inline std::int64_t walk_list(Ptr begin, Ptr end, Stop *stop, Each &&each) {
    *stop = Stop{};
    return walk_list(begin, end, [&](std::int64_t i, Ptr p, Ptr e, int depth) {
        stop->record = i;
        stop->offset = p - begin;
        if (!each(i, p, e, depth)) return false;
        stop->record = i + 1;
        stop->offset = e - begin;
        return true;
    });
}

// The ValueError text for a list the walk refused: `what` ("tick list") and where it stopped.
inline std::string invalid_list(const char *what, const Stop &stop) {
    return std::string("payload is not a valid serialized ") + what + " (stopped at record " +
           std::to_string(stop.record) + ", counting from 0, at byte offset " +
           std::to_string(stop.offset) + ")";
}

}  // namespace wire
}  // namespace tickcodec
