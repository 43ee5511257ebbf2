// The plan and the layout of an Arrow batch, both read from the field table.
#include "arrow_plan.h"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "keys.h"

namespace tickcodec::arrow {

// Every name is checked before any plan is built, so a name that selects no column throws and no
// partial plan is returned. Each column of the list's table is then switched on when parse_fields
// selects its key.
Plan plan_of(List list, std::string_view fields) {
    const KeyList names = list == List::kTicks ? kTickNames : kBarNames;
    const std::string_view unknown = unselecting_name(fields, names);
    if (!unknown.empty()) {
        throw pybind11::value_error("fields names '" + std::string(unknown) +
                                    "', which selects no column");
    }
    Plan plan;
    plan.list = list;
    const Selection sel = parse_fields(fields, names);
    // defs and n come from the same list test as names, so on[i] lines up with column i of the
    // table that layout_of later walks. on holds kMaxColumns entries, which is never fewer than n.
    const Field *defs = list == List::kTicks ? kTickArrow.data() : kBarArrow.data();
    const std::size_t n = list == List::kTicks ? kTickArrow.size() : kBarArrow.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Field &f = defs[i];
        // An empty text selects every key of the record; quote columns only when named.
        plan.on[i] = sel[f.key] && (f.record != Record::kQuote || !fields.empty());
        // The |= keeps levels true once any selected column is a repeated quote.
        plan.levels |= plan.on[i] && f.kind == Kind::kRepeatedQuote;
    }
    return plan;
}

namespace {

// The node gets n_buffers null buffer slots, so it describes a type but holds no data.
Node leaf(std::string_view name, const char *format, std::size_t n_buffers) {
    Node n;
    n.format = format;
    n.name = std::string(name);
    n.buffers.assign(n_buffers, nullptr);
    return n;
}

// The array of one field: its type follows the field's kind.
Node node_of(const Field &f) {
    const std::string_view name = kKeyNames[f.key];
    switch (f.kind) {
        case Kind::kString:
            // These are C data interface formats. Utf8 has validity, offsets and data buffers.
            // Float kinds widen to float64 ("g") and integer kinds to int64 ("l"), each with
            // validity and values buffers.
            return leaf(name, "u", 3);
        case Kind::kFloatRounded:
        case Kind::kDouble:
            return leaf(name, "g", 2);
        case Kind::kInt32:
        case Kind::kInt64:
            return leaf(name, "l", 2);
        case Kind::kTimestampMicros:
        case Kind::kTimestampSeconds:
            return leaf(name, kTimeFormat, 2);
        // A repeated quote is a list of structs whose fields follow kQuoteFields, built by
        // recursion.
        case Kind::kRepeatedQuote: {
            Node item = leaf("item", "+s", 1);
            for (const Field &q : kQuoteFields) item.children.push_back(node_of(q));
            Node list = leaf(name, "+l", 2);
            list.children.push_back(std::move(item));
            return list;
        }
        case Kind::kOrderQueue: {
            Node s = leaf(name, "+s", 1);
            for (const Field &q : kQueueFields) s.children.push_back(node_of(q));
            return s;
        }
        case Kind::kRepeatedInt32: {
            Node list = leaf(name, "+l", 2);
            list.children.push_back(leaf("item", "l", 2));
            return list;
        }
    }
    // Any kind not matched above becomes a null-typed column ("n") with no buffers.
    return leaf(name, "n", 0);
}

template <std::size_t N>
Node layout_of(const std::array<Field, N> &defs, const Plan &plan) {
    // The root gets flags 0, so it does not carry the nullable flag.
    Node root = leaf("", "+s", 1);
    root.flags = 0;
    for (std::size_t i = 0; i < N; ++i) {
        // Unselected columns are skipped, so a child's index differs from i once any earlier
        // column is off.
        if (plan.on[i]) root.children.push_back(node_of(defs[i]));
    }
    return root;
}

}  // namespace

Node layout_of(const Plan &plan) {
    return plan.list == List::kTicks ? layout_of(kTickArrow, plan) : layout_of(kBarArrow, plan);
}

}  // namespace tickcodec::arrow
