// Record key names, their shared str objects, and field selections.
#pragma once

#include <Python.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <string_view>

#include "fields.h"

namespace tickcodec {

// Interned str for the key, created once per process; borrowed. Null with an error set
// if the strings could not be made.
PyObject *const *key_objects();

// The Key a record key names: a str or bytes equal to a key name gives that Key, any other
// str or bytes gives kKeyCount; another type gives -1 with TypeError set.
int key_of(PyObject *key);

// Which names a field-selection text selects.
using Selection = std::bitset<kKeyCount>;

// A fixed sequence of keys: the names a selection is read from, or a fill order.
struct KeyList {
    const Key *keys;
    std::size_t count;

    template <std::size_t N>
    constexpr KeyList(const std::array<Key, N> &list) : keys(list.data()), count(N) {}
    constexpr const Key *begin() const { return keys; }
    constexpr const Key *end() const { return keys + count; }
};

// The names of a tick and of a bar selection.
inline constexpr KeyList kTickNames{kTickSelectable};
inline constexpr KeyList kBarNames{kBarSelectable};

// Reads a field-selection text: an empty text selects every name; otherwise a name is
// selected when the text (with "," appended unless it ends with one) contains "name,".
Selection parse_fields(std::string_view text, KeyList names);

// The first name of a fields text that selects none of `names` (a comma-separated part, not
// blank, that no name ends it), or an empty view when every part selects one.
std::string_view unselecting_name(std::string_view text, KeyList names);

}  // namespace tickcodec
