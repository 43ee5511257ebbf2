// The memory of Arrow batches' buffers, kept after a batch is released for the next one:
// fresh pages cost a page fault each (about 2,000 for a 10,000-tick batch), and threads'
// faults and unmaps serialise in the kernel.
//
// A block freed here is kept (by its size class) while the cache holds at most its byte
// bound, and for at most its idle time; beyond either it goes back to the system, the idle
// ones at the cache's next use or at buffer_cache_trim_idle. Safe from any thread; never
// calls into Python.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tickcodec {

// A buffer of at least `bytes` bytes, or null when out of memory. Its contents are not
// zeroed: a reused block holds an earlier batch's bytes, so a caller that relies on zeros
// (validity bitmaps, a first offset) writes them.
void *buffer_alloc(std::size_t bytes);

// The bytes a block of buffer_alloc(bytes) holds (at least `bytes`; 0 for a size no block
// can have): asking for all of them costs nothing more, and a caller sizing a growing
// buffer can use them.
std::size_t buffer_room(std::size_t bytes);

// Gives back a buffer of buffer_alloc(bytes), with the same `bytes`. Null is ignored.
void buffer_free(void *p, std::size_t bytes);

struct BufferCacheStats {
    std::uint64_t cached_bytes = 0, cached_blocks = 0;
    std::uint64_t max_bytes = 0;          // the byte bound
    double idle_seconds = 0;              // how long a cached block may wait for reuse
    std::uint64_t reused = 0, fresh = 0;  // blocks handed out from the cache, from the system
};

BufferCacheStats buffer_cache_stats();

// Sets the bounds (a negative value keeps the current one) and gives back what exceeds them.
void buffer_cache_limits(std::int64_t max_bytes, double idle_seconds);

// Gives every cached block back to the system; returns their bytes.
std::uint64_t buffer_cache_empty();

// Gives back the blocks idle past their time; never waits for the lock (the module calls it
// after each garbage collection, so an idle process's cache drains without a thread of ours).
void buffer_cache_trim_idle();

}  // namespace tickcodec
