// The C data interface export: private data per exported struct and its release callback.
// Modelled on the usual producer layout (one private struct per exported node, holding the
// pointer arrays the struct exposes and what keeps them valid), so each node can be moved
// out and released on its own.
#include "arrow_cdata.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "buffer_cache.h"

namespace tickcodec::arrow {

// Through the process's buffer cache, whose blocks may hold an earlier batch's bytes.
void *buffer_alloc(std::size_t bytes, Init init) {
    const std::size_t size = bytes < 64 ? 64 : bytes;
    void *p = tickcodec::buffer_alloc(size);
    if (p && init == Init::kZeroed) std::memset(p, 0, size);
    return p;
}

void buffer_free(void *p, std::size_t bytes) {
    tickcodec::buffer_free(p, bytes < 64 ? 64 : bytes);
}

BufferRef new_buffer(std::int64_t bytes, Init init) {
    const std::size_t size = static_cast<std::size_t>(bytes < 0 ? 0 : bytes);
    void *p = buffer_alloc(size, init);
    if (!p) return nullptr;
    try {
        return std::make_shared<const Buffer>(p, size);
    } catch (const std::bad_alloc &) {
        buffer_free(p, size);
        return nullptr;
    }
}

namespace {

// What one exported struct owns, besides its children's own private data.
template <typename T>
struct Private {
    std::vector<T> children;
    std::vector<T *> child_ptrs;
    std::unique_ptr<T> dictionary;
    // Arrays: the buffers and the pointer array handed out.
    std::vector<BufferRef> buffers;
    std::vector<const void *> buffer_ptrs;
    // Schemas: the texts handed out.
    std::string format, name;
};

template <typename T>
void release_children(Private<T> *priv) {
    // A consumer may have moved a child out and released it on its own: a released child
    // has no release callback left.
    for (T &c : priv->children) {
        if (c.release) c.release(&c);
    }
    if (priv->dictionary && priv->dictionary->release) {
        priv->dictionary->release(priv->dictionary.get());
    }
}

template <typename T>
void release(T *x) {
    auto *priv = static_cast<Private<T> *>(x->private_data);
    release_children(priv);
    delete priv;
    x->release = nullptr;
    x->private_data = nullptr;
}

// The private part shared by both structs: the children (each exported by `one`) and the
// dictionary. On a throw, what was exported is released again.
template <typename T, typename One>
std::unique_ptr<Private<T>> export_tree(const Node &node, One one) {
    auto priv = std::make_unique<Private<T>>();
    priv->children.resize(node.children.size());
    priv->child_ptrs.reserve(node.children.size());
    try {
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            priv->children[i].release = nullptr;
            one(node.children[i], &priv->children[i]);
            priv->child_ptrs.push_back(&priv->children[i]);
        }
        if (node.dictionary) {
            priv->dictionary = std::make_unique<T>();
            priv->dictionary->release = nullptr;
            one(*node.dictionary, priv->dictionary.get());
        }
    } catch (...) {
        release_children(priv.get());
        throw;
    }
    return priv;
}

template <typename T>
void finish(std::unique_ptr<Private<T>> priv, T *out) {
    out->n_children = static_cast<std::int64_t>(priv->children.size());
    out->children = priv->child_ptrs.empty() ? nullptr : priv->child_ptrs.data();
    out->dictionary = priv->dictionary.get();
    out->release = release<T>;
    out->private_data = priv.release();
}

}  // namespace

void export_array(const Node &node, ArrowArray *out) {
    auto priv = export_tree<ArrowArray>(node, export_array);
    try {
        priv->buffers = node.buffers;
        priv->buffer_ptrs.reserve(node.buffers.size());
        for (const BufferRef &b : node.buffers)
            priv->buffer_ptrs.push_back(b ? b->data() : nullptr);
    } catch (...) {
        release_children(priv.get());
        throw;
    }
    out->length = node.length;
    out->null_count = node.null_count;
    out->offset = 0;
    out->n_buffers = static_cast<std::int64_t>(node.buffers.size());
    out->buffers = priv->buffer_ptrs.data();
    finish(std::move(priv), out);
}

void export_schema(const Node &node, ArrowSchema *out) {
    auto priv = export_tree<ArrowSchema>(node, export_schema);
    try {
        priv->format = node.format;
        priv->name = node.name;
    } catch (...) {
        release_children(priv.get());
        throw;
    }
    out->format = priv->format.c_str();
    out->name = priv->name.c_str();
    out->metadata = nullptr;
    out->flags = node.flags;
    finish(std::move(priv), out);
}

}  // namespace tickcodec::arrow
