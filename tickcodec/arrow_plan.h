// What an Arrow call makes, from the field table: the columns of a list in their order, which
// of them a fields text selects, and the layout (types and names) of the batch they form.
// The decoder fills that layout; the stream and the batch export it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "arrow_cdata.h"
#include "fields.h"

namespace tickcodec::arrow {

// Timestamps: microseconds since 1970 (UTC) in the zone the dict path names.
inline constexpr const char *kTimeFormat = "tsu:Asia/Shanghai";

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
inline constexpr auto kFlatQuoteFields =
    fields::select<fields::count(is_flat_quote)>(is_flat_quote);

// A list's columns in their order: every field of the record, in its dict's key order, then
// for ticks the first-level quote columns, which a fields text must name.
inline constexpr auto kTickArrow = concat(kTickFields, kFlatQuoteFields);
inline constexpr auto kBarArrow = kBarFields;
inline constexpr std::size_t kMaxColumns = kTickArrow.size() > kBarArrow.size() ? kTickArrow.size()
                                                                                : kBarArrow.size();

// Which columns of its list a call makes.
struct Plan {
    List list = List::kTicks;
    std::array<bool, kMaxColumns> on{};
    bool levels = false;  // "quotes" is a column
};

// The plan of a fields text. Throws ValueError for a name in the text that selects nothing.
Plan plan_of(List list, std::string_view fields);

// The batch's layout: its columns' types and names, no buffers, length 0.
Node layout_of(const Plan &plan);

}  // namespace tickcodec::arrow
