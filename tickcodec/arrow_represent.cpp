// Requested representations of text columns, made from the decoded utf8 column.
#include "arrow_represent.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tickcodec::arrow {
namespace {

// A null name never matches, not even an empty b.
bool same_text(const char *a, const std::string &b) {
    return a && b == a;
}

// Only three requested formats change a text column: "U", "vu", or "i" indices over a "u"
// dictionary. Anything else, including a missing format, keeps the decoded utf8.
Rep text_rep(const ArrowSchema &s) {
    if (!s.format) return Rep::kOwn;
    const std::string_view f = s.format;
    if (f == "U") return Rep::kLargeUtf8;
    if (f == "vu") return Rep::kStringView;
    if (f == "i" && s.dictionary && s.dictionary->format &&
        std::string_view(s.dictionary->format) == "u") {
        return Rep::kDictionary;
    }
    return Rep::kOwn;
}

std::string quoted(const char *name) {
    return name ? "'" + std::string(name) + "'" : "no name";
}

// A null buffer from new_buffer becomes std::bad_alloc instead of being written through.
BufferRef must(BufferRef b) {
    if (!b) throw std::bad_alloc();
    return b;
}

// The texts of a decoded utf8 column: its int32 offsets and bytes.
struct Texts {
    const std::int32_t *offsets;
    const char *data;
    // Row i spans offsets[i] to offsets[i+1]. For example, offsets {0,3,3} give a 3-byte row and
    // then an empty row.
    std::string_view at(std::int64_t i) const {
        return std::string_view(data + offsets[i],
                                static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    }
};

// An empty column leaves both pointers null, so at must not be called on it.
Texts texts_of(const Node &c) {
    return Texts{c.length ? static_cast<const std::int32_t *>(c.buffers[1]->data()) : nullptr,
                 c.length ? static_cast<const char *>(c.buffers[2]->data()) : nullptr};
}

Node large_utf8(const Node &c) {
    Node out = c;
    out.format = "U";
    if (!c.buffers[1]) return out;  // a layout
    // Offsets widen from int32 to int64, while the validity and data buffers are reused as they
    // are. o[0] is written without reading t.offsets, which is null for an empty column.
    BufferRef offsets = must(new_buffer((c.length + 1) * 8, Init::kUnset));
    auto *o = static_cast<std::int64_t *>(offsets->data());
    const Texts t = texts_of(c);
    o[0] = 0;
    for (std::int64_t i = 1; i <= c.length; ++i) o[i] = t.offsets[i];
    out.buffers = {c.buffers[0], offsets, c.buffers[2]};
    return out;
}

// utf8_view: a 16-byte view per row (the text inline up to 12 bytes, else its prefix, the
// data buffer's index 0 and its offset) over the decoded bytes, and the variadic buffers'
// sizes last.
Node string_view(const Node &c) {
    Node out = c;
    out.format = "vu";
    if (!c.buffers[1]) {
        out.buffers.assign(4, nullptr);
        return out;
    }
    // A single sizes entry is needed because every view points into the one data buffer, index 0.
    BufferRef views = must(new_buffer(c.length * 16, Init::kUnset));
    BufferRef sizes = must(new_buffer(8, Init::kUnset));
    auto *v = static_cast<std::uint8_t *>(views->data());
    const Texts t = texts_of(c);
    for (std::int64_t i = 0; i < c.length; ++i) {
        const std::string_view s = t.at(i);
        const auto n = static_cast<std::int32_t>(s.size());
        std::uint8_t *view = v + i * 16;
        std::memset(view, 0, 16);  // a short text's view is zero past its bytes
        std::memcpy(view, &n, 4);
        // A 3-byte text stores 3 in bytes 0-3 and its bytes in 4-6, with zeros after. A 20-byte
        // text stores 20, its first 4 bytes, buffer 0 and its offset into the data.
        if (n <= 12) {
            std::memcpy(view + 4, s.data(), s.size());
        } else {
            const std::int32_t buffer = 0, offset = t.offsets[i];
            std::memcpy(view + 4, s.data(), 4);
            std::memcpy(view + 8, &buffer, 4);
            std::memcpy(view + 12, &offset, 4);
        }
    }
    // The size is the last offset, the whole data length, or 0 when the column is empty.
    const std::int64_t bytes = c.length ? t.offsets[c.length] : 0;
    std::memcpy(sizes->data(), &bytes, 8);
    out.buffers = {c.buffers[0], views, c.buffers[2], sizes};
    return out;
}

// dictionary<int32, utf8>: each distinct text once, in order of first appearance.
Node dictionary(const Node &c) {
    Node out = c;
    out.format = "i";
    // Indices take a validity buffer and a values buffer. A layout gets an empty "u" dictionary
    // with null buffers.
    out.buffers.assign(2, nullptr);
    Node dict;
    dict.format = "u";
    dict.buffers.assign(3, nullptr);
    if (!c.buffers[1]) {
        out.dictionary = std::make_shared<const Node>(std::move(dict));
        return out;
    }
    BufferRef indices = must(new_buffer(c.length * 4, Init::kUnset));
    auto *idx = static_cast<std::int32_t *>(indices->data());
    const Texts t = texts_of(c);
    std::unordered_map<std::string_view, std::int32_t> seen;
    std::vector<std::int64_t> firsts;
    std::int64_t bytes = 0;
    for (std::int64_t i = 0; i < c.length; ++i) {
        const std::string_view s = t.at(i);
        // emplace inserts only new texts, and each gets the count of distinct texts so far. For
        // example, rows "a","b","a" give indices 0,1,0 and firsts {0,1}. The keys view c's data
        // buffer.
        const auto [at, fresh] = seen.emplace(s, static_cast<std::int32_t>(firsts.size()));
        if (fresh) {
            firsts.push_back(i);
            bytes += static_cast<std::int64_t>(s.size());
        }
        idx[i] = at->second;
    }
    // The second pass copies each distinct text once; bytes from the first pass sizes the data
    // buffer exactly.
    const auto n = static_cast<std::int64_t>(firsts.size());
    BufferRef offsets = must(new_buffer((n + 1) * 4, Init::kUnset));
    BufferRef data = must(new_buffer(bytes, Init::kUnset));
    auto *o = static_cast<std::int32_t *>(offsets->data());
    auto *d = static_cast<char *>(data->data());
    std::int32_t used = 0;
    o[0] = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        const std::string_view s = t.at(firsts[static_cast<std::size_t>(k)]);
        // An empty text copies nothing and only repeats the previous offset.
        if (!s.empty()) std::memcpy(d + used, s.data(), s.size());
        used += static_cast<std::int32_t>(s.size());
        o[k + 1] = used;
    }
    dict.length = n;
    // The dictionary has no validity buffer, and the indices keep c's validity.
    dict.buffers = {nullptr, offsets, data};
    out.buffers = {c.buffers[0], indices};
    out.dictionary = std::make_shared<const Node>(std::move(dict));
    return out;
}

}  // namespace

