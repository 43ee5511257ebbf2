// Record dicts of one fixed key sequence that share a single key table.
#pragma once

#include <Python.h>

#include <cstddef>

#include "keys.h"

namespace tickcodec {

// Fill orders: the sequence in which each kind of record receives its keys.
struct KeyOrder {
    int kind;  // tells the orders apart in the shape cache
    const Key *keys;
    std::size_t count;
};
extern const KeyOrder kTickOrder;
extern const KeyOrder kQuoteOrder;
extern const KeyOrder kQueueOrder;
extern const KeyOrder kBarOrder;

// Makes new dicts holding the keys of `order` that `sel` selects, in that order, with None
// as every value until the caller overwrites it. The dicts share one key table (CPython's
// split-table dicts, as instance __dict__s are), so each holds only its values: less memory
// and no table to build per record. They are ordinary dicts in every other respect; one
// that later gains other keys converts itself as instance dicts do.
class Shape {
  public:
    // The shape for these keys, made once per process and kind. Past a bound on distinct
    // shapes (field texts are the caller's), further ones come without a shared table.
    static Shape of(const KeyOrder &order, const Selection &sel);

    // A new dict (new reference), or null with an error set. Past the bound the dict comes
    // back empty: the caller's writes in order then give the same dict.
    PyObject *make() const;

  private:
    explicit Shape(PyObject *tmpl) : template_(tmpl) {}
    PyObject *template_;  // dict of the keys; null past the bound
};

}  // namespace tickcodec
