// The Arrow C data interface, export side, knowing nothing of ticks: a tree of nodes (one
// array each, with its type), the buffers they point into, and exports of a node as an
// ArrowArray or an ArrowSchema whose release callbacks free what the export owns.
//
// Ownership: every buffer is owned on its own (shared by the nodes and exports that use
// it), so a consumer that keeps one column keeps that column's buffers only. A schema
// export copies its texts and holds no buffer. Exports need no interpreter lock: a
// consumer may release them on any thread, in any order, children moved out first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrow_abi.h"

namespace tickcodec::arrow {

// What a new buffer holds: zeros (validity bitmaps), or whatever its block held before, for
// a writer that writes every byte a consumer can read (values, offsets from the first).
// Zeroing costs a pass over the memory, so only bitmaps ask for it.
enum class Init { kZeroed, kUnset };

// The one pair every buffer of an export is allocated and freed through: memory of at least
// `bytes` (never null for an empty buffer, 64-byte aligned sizes); null when out of memory.
// buffer_free takes the size buffer_alloc was given.
void *buffer_alloc(std::size_t bytes, Init init);
void buffer_free(void *p, std::size_t bytes);

// One buffer, freed when the last node or export using it goes.
class Buffer {
  public:
    Buffer(void *data, std::size_t size) : data_(data), size_(size) {}
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { buffer_free(data_, size_); }
    void *data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    void *data_;
    std::size_t size_;
};
using BufferRef = std::shared_ptr<const Buffer>;

// A new buffer of `bytes`; null when out of memory.
BufferRef new_buffer(std::int64_t bytes, Init init);

// One array and its type: a tree that mirrors the schema. A null buffer is an absent one
// (a validity bitmap of a column without nulls).
struct Node {
    std::string format, name;
    std::int64_t flags = ARROW_FLAG_NULLABLE;
    std::int64_t length = 0, null_count = 0;
    std::vector<BufferRef> buffers;
    std::vector<Node> children;
    std::shared_ptr<const Node> dictionary;  // a dictionary-encoded array's values
};
using NodeRef = std::shared_ptr<const Node>;

// Fill *out from `node` (all of its members are set). Throw std::bad_alloc, with *out left
// untouched and nothing leaked.
void export_array(const Node &node, ArrowArray *out);
void export_schema(const Node &node, ArrowSchema *out);

}  // namespace tickcodec::arrow
