#include "columns.h"

#include <Python.h>

#include <array>
#include <string>
#include <vector>

#include "keys.h"
#include "pyobj.h"
#include "reentry.h"

namespace py = pybind11;

namespace tickcodec {
namespace {

// The columns a record's first quote level fills, in column order.
constexpr auto first_level_columns() {
    constexpr auto pred = [](const Field &f) { return f.record == Record::kQuote && f.column > 0; };
    constexpr std::size_t n = fields::count(pred);
    std::array<Key, n> keys{};
    std::size_t i = 0;
    for (const Field &c : kTickColumns) {
        if (pred(c)) keys[i++] = c.key;
    }
    return keys;
}
constexpr auto kQuoteColumns = first_level_columns();

constexpr std::array<bool, kKeyCount> first_level_mask() {
    std::array<bool, kKeyCount> mask{};
    for (Key k : kQuoteColumns) mask[k] = true;
    return mask;
}
constexpr auto kFromFirstLevel = first_level_mask();

// A text argument as a str (up to its first zero byte), or None.
py::object text_value(const Text &t) {
    if (t.absent()) return py::none();
    const std::string_view s = t.zstr();
    return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

// The element itself when it is a dict, else dict(element). New reference or null.
PyObject *as_dict(PyObject *o) {
    if (PyDict_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), o);
}

// A snapshot of the list, so that callbacks mutating it cannot derail the walk.
py::object snapshot(const py::list &l) {
    return steal(PyList_AsTuple(l.ptr()));
}

// The selected columns, built privately (no callback can see a half-filled list) and stored
// in the result when the walk ends, with None at every position left unfilled.
class Columns {
  public:
    template <std::size_t N>
    Columns(const std::array<Field, N> &defs, const Selection &sel, Py_ssize_t n) : n_(n) {
        for (const Field &c : defs) {
            if (!sel[c.key]) continue;
            cols_[c.key] = steal(PyList_New(n));  // slots start out null
            order_.push_back(c.key);
        }
    }

    bool has(int k) const { return cols_[k].ptr() != nullptr; }

    // Places a borrowed value at position i (< n) of column k.
    void place(int k, Py_ssize_t i, PyObject *value) {
        PyObject *col = cols_[k].ptr();
        PyObject *old = PyList_GET_ITEM(col, i);
        Py_INCREF(value);
        PyList_SET_ITEM(col, i, value);
        Py_XDECREF(old);
    }

    // Fills the gaps with None and stores the columns in their order.
    void store(PyObject *result) {
        PyObject *const *keys = key_objects();
        for (Key k : order_) {
            PyObject *col = cols_[k].ptr();
            for (Py_ssize_t i = 0; i < n_; ++i) {
                if (!PyList_GET_ITEM(col, i)) {
                    Py_INCREF(Py_None);
                    PyList_SET_ITEM(col, i, Py_None);
                }
            }
            set_item(result, keys[k], col);
        }
    }

  private:
    Py_ssize_t n_;
    std::array<py::object, kKeyCount> cols_;
    std::vector<Key> order_;
};

// Fills the quote columns from a record's "quotes" value. False with an error set on failure.
bool place_quotes(Columns &cols, Py_ssize_t i, PyObject *quotes) {
    PyObject *const *keys = key_objects();
    py::object levels = py::reinterpret_steal<py::object>(
        PyList_Check(quotes) ? (Py_INCREF(quotes), quotes) : PySequence_List(quotes));
    if (!levels) return false;
    if (PyList_GET_SIZE(levels.ptr()) == 0) {
        py::object zero = py::reinterpret_steal<py::object>(PyLong_FromLong(0));
        if (!zero) return false;
        for (Key k : kQuoteColumns) {
            if (cols.has(k)) cols.place(k, i, zero.ptr());
        }
        return true;
    }
    py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(levels.ptr(), 0));
    py::object level = py::reinterpret_steal<py::object>(as_dict(first.ptr()));
    if (!level) return false;
    for (Key k : kQuoteColumns) {
        if (!cols.has(k)) continue;
        PyObject *v = PyDict_GetItemWithError(level.ptr(), keys[k]);  // borrowed
        if (!v) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, keys[k]);
            return false;
        }
        cols.place(k, i, v);
    }
    return true;
}

