// Text arguments: a str (read as its UTF-8 encoding), bytes (byte for byte) or None.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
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

// The first `length` bytes of the payload; refuses a length the payload cannot back.
inline std::string_view payload_range(const Text &payload, int length) {
    if (length < 0) {
        throw pybind11::value_error("length must not be negative, got " + std::to_string(length));
    }
    if (payload.absent() && length > 0) {
        throw pybind11::value_error("length is " + std::to_string(length) +
                                    " but the payload is None");
    }
    if (length > payload.size) {
        throw pybind11::value_error("length " + std::to_string(length) + " exceeds the payload's " +
                                    std::to_string(payload.size) + " bytes");
    }
    return std::string_view(payload.data ? payload.data : "", static_cast<std::size_t>(length));
}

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
