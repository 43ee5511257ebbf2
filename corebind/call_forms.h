// Call forms: a wrapper is a row naming its engine function, its Python parameters (as
// conversion tags) and its result convention. One template instance, the row's call form,
// serves every engine function with the same signature.
#pragma once

#include <Python.h>

#include <climits>
#include <tuple>
#include <utility>

#include "runtime.h"

namespace corebind {

// ---- parameter conversions (one Python argument each) ----
// A conversion is an object living for the whole call: what it holds (a buffer export)
// is released only after the engine has returned.

// A bytearray's buffer export, held so that the object can be neither resized nor freed
// while the engine reads it: a resize attempted meanwhile (by a later argument's
// conversion, another thread or the event callable) raises BufferError. bytearray's own
// buffer slots are used, not the object's type's, so a subclass that redefines the buffer
// protocol cannot hand out another buffer than the one given to the engine.
class BufferPin {
  public:
    BufferPin() = default;
    BufferPin(const BufferPin &) = delete;
    BufferPin &operator=(const BufferPin &) = delete;
    ~BufferPin() {
        if (!view_.obj) return;
        PyByteArray_Type.tp_as_buffer->bf_releasebuffer(view_.obj, &view_);
        Py_DECREF(view_.obj);
    }
    // The pinned bytes (NUL-terminated, as bytearray keeps them), or null with an error set.
    const char *pin(PyObject *bytearray) {
        if (PyByteArray_Type.tp_as_buffer->bf_getbuffer(bytearray, &view_, PyBUF_SIMPLE) < 0)
            return nullptr;
        return static_cast<const char *>(view_.buf);
    }

  private:
    Py_buffer view_{};
};

// Text: a bytes or bytearray object's own buffer, valid until the engine returns.
struct PText {
    using C = std::tuple<const char *>;
    BufferPin pin;
    bool convert(PyObject *o, C &out) {
        if (PyByteArray_Check(o)) {
            std::get<0>(out) = pin.pin(o);
            return std::get<0>(out) != nullptr;
        }
        if (PyBytes_Check(o)) {  // immutable, and kept alive by the caller for the call
            std::get<0>(out) = PyBytes_AS_STRING(o);
            return true;
        }
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(o)->tp_name);
        return false;
    }
};

// Serialized request: its len() first, then its buffer; the length must fit 32 bits
// and must not claim more bytes than the buffer holds.
struct PReq {
    using C = std::tuple<const char *, int>;
    PText text;
    bool convert(PyObject *o, C &out) {
        Py_ssize_t n = PyObject_Length(o);
        if (n < 0) return false;
        std::tuple<const char *> buf;
        if (!text.convert(o, buf)) return false;
        if (n > INT_MAX) {
            PyErr_Format(PyExc_OverflowError,
                         "request of %zd bytes is too large (the engine takes at most %d)", n,
                         INT_MAX);
            return false;
        }
        Py_ssize_t size = PyByteArray_Check(o) ? PyByteArray_GET_SIZE(o) : PyBytes_GET_SIZE(o);
        if (n > size) {
            PyErr_Format(PyExc_ValueError, "len() of the request (%zd) exceeds its %zd bytes", n,
                         size);
            return false;
        }
        out = C{std::get<0>(buf), static_cast<int>(n)};
        return true;
    }
};

// 32-bit int: int and bool directly, other objects through __int__ (floats truncate).
struct PInt {
    using C = std::tuple<int>;
    static bool from_long(PyObject *o, int &out) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow || v < INT_MIN || v > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    bool convert(PyObject *o, C &out) {
        if (PyLong_Check(o)) return from_long(o, std::get<0>(out));
        PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        Ref v = Ref::steal(nb->nb_int(o));
        if (!v) return false;
        if (!PyLong_Check(v.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(v.get())->tp_name);
            return false;
        }
        return from_long(v.get(), std::get<0>(out));
    }
};

// double: any object with a float conversion.
struct PDouble {
    using C = std::tuple<double>;
    bool convert(PyObject *o, C &out) {
        double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) return false;
        std::get<0>(out) = v;
        return true;
    }
};

// Any object, passed on unconverted (an adapter's parameter kind).
struct PObject {};

// One-byte boolean: the object's truth value.
struct PBool {
    using C = std::tuple<bool>;
    bool convert(PyObject *o, C &out) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        std::get<0>(out) = t != 0;
        return true;
    }
};

// ---- result conventions ----

enum class Result {
    None,      // engine result unused (or void): returns None
    Status,    // the engine's int as a Python int
    Pair,      // (status, bytes copy of the reply or None)
    Text,      // bytes copy of the engine's text
    Int64,     // long long as int
    Double,    // double as float
    ServAddr,  // address text as bytes, or None when the status is not success
};

