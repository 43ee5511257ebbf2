// Serialized tick and bar lists into the buffers of an Arrow batch of a plan's layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "arrow_cdata.h"
#include "arrow_plan.h"

namespace tickcodec::arrow {

struct Failure {
    enum { kNone, kValue, kMemory } kind = kNone;
    std::string text;
};

// The batch of `bytes` (a whole list message), or null with *fail set. Needs no interpreter
// lock and throws nothing.
NodeRef decode_batch(const Plan &plan, std::string_view bytes, Failure *fail);

}  // namespace tickcodec::arrow
