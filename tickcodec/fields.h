// The record fields: the one table of what a record dict holds, where each value is on the
// wire, and which columns it feeds; the key enum and the key lists derive from it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tickcodec {

// How a field is stored: its type in data.proto (the wire type) and the conversion that
// makes its value in a dict.
enum class Kind {
    kString,            // string: str
    kFloatRounded,      // float (32-bit): float rounded to 7 significant digits (widen_float)
    kDouble,            // double: float as is
    kInt32,             // int32: int
    kInt64,             // int64: int
    kTimestampMicros,   // google.protobuf.Timestamp: datetime at +08:00 with microseconds
    kTimestampSeconds,  // google.protobuf.Timestamp: datetime at +08:00, whole seconds
    kRepeatedQuote,     // repeated Quote: list of quote-level dicts
    kOrderQueue,        // Quote.OrderQueue: order-queue dict
    kRepeatedInt32,     // repeated int32: list of int
};

// One row per field of a message, in the order its dict receives the keys:
//   KEY(Name, name, number, kind, column)   a key first named here
//   SAME(Name, name, number, kind, column)  a key an earlier message names too
// Name is the key in CamelCase (Key kName); name is the key and the field's name; number
// the field number; column the place among the list's columns, 0 for none. A fields text
// can select every field of a tick or bar and every column.
// clang-format off
#define TICKCODEC_TICK_FIELDS(KEY, SAME)                       \
    KEY(Symbol,       symbol,        1,  String,           0)  \
    KEY(Open,         open,          2,  FloatRounded,     0)  \
    KEY(High,         high,          3,  FloatRounded,     0)  \
    KEY(Low,          low,           4,  FloatRounded,     0)  \
    KEY(Price,        price,         5,  FloatRounded,     1)  \
    KEY(Quotes,       quotes,        6,  RepeatedQuote,    0)  \
    KEY(CumVolume,    cum_volume,    7,  Int64,            2)  \
    KEY(CumAmount,    cum_amount,    8,  Double,           3)  \
    KEY(Iopv,         iopv,          15, Double,           12) \
    KEY(LastAmount,   last_amount,   10, Double,           7)  \
    KEY(LastVolume,   last_volume,   11, Int32,            6)  \
    KEY(CumPosition,  cum_position,  9,  Int64,            4)  \
    KEY(TradeType,    trade_type,    12, Int32,            5)  \
    KEY(Flag,         flag,          14, Int32,            0)  \
    KEY(CreatedAt,    created_at,    13, TimestampMicros,  13)

// A quote level; its columns are tick columns, taken from a tick's first level.
#define TICKCODEC_QUOTE_FIELDS(KEY, SAME)                      \
    KEY(BidP,         bid_p,         1,  FloatRounded,     8)  \
    KEY(BidV,         bid_v,         2,  Int64,            9)  \
    KEY(AskP,         ask_p,         3,  FloatRounded,     10) \
    KEY(AskV,         ask_v,         4,  Int64,            11) \
    KEY(BidQ,         bid_q,         5,  OrderQueue,       0)  \
    KEY(AskQ,         ask_q,         6,  OrderQueue,       0)

#define TICKCODEC_QUEUE_FIELDS(KEY, SAME)                      \
    KEY(TotalOrders,  total_orders,  1,  Int32,            0)  \
    KEY(QueueVolumes, queue_volumes, 2,  RepeatedInt32,    0)

#define TICKCODEC_BAR_FIELDS(KEY, SAME)                        \
    SAME(Symbol,      symbol,        1,  String,           0)  \
    KEY(Frequency,    frequency,     2,  String,           0)  \
    SAME(Open,        open,          3,  FloatRounded,     1)  \
    SAME(High,        high,          4,  FloatRounded,     3)  \
    SAME(Low,         low,           5,  FloatRounded,     4)  \
    KEY(Close,        close,         6,  FloatRounded,     2)  \
    KEY(Volume,       volume,        7,  Int64,            6)  \
    KEY(Amount,       amount,        8,  Double,           5)  \
    KEY(PreClose,     pre_close,     10, FloatRounded,     0)  \
    KEY(Position,     position,      9,  Int64,            7)  \
    KEY(Bob,          bob,           11, TimestampSeconds, 8)  \
    KEY(Eob,          eob,           12, TimestampSeconds, 9)
