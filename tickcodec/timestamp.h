// The rules for showing a timestamp at +08:00, shared by the dict and the array decoders.
#pragma once

#include <cstdint>
#include <string>

namespace tickcodec {

// The wall clock's offset from UTC, in seconds.
inline constexpr std::int64_t kZoneShift = 8 * 3600;

// 0001-01-01 00:00:00 and 9999-12-31 23:59:59 as wall-clock seconds since 1970: the range
// of a datetime.
inline constexpr std::int64_t kMinWall = -62135596800;
inline constexpr std::int64_t kMaxWall = 253402300799;

// Wall-clock seconds since 1970 of the timestamp at +08:00 (in *wall), when a datetime can
// show it: years 1 to 9999, and nanos 0 to 999,999,999 (also where the microseconds are
// dropped). False otherwise.
inline bool wall_seconds(std::int64_t seconds, std::int32_t nanos, std::int64_t *wall) {
    return !__builtin_add_overflow(seconds, kZoneShift, wall) && *wall >= kMinWall &&
           *wall <= kMaxWall && nanos >= 0 && nanos <= 999'999'999;
}

// The ValueError text for a timestamp wall_seconds refuses.
inline std::string timestamp_error(std::int64_t seconds, std::int32_t nanos) {
    std::int64_t wall = 0;
    if (__builtin_add_overflow(seconds, kZoneShift, &wall) || wall < kMinWall || wall > kMaxWall) {
        return "timestamp of " + std::to_string(seconds) +
               " seconds is outside the years 1 to 9999 at +08:00";
    }
    return "timestamp nanos " + std::to_string(nanos) + " is outside 0 to 999999999";
}

// The microsecond a datetime shows: nanos / 1000 truncated, or 0 for whole seconds.
inline int micro_of(std::int32_t nanos, bool keep_micro) {
    return keep_micro ? static_cast<int>(nanos / 1000) : 0;
}

}  // namespace tickcodec
