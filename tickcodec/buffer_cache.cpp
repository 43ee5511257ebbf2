// Blocks of a page or more are mapped from the system in size classes (eight per doubling,
// so a block is at most an eighth larger than asked) and cached by class; smaller ones come
// from the C heap, which reuses small blocks by itself. The module starts no thread: blocks
// idle past their time go back at the cache's next use or at the next garbage collection
// (buffer_cache_trim_idle, which the module hooks there). A free that would take the cache
// over its byte bound gives back the oldest blocks first. Blocks are unmapped outside the
// lock, so one thread's unmap does not hold up another's reuse.
#include "buffer_cache.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TC_ASAN 1
#endif
#endif
#ifdef TC_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tickcodec {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPage = 4096;
// Below a page: the C heap.
constexpr std::size_t kSmall = kPage;
constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{1} << 30;
constexpr double kDefaultIdleSeconds = 1.0;

// The bytes of `bytes`' class: whole pages, then eight classes per doubling; 0 for a size
// no mapping can have.
std::size_t class_bytes(std::size_t bytes) {
    if (bytes > (~std::size_t{0} >> 2)) return 0;
    std::size_t pages = (bytes + kPage - 1) / kPage;
    if (pages >= 16) {
        int k = 0;
        while ((pages >> (k + 1)) != 0) ++k;  // pages in [2^k, 2^(k+1))
        const std::size_t step = std::size_t{1} << (k - 3);
        pages = (pages + step - 1) / step * step;
    }
    return pages * kPage;
}