// clang-format on

// Fields of those messages that no record dict holds, on purpose: one row each,
//   OUT(Message, Name, name, number)   Message the generated class (Tick, Quote,
//                                      Quote_OrderQueue, Bar), with the reason beside it.
// A schema field in neither list fails the suite's schema check.
#define TICKCODEC_LEFT_OUT_FIELDS(OUT)

#define TICKCODEC_ALL_FIELDS(KEY, SAME) \
    TICKCODEC_TICK_FIELDS(KEY, SAME)    \
    TICKCODEC_QUOTE_FIELDS(KEY, SAME)   \
    TICKCODEC_QUEUE_FIELDS(KEY, SAME)   \
    TICKCODEC_BAR_FIELDS(KEY, SAME)

#define TICKCODEC_IGNORE(...)

// Every key a record dict can carry.
// clang-format off
enum Key : int {
#define TICKCODEC_ENUM(Name, ...) k##Name,
    TICKCODEC_ALL_FIELDS(TICKCODEC_ENUM, TICKCODEC_IGNORE)
#undef TICKCODEC_ENUM
    kKeyCount
};
// clang-format on

inline constexpr std::string_view kKeyNames[kKeyCount] = {
#define TICKCODEC_NAME(Name, name, ...) #name,
    TICKCODEC_ALL_FIELDS(TICKCODEC_NAME, TICKCODEC_IGNORE)
#undef TICKCODEC_NAME
};

enum class Record { kTick, kQuote, kQueue, kBar };
// The lists the column functions read: ticks (with their levels) and bars.
enum class List { kTicks, kBars };

struct Field {
    Record record;
    Key key;
    int number;
    Kind kind;
    int column;
};

// clang-format off
#define TICKCODEC_ROW(record, Name, name, number, kind, column) \
    Field{Record::record, k##Name, number, Kind::k##kind, column},
#define TICKCODEC_TICK_ROW(...) TICKCODEC_ROW(kTick, __VA_ARGS__)
#define TICKCODEC_QUOTE_ROW(...) TICKCODEC_ROW(kQuote, __VA_ARGS__)
#define TICKCODEC_QUEUE_ROW(...) TICKCODEC_ROW(kQueue, __VA_ARGS__)
#define TICKCODEC_BAR_ROW(...) TICKCODEC_ROW(kBar, __VA_ARGS__)
inline constexpr Field kFields[] = {
    TICKCODEC_TICK_FIELDS(TICKCODEC_TICK_ROW, TICKCODEC_TICK_ROW)
    TICKCODEC_QUOTE_FIELDS(TICKCODEC_QUOTE_ROW, TICKCODEC_QUOTE_ROW)
    TICKCODEC_QUEUE_FIELDS(TICKCODEC_QUEUE_ROW, TICKCODEC_QUEUE_ROW)
    TICKCODEC_BAR_FIELDS(TICKCODEC_BAR_ROW, TICKCODEC_BAR_ROW)
};
// clang-format on
#undef TICKCODEC_TICK_ROW
#undef TICKCODEC_QUOTE_ROW
#undef TICKCODEC_QUEUE_ROW
#undef TICKCODEC_BAR_ROW
#undef TICKCODEC_ROW

// ---- derived lists -----------------------------------------------------------------------

namespace fields {

constexpr List list_of(Record r) {
    return r == Record::kBar ? List::kBars : List::kTicks;
}
constexpr Record root_of(List l) {
    return l == List::kBars ? Record::kBar : Record::kTick;
}
constexpr bool is_column_kind(Kind k) {
    return k == Kind::kFloatRounded || k == Kind::kDouble || k == Kind::kInt32 ||
           k == Kind::kInt64 || k == Kind::kTimestampMicros || k == Kind::kTimestampSeconds;
}

template <typename Pred>
constexpr std::size_t count(Pred pred) {
    std::size_t n = 0;
    for (const Field &f : kFields) n += pred(f) ? 1 : 0;
    return n;
}

// The fields pred accepts, in table order.
template <std::size_t N, typename Pred>
constexpr std::array<Field, N> select(Pred pred) {
    std::array<Field, N> out{};
    std::size_t n = 0;
    for (const Field &f : kFields) {
        if (pred(f)) out[n++] = f;
    }
    return out;
}

template <std::size_t N>
constexpr std::array<Key, N> keys_of(const std::array<Field, N> &fields) {
    std::array<Key, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = fields[i].key;
    return out;
}

template <Record R>
constexpr auto record_fields() {
    constexpr auto pred = [](const Field &f) { return f.record == R; };
    return select<count(pred)>(pred);
}

template <List L>
constexpr auto selectable_keys() {
    constexpr auto pred = [](const Field &f) {
        return f.record == root_of(L) || (list_of(f.record) == L && f.column > 0);
    };
    return keys_of(select<count(pred)>(pred));
}

// The columns of a list, in column order.
template <List L>
constexpr auto column_fields() {
    constexpr auto pred = [](const Field &f) { return list_of(f.record) == L && f.column > 0; };
    auto cols = select<count(pred)>(pred);
    for (std::size_t i = 1; i < cols.size(); ++i) {  // insertion sort by column
        for (std::size_t j = i; j > 0 && cols[j - 1].column > cols[j].column; --j) {
            const Field t = cols[j];
            cols[j] = cols[j - 1];
            cols[j - 1] = t;
        }
    }
    return cols;
}

template <List L>
constexpr bool columns_in_turn() {
    constexpr auto cols = column_fields<L>();
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i].column != static_cast<int>(i) + 1 || !is_column_kind(cols[i].kind)) {
            return false;
        }
    }
    return true;
}