// Records from one producer share their key objects in the same order; remembering the
// previous record's keys by position saves most lookups. The memo holds its keys, so an
// address it matches is always the same (immutable) key.
class KeyMemo {
  public:
    int lookup(Py_ssize_t pos, PyObject *key) {
        if (pos < kSize && seen_[pos].ptr() == key) return ids_[pos];
        const int id = key_of(key);
        if (id >= 0 && pos < kSize) {
            seen_[pos] = py::reinterpret_borrow<py::object>(key);
            ids_[pos] = id;
        }
        return id;
    }

  private:
    static constexpr Py_ssize_t kSize = 32;
    std::array<py::object, kSize> seen_{};
    std::array<int, kSize> ids_{};
};

// State of one column conversion: the columns and what is learned about the records.
struct Walk {
    Columns &cols;
    bool with_quotes;
    KeyMemo memo;
};

// Walks one record's entries and places the values of selected columns at position i.
// False with an error set on failure.
bool place_record(Walk &w, Py_ssize_t i, PyObject *element) {
    py::object rec = py::reinterpret_steal<py::object>(as_dict(element));
    if (!rec) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t index = 0;
    PyObject *k = nullptr;
    PyObject *v = nullptr;
    while (PyDict_Next(rec.ptr(), &pos, &k, &v)) {
        const int id = w.memo.lookup(index++, k);
        if (id < 0) return false;
        if (id == kQuotes && w.with_quotes) {
            // Converting may run code that changes the record: hold the value.
            py::object value = py::reinterpret_borrow<py::object>(v);
            if (!place_quotes(w.cols, i, v)) return false;
        } else if (id < kKeyCount && !kFromFirstLevel[id] && w.cols.has(id)) {
            w.cols.place(id, i, v);
        }
    }
    return true;
}

// with_quotes: whether the records' "quotes" fill the first-level columns.
template <std::size_t N>
int records_to_columns(const py::list &records, py::dict result, const Selection &sel,
                       const std::array<Field, N> &defs, bool with_quotes) {
    const py::object recs = snapshot(records);
    const Py_ssize_t n = PyTuple_GET_SIZE(recs.ptr());
    Columns cols(defs, sel, n);
    Walk w{cols, with_quotes, {}};
    int rc = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!place_record(w, i, PyTuple_GET_ITEM(recs.ptr(), i))) {
            PyErr_Clear();
            rc = -1;
            break;
        }
    }
    cols.store(result.ptr());
    return rc;
}

}  // namespace

// The result's __setitem__ may call back into Python, and so into these again.
int ticks_to_column(Text symbol, Text fields, py::list ticks, py::dict result) {
    const RecursionGuard guard(" in tickcodec.ticks_to_column");
    const Selection sel = parse_fields(fields.zstr(), kTickNames);
    set_item(result.ptr(), key_objects()[kSymbol], text_value(symbol));
    return records_to_columns(ticks, result, sel, kTickColumns, true);
}

int bars_to_column(Text symbol, Text frequency, Text fields, py::list bars, py::dict result) {
    const RecursionGuard guard(" in tickcodec.bars_to_column");
    const Selection sel = parse_fields(fields.zstr(), kBarNames);
    set_item(result.ptr(), key_objects()[kSymbol], text_value(symbol));
    set_item(result.ptr(), key_objects()[kFrequency], text_value(frequency));
    return records_to_columns(bars, result, sel, kBarColumns, false);
}

int select_column(Text fields, py::list records, py::list out) {
    const py::object recs = snapshot(records);
    const Py_ssize_t n = PyTuple_GET_SIZE(recs.ptr());
    const std::string_view text = fields.zstr();
    if (text.empty()) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyList_Append(out.ptr(), PyTuple_GET_ITEM(recs.ptr(), i)) < 0) {
                throw py::error_already_set();
            }
        }
        return 0;
    }
    if (n == 0) return 0;
    // Tokens between commas, untrimmed; an empty last piece is dropped.
    std::vector<py::object> tokens;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma - start);
        if (comma == std::string_view::npos && piece.empty()) break;
        tokens.push_back(steal(
            PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), nullptr)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const py::object rec = steal(as_dict(PyTuple_GET_ITEM(recs.ptr(), i)));
        const py::object picked = steal(PyDict_New());
        for (const py::object &tok : tokens) {
            PyObject *v = PyDict_GetItemWithError(rec.ptr(), tok.ptr());  // borrowed
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            if (PyDict_SetItem(picked.ptr(), tok.ptr(), v) < 0) throw py::error_already_set();
        }
        if (PyList_Append(out.ptr(), picked.ptr()) < 0) throw py::error_already_set();
    }
    return 0;
}

}  // namespace tickcodec