// Engine return type and trailing out-parameters of each result convention.
template <class R, class... OutParams>
struct Traits {
    using Ret = R;
    using Out = std::tuple<OutParams...>;
};
template <Result R>
struct ResultTraits;
// clang-format off
template <> struct ResultTraits<Result::None> : Traits<void> {};
template <> struct ResultTraits<Result::Status> : Traits<int> {};
template <> struct ResultTraits<Result::Pair> : Traits<int, char **, int *> {};
template <> struct ResultTraits<Result::Text> : Traits<const char *> {};
template <> struct ResultTraits<Result::Int64> : Traits<long long> {};
template <> struct ResultTraits<Result::Double> : Traits<double> {};
template <> struct ResultTraits<Result::ServAddr> : Traits<int, char **> {};
// clang-format on

template <class Ret, class Tuple>
struct FnOf;
template <class Ret, class... A>
struct FnOf<Ret, std::tuple<A...>> {
    using type = Ret (*)(A...);
};

// The engine function type of a call form: converted parameters, then the out-parameters.
template <Result R, class... P>
using EngineFn =
    typename FnOf<typename ResultTraits<R>::Ret,
                  decltype(std::tuple_cat(std::declval<typename P::C>()...,
                                          std::declval<typename ResultTraits<R>::Out>()))>::type;

// Result builders shared by the call forms (defined in wrappers.cpp).
PyObject *status_and_payload(int status, const char *res, int res_len);
PyObject *text_result(const char *text, const char *engine_name);
PyObject *serv_addr_result(int status, const char *addr, const char *engine_name);

struct Row;
using Invoke = PyObject *(*)(const Row &row, PyObject *const *args);

enum class Adapt : bool { no = false, yes = true };

// One wrapper: everything the module needs to define and call it.
struct Row {
    const char *name;         // module attribute
    const char *engine_name;  // engine function, for messages
    void (*fn)();             // engine function, type-erased; cast back by `invoke`
    Invoke invoke;            // the call form, or an adapter for a wrapper of its own kind
    const char *params;       // Python parameter names, comma-separated, Python order
    int nparams;
    Adapt adapted;
    const char *doc;  // docstring of direct bindings ("wrap(...)"); null for wrappers
};

template <Result R, class... P, std::size_t... I>
PyObject *invoke_impl(const Row &row, PyObject *const *args, std::index_sequence<I...>) {
    (void)args;
    std::tuple<P...> conversions;  // hold their pins until this function returns
    std::tuple<typename P::C...> vals;
    // Conversions run in engine parameter order; the first failure ends the call.
    if (!(std::get<I>(conversions).convert(args[I], std::get<I>(vals)) && ...)) return nullptr;
    auto fn = reinterpret_cast<EngineFn<R, P...>>(row.fn);
    auto in = std::apply([](auto &...v) { return std::tuple_cat(v...); }, vals);
    if constexpr (R == Result::None) {
        std::apply(fn, in);
        Py_RETURN_NONE;
    } else if constexpr (R == Result::Status) {
        return PyLong_FromLong(std::apply(fn, in));
    } else if constexpr (R == Result::Int64) {
        return PyLong_FromLongLong(std::apply(fn, in));
    } else if constexpr (R == Result::Double) {
        return PyFloat_FromDouble(std::apply(fn, in));
    } else if constexpr (R == Result::Text) {
        return text_result(std::apply(fn, in), row.engine_name);
    } else if constexpr (R == Result::Pair) {
        char *res = nullptr;
        int res_len = 0;
        int status = std::apply(fn, std::tuple_cat(in, std::make_tuple(&res, &res_len)));
        return status_and_payload(status, res, res_len);
    } else {
        static_assert(R == Result::ServAddr);
        char *addr = nullptr;
        int status = std::apply(fn, std::tuple_cat(in, std::make_tuple(&addr)));
        return serv_addr_result(status, addr, row.engine_name);
    }
}

template <Result R, class... P>
PyObject *invoke(const Row &row, PyObject *const *args) {
    return invoke_impl<R, P...>(row, args, std::index_sequence_for<P...>{});
}

// A table row; `fn` must have exactly the call form's engine signature.
template <Result R, class... P>
Row make_row(const char *name, const char *engine_name, EngineFn<R, P...> fn, Adapt adapted,
             const char *params, const char *doc = nullptr) {
    return Row{name,
               engine_name,
               reinterpret_cast<void (*)()>(fn),
               &invoke<R, P...>,
               params,
               static_cast<int>(sizeof...(P)),
               adapted,
               doc};
}

// A row whose call runs through an adapter of its own; P are its parameters' kinds in
// Python order (they give the count; the adapter does the conversions).
template <class... P>
Row adapter_row(const char *name, const char *engine_name, void (*fn)(), Invoke adapter,
                Adapt adapted, const char *params) {
    return Row{name,    engine_name, fn, adapter, params, static_cast<int>(sizeof...(P)),
               adapted, nullptr};
}

// A table of rows with their bindings and entry points (entry_points.h), index for index.
struct Binding;
struct EntryPoints;
struct Table {
    const Row *rows;
    std::size_t size;
    Binding *bindings;
    const EntryPoints *entries;
};
// The wrappers in definition order, and the direct bindings in alphabetical order.
Table wrapper_rows();
Table direct_rows();

}  // namespace corebind
