// Key templates: new dicts for records, their keys already in the record's order.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "keys.h"

namespace tickcodec {

// Makes new dicts for records of the keys of a fill order that a selection selects: a copy
// of a template holding the keys in order with None as every value, which the fill then
// overwrites in that order. Up to 3.10 the template's key table is shared by its copies
// (an instance __dict__); from 3.11 it is a plain dict, whose copies clone its table. Either
// way they are ordinary dicts.
class KeyTemplate {
  public:
    // The template for these keys, made once per process. Past a bound on distinct
    // templates (field texts are the caller's), further ones come without a shared table.
    static KeyTemplate of(KeyList order, const Selection &sel);

    // A new dict; raises the Python error when it cannot be made.
    pybind11::object make() const;

  private:
    explicit KeyTemplate(PyObject *dict) : dict_(dict) {}
    PyObject *dict_;  // held until process exit; null (past the bound): new dicts start empty
};

}  // namespace tickcodec
