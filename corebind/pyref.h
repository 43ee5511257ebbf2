// Small owning handle for Python object references.
#pragma once

#include <Python.h>

#include <utility>

namespace corebind {

// Owns one strong reference (or none). Moves transfer ownership; no copies.
class Ref {
  public:
    Ref() = default;
    // Takes over a new reference (may be null, e.g. straight from a failing API call).
    static Ref steal(PyObject *o) { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject *o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    // Gives the reference to the caller (e.g. as a function result).
    PyObject *release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    explicit Ref(PyObject *o) : p_(o) {}
    PyObject *p_ = nullptr;
};

}  // namespace corebind
