/*
 * Maps record key names to Key values and back. key_table builds, once per process, an interned
 * str, its hash and an open-addressed slot for each key; key_objects hands out those strings, and
 * key_of probes the slots. key_of takes that fast path only for exact str objects; str subclasses
 * and bytes are matched by their bytes. parse_fields and unselecting_name read a comma-separated
 * fields text against a KeyList of selectable names.
 */
#include "keys.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstring>
#include <string>

#include "reentry.h"

namespace py = pybind11;

namespace tickcodec {
namespace {

// Open-addressed table from a str's hash to its Key; a power of two, at least four times
// kKeyCount.
constexpr std::size_t slots_for(std::size_t keys) {
    // Doubles from 1 until the table reaches four times the key count, e.g. 31 keys give 124, so
    // 128 slots. A power of two lets a mask stand in for a modulo, and a table at most a quarter
    // full always has an empty slot, so every probe loop ends.
    std::size_t n = 1;
    while (n < 4 * keys) n *= 2;
    return n;
}
constexpr std::size_t kSlots = slots_for(kKeyCount);

struct KeyObjects {
    std::array<PyObject *, kKeyCount> objs{};  // held until process exit
    std::array<Py_hash_t, kKeyCount> hashes{};
    // Holds a Key index, or -1 for an empty slot, which is where a probe stops.
    std::array<short, kSlots> slots{};  // Key or -1
};

const KeyObjects &key_table() {
    static MadeOnce<KeyObjects> store;
    return store.get(
        [] {
            KeyObjects ko;
            ko.slots.fill(-1);
            for (int k = 0; k < kKeyCount; ++k) {
                const std::string name(kKeyNames[k]);
                PyObject *s = PyUnicode_InternFromString(name.c_str());
                if (!s) throw py::error_already_set();
                ko.objs[k] = s;
                ko.hashes[k] = PyObject_Hash(s);
                // Negative hashes wrap in the cast; the mask still yields an index below kSlots.
                // Collisions take the next free slot (linear probing).
                std::size_t i = static_cast<std::size_t>(ko.hashes[k]) & (kSlots - 1);
                while (ko.slots[i] >= 0) i = (i + 1) & (kSlots - 1);
                ko.slots[i] = static_cast<short>(k);
            }
            return ko;
        },
        [](KeyObjects &ko) {
            // Releases the strings of a set that lost the race in MadeOnce.
            for (PyObject *s : ko.objs) Py_DECREF(s);
        });
}

// A linear scan by bytes; any name that is not a key gives kKeyCount.
int key_of_bytes(const char *p, Py_ssize_t n) {
    const std::string_view s(p, static_cast<std::size_t>(n));
    for (int k = 0; k < kKeyCount; ++k) {
        if (kKeyNames[k] == s) return k;
    }
    return kKeyCount;
}

}  // namespace

PyObject *const *key_objects() {
    return key_table().objs.data();
}

int key_of(PyObject *key) {
    if (PyUnicode_CheckExact(key)) {
        const KeyObjects &t = key_table();
        const Py_hash_t h = PyObject_Hash(key);  // cached in the str after the first call
        // -1 is the hash failure value, with the error already set.
        if (h == -1) return -1;
        for (std::size_t i = static_cast<std::size_t>(h) & (kSlots - 1); t.slots[i] >= 0;
             i = (i + 1) & (kSlots - 1)) {
            const int k = t.slots[i];
            // Interned strings usually match here by pointer alone; an equal but separate str
            // falls through to a hash and content comparison.
            if (t.objs[k] == key) return k;
            if (t.hashes[k] == h && PyUnicode_Compare(t.objs[k], key) == 0) return k;
        }
        // Unknown name; still refuse a str that has no UTF-8 form.
        Py_ssize_t n = 0;
        // Fails with -1 for a str that cannot be encoded as UTF-8.
        return PyUnicode_AsUTF8AndSize(key, &n) ? kKeyCount : -1;
    }
    // A str subclass never reaches the hash table, so an overriding __hash__ or __eq__ is never
    // called; it is compared by its UTF-8 bytes instead.
    if (PyUnicode_Check(key)) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(key, &n);
        return p ? key_of_bytes(p, n) : -1;
    }
    if (PyBytes_Check(key)) return key_of_bytes(PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
    PyErr_Format(PyExc_TypeError, "record keys must be str or bytes, not %.200s",
                 Py_TYPE(key)->tp_name);
    return -1;
}

Selection parse_fields(std::string_view text, KeyList names) {
    Selection sel;
    if (text.empty()) {
        for (Key k : names) sel.set(k);
        return sel;
    }
    // Matches by substring: "price,cum_volume" becomes "price,cum_volume,", which contains
    // "price,". A name also matches the tail of a longer part, since "cum_volume," contains
    // "volume,".
    std::string hay(text);
    if (hay.back() != ',') hay.push_back(',');
    std::string needle;
    for (Key k : names) {
        needle.assign(kKeyNames[k]);
        needle.push_back(',');
        if (hay.find(needle) != std::string::npos) sel.set(k);
    }
    return sel;
}

std::string_view unselecting_name(std::string_view text, KeyList names) {
    // Follows parse_fields' rule: a part selects a name when it ends with it, so " price" counts
    // and blank parts are skipped. The result is a view into text.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (part.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
        bool selects = false;
        for (Key k : names) {
            const std::string_view name = kKeyNames[k];
            selects |= part.size() >= name.size() && part.substr(part.size() - name.size()) == name;
        }
        if (!selects) return part;
    }
    return {};
}

}  // namespace tickcodec