// Under AddressSanitizer a cached block, and a block's tail past what was asked, are
// poisoned: a use after release or past the end is reported as with the C heap.
void poison(void *p, std::size_t n) {
#ifdef TC_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}
void unpoison(void *p, std::size_t n) {
#ifdef TC_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

void *map_block(std::size_t cap) {
    void *p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

struct Block {
    void *p;
    std::size_t cap;
};

void unmap_all(const std::vector<Block> &blocks) {
    for (const Block &b : blocks) {
        unpoison(b.p, b.cap);
        munmap(b.p, b.cap);
    }
}

struct Cached {
    void *p;
    Clock::time_point since;
};

class Cache {
  public:
    Cache() {
        // The lock is held across a fork so that no other thread leaves the cache half-changed
        // in the child, which keeps the cached blocks.
        pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                       [] { instance().mu_.unlock(); });
    }

    // Never destroyed: a release callback may run after the interpreter is gone.
    static Cache &instance() {
        static Cache *c = new Cache();
        return *c;
    }

    void *take(std::size_t cap) {
        std::vector<Block> out;
        void *p = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu_);
            evict_idle(Clock::now(), &out);
            auto it = free_.find(cap);
            if (it != free_.end() && !it->second.empty()) {
                p = it->second.back().p;  // the latest: its pages are likeliest warm
                it->second.pop_back();
                bytes_ -= cap;
                --blocks_;
                ++reused_;
            } else {
                ++fresh_;
            }
        }
        unmap_all(out);
        if (p) return p;
        p = map_block(cap);
        if (!p && empty()) p = map_block(cap);
        return p;
    }

    void give(void *p, std::size_t cap) {
        std::vector<Block> out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (cap > max_bytes_) {
                out.push_back({p, cap});
            } else {
                const Clock::time_point now = Clock::now();
                evict_idle(now, &out);
                evict_oldest(max_bytes_ - cap, &out);
                free_[cap].push_back({p, now});
                bytes_ += cap;
                ++blocks_;
            }
        }
        unmap_all(out);
    }

    // Gives back the blocks idle past their time; skipped when another thread holds the
    // cache (it evicts them itself) or nothing is cached.
    void trim_idle() {
        if (blocks_.load(std::memory_order_relaxed) == 0) return;
        std::vector<Block> out;
        {
            std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
            if (!lock.owns_lock()) return;
            evict_idle(Clock::now(), &out);
        }
        unmap_all(out);
    }

    BufferCacheStats stats() {
        std::lock_guard<std::mutex> lock(mu_);
        BufferCacheStats s;
        s.cached_bytes = bytes_;
        s.cached_blocks = blocks_;
        s.max_bytes = max_bytes_;
        s.idle_seconds = idle_.count();
        s.reused = reused_;
        s.fresh = fresh_;
        return s;
    }

    void limits(std::int64_t max_bytes, double idle_seconds) {
        std::vector<Block> out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (max_bytes >= 0) max_bytes_ = static_cast<std::uint64_t>(max_bytes);
            if (idle_seconds >= 0) idle_ = std::chrono::duration<double>(idle_seconds);
            evict_oldest(max_bytes_, &out);
            evict_idle(Clock::now(), &out);
        }
        unmap_all(out);
    }

    std::uint64_t empty() {
        std::vector<Block> out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            evict_oldest(0, &out);
        }
        unmap_all(out);
        std::uint64_t n = 0;
        for (const Block &b : out) n += b.cap;
        return n;
    }

  private:
    // Moves cached blocks into *out, oldest first, until the cache holds at most `keep`.
    void evict_oldest(std::uint64_t keep, std::vector<Block> *out) {
        while (bytes_ > keep) {
            auto oldest = free_.end();
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if (it->second.empty()) continue;
                if (oldest == free_.end() ||
                    it->second.front().since < oldest->second.front().since) {
                    oldest = it;
                }
            }
            std::vector<Cached> &v = oldest->second;
            out->push_back({v.front().p, oldest->first});
            v.erase(v.begin());
            bytes_ -= oldest->first;
            --blocks_;
        }
    }

    // Moves blocks idle since before now - idle_ into *out; returns when the next of the
    // rest falls due (Clock's max when none is left).
    Clock::time_point evict_idle(Clock::time_point now, std::vector<Block> *out) {
        const auto idle = std::chrono::duration_cast<Clock::duration>(idle_);
        Clock::time_point next = Clock::time_point::max();
        for (auto &entry : free_) {
            std::vector<Cached> &v = entry.second;
            // Within a class the blocks are in the order they were cached.
            auto keep = std::find_if(v.begin(), v.end(),
                                     [&](const Cached &c) { return now - c.since < idle; });
            for (auto it = v.begin(); it != keep; ++it) {
                out->push_back({it->p, entry.first});
                bytes_ -= entry.first;
                --blocks_;
            }
            v.erase(v.begin(), keep);
            if (!v.empty()) next = std::min(next, v.front().since + idle);
        }
        return next;
    }

    std::mutex mu_;
    std::unordered_map<std::size_t, std::vector<Cached>> free_;  // by class
    std::uint64_t bytes_ = 0, reused_ = 0, fresh_ = 0;
    std::atomic<std::uint64_t> blocks_{0};  // also read without the lock, by trim_idle
    std::uint64_t max_bytes_ = kDefaultMaxBytes;
    std::chrono::duration<double> idle_{kDefaultIdleSeconds};
};

}  // namespace

void *buffer_alloc(std::size_t bytes) {
    if (bytes < kSmall) return std::malloc(bytes ? bytes : 1);
    const std::size_t cap = class_bytes(bytes);
    if (cap == 0) return nullptr;
    void *p = Cache::instance().take(cap);
    if (p) {
        unpoison(p, bytes);
        poison(static_cast<char *>(p) + bytes, cap - bytes);
    }
    return p;
}

std::size_t buffer_room(std::size_t bytes) {
    return bytes < kSmall ? bytes : class_bytes(bytes);
}

void buffer_free(void *p, std::size_t bytes) {
    if (!p) return;
    if (bytes < kSmall) {
        std::free(p);
        return;
    }
    const std::size_t cap = class_bytes(bytes);
    poison(p, cap);
    Cache::instance().give(p, cap);
}

BufferCacheStats buffer_cache_stats() {
    return Cache::instance().stats();
}

void buffer_cache_limits(std::int64_t max_bytes, double idle_seconds) {
    Cache::instance().limits(max_bytes, idle_seconds);
}

std::uint64_t buffer_cache_empty() {
    return Cache::instance().empty();
}

void buffer_cache_trim_idle() {
    Cache::instance().trim_idle();
}

}  // namespace tickcodec
