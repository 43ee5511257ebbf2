// Keeps the cyclic garbage collector out of big decodes.
#pragma once

#include <Python.h>

namespace tickcodec {

// Each decoded record leaves several containers that the collector tracks, so a big list
// decode set off a young collection every few hundred records, each walking the records made
// so far: 71 % of a 100,000-tick call on 3.9. While one of these lives the collector is
// switched off if it was on, and switched on again when it goes (on every path out, errors
// included). Nothing else changes: thresholds and gc.callbacks stay as they are, allocations
// still count, so a collection that fell due runs at the next allocation after the call, and
// an explicit gc.collect() meanwhile runs as usual. A nested pause (a call made from Python
// code that a decode runs) finds the collector off and leaves it to the outer one.
class CollectorPause {
  public:
    // Pauses only for `records` at or above kFrom: below, no young collection falls due
    // (700 allocations) and the switch would cost more than it saves (on 3.9 it calls the gc
    // module's functions).
    explicit CollectorPause(int records);
    ~CollectorPause();
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

    static constexpr int kFrom = 64;

  private:
    bool paused_ = false;  // whether this pause switched the collector off
};

}  // namespace tickcodec