// A null request gives an empty Request, which represent treats as keeping every column. Otherwise
// the column count and each name must match the layout in order, or ValueError is thrown.
Request negotiate(const ArrowSchema *requested, const Node &layout) {
    Request request;
    if (!requested) return request;
    const auto n = static_cast<std::int64_t>(layout.children.size());
    if (requested->n_children != n || (n > 0 && !requested->children)) {
        throw pybind11::value_error("requested_schema has " +
                                    std::to_string(requested->n_children) +
                                    " columns, the batch has " + std::to_string(n));
    }
    request.assign(layout.children.size(), Rep::kOwn);
    for (std::size_t i = 0; i < layout.children.size(); ++i) {
        const ArrowSchema *r = requested->children[i];
        const Node &c = layout.children[i];
        if (!r || !same_text(r->name, c.name)) {
            throw pybind11::value_error("requested_schema's column " + std::to_string(i) + " is " +
                                        quoted(r ? r->name : nullptr) + ", the batch's is '" +
                                        c.name + "'");
        }
        // Only utf8 columns may change representation; others stay kOwn whatever format was
        // requested.
        if (c.format == "u") request[i] = text_rep(*r);
    }
    return request;
}

// When every entry is kOwn, the same batch is returned. Otherwise the chosen columns are rebuilt
// from batch's children into a new root, and batch itself is left unchanged.
NodeRef represent(const NodeRef &batch, const Request &request) {
    bool any = false;
    for (Rep r : request) any |= r != Rep::kOwn;
    if (!any) return batch;
    Node out = *batch;
    // The loop stops at the shorter of request and children, so an empty or short request leaves
    // the remaining columns as decoded.
    for (std::size_t i = 0; i < request.size() && i < out.children.size(); ++i) {
        const Node &c = batch->children[i];
        switch (request[i]) {
            case Rep::kOwn:
                break;
            case Rep::kLargeUtf8:
                out.children[i] = large_utf8(c);
                break;
            case Rep::kStringView:
                out.children[i] = string_view(c);
                break;
            case Rep::kDictionary:
                out.children[i] = dictionary(c);
                break;
        }
    }
    return std::make_shared<const Node>(std::move(out));
}

}  // namespace tickcodec::arrow
