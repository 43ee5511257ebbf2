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

// Makes new dicts for records of the keys of `order` that `sel` selects. Where the
// interpreter can share one key table among such dicts (up to 3.10: instance __dict__s),
// a new dict is a copy of a template holding the keys in order with None as every value,
// which the caller then overwrites in that order; otherwise it is empty and the caller's
// writes in order give the same dict. Either way they are ordinary dicts.
class Shape {
  public:
    // The shape for these keys, made once per process and kind. Past a bound on distinct
    // shapes (field texts are the caller's), further ones come without a template.
    static Shape of(const KeyOrder &order, const Selection &sel);

    // A new dict (new reference), or null with an error set.
    PyObject *make() const;

  private:
    explicit Shape(PyObject *tmpl) : template_(tmpl) {}
    PyObject *template_;  // null: new dicts start empty
};

}  // namespace tickcodec
