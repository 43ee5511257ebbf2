// Text arguments: a str (read as its UTF-8 encoding), bytes (byte for byte) or None.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string_view>

namespace tickcodec {

// Borrowed view of a text argument; the argument object outlives the call.
struct Text {
    const char *data = nullptr;  // null for None
    Py_ssize_t size = 0;

    bool absent() const { return data == nullptr; }
    // The text up to its first zero byte (empty when absent).
    std::string_view zstr() const {
        return data ? std::string_view(data, std::strlen(data)) : std::string_view();
    }
};

}  // namespace tickcodec

namespace pybind11 {
namespace detail {

template <>
struct type_caster<tickcodec::Text> {
    PYBIND11_TYPE_CASTER(tickcodec::Text, const_name("Optional[Union[bytes, str]]"));

    bool load(handle src, bool) {
        PyObject *o = src.ptr();
        if (o == Py_None) {
            value = tickcodec::Text{};
            return true;
        }
        if (PyBytes_Check(o)) {
            // bytes objects always carry a trailing zero byte, so zstr() stays in bounds.
            value = tickcodec::Text{PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o)};
            return true;
        }
        if (PyUnicode_Check(o)) {
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(o, &n);  // cached in the str, zero-terminated
            if (!p) {
                PyErr_Clear();  // e.g. lone surrogates: not convertible
                return false;
            }
            value = tickcodec::Text{p, n};
            return true;
        }
        return false;
    }
};

}  // namespace detail
}  // namespace pybind11