// Within a record keys and field numbers are distinct; a key in two records has one kind.
constexpr bool rows_agree() {
    constexpr std::size_t n = std::size(kFields);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const Field &a = kFields[i];
            const Field &b = kFields[j];
            if (a.record == b.record && (a.key == b.key || a.number == b.number)) return false;
            if (a.key == b.key && a.kind != b.kind) return false;
        }
    }
    return true;
}

constexpr int number_of(Record r, Key k) {
    for (const Field &f : kFields) {
        if (f.record == r && f.key == k) return f.number;
    }
    return 0;
}

}  // namespace fields

// The fields of each record kind, in the key order of its dict.
inline constexpr auto kTickFields = fields::record_fields<Record::kTick>();
inline constexpr auto kQuoteFields = fields::record_fields<Record::kQuote>();
inline constexpr auto kQueueFields = fields::record_fields<Record::kQueue>();
inline constexpr auto kBarFields = fields::record_fields<Record::kBar>();
inline constexpr auto kTickFillOrder = fields::keys_of(kTickFields);
inline constexpr auto kQuoteFillOrder = fields::keys_of(kQuoteFields);
inline constexpr auto kQueueFillOrder = fields::keys_of(kQueueFields);
inline constexpr auto kBarFillOrder = fields::keys_of(kBarFields);

// The names a tick and a bar fields text can select.
inline constexpr auto kTickSelectable = fields::selectable_keys<List::kTicks>();
inline constexpr auto kBarSelectable = fields::selectable_keys<List::kBars>();

// The columns of ticks_to_column / ticks_to_arrays and of the bar pair, in their order.
inline constexpr auto kTickColumns = fields::column_fields<List::kTicks>();
inline constexpr auto kBarColumns = fields::column_fields<List::kBars>();

static_assert(fields::columns_in_turn<List::kTicks>() && fields::columns_in_turn<List::kBars>(),
              "a list's columns are numbered 1, 2, ... and hold numbers or times");
static_assert(fields::rows_agree(),
              "a key or field number twice in one record, or a key of two kinds");
#define TICKCODEC_SAME_NAME(Name, name, ...) \
    static_assert(kKeyNames[k##Name] == #name, "SAME(" #Name ", " #name "): another key's name");
TICKCODEC_ALL_FIELDS(TICKCODEC_IGNORE, TICKCODEC_SAME_NAME)
#undef TICKCODEC_SAME_NAME

}  // namespace tickcodec
