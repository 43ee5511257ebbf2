// Room for the argument pointers of one call: inline for the usual counts, from the
// interpreter's allocator beyond them. Nothing here allocates through C++ or can throw.
#pragma once

#include <Python.h>

#include <cstddef>

namespace corebind {

template <Py_ssize_t Inline>
class ArgArray {
  public:
    ArgArray() = default;
    ArgArray(const ArgArray &) = delete;
    ArgArray &operator=(const ArgArray &) = delete;
    ~ArgArray() {
        if (data_ != inline_) PyMem_Free(data_);
    }

    // Room for `n` pointers (once per array); false with MemoryError set.
    bool reserve(Py_ssize_t n) {
        if (n <= Inline) return true;
        data_ = PyMem_New(PyObject *, static_cast<std::size_t>(n));
        if (data_) return true;
        data_ = inline_;
        PyErr_NoMemory();
        return false;
    }
    PyObject **data() { return data_; }

  private:
    PyObject *inline_[Inline];
    PyObject **data_ = inline_;
};

}  // namespace corebind
