#include "key_template.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "pyobj.h"

namespace py = pybind11;

namespace tickcodec {
namespace {

// A dict of the selected keys in order, each holding None, whose copies are the records.
// Up to 3.10 it is the __dict__ of an instance of a fresh class: its copies share one key
// table and hold only their values, so a decoded tick list takes 40 % less memory and is
// made faster. From 3.11 shared tables are sized for many attributes and such copies come
// out larger than a plain dict; there the template is a plain dict, whose copy clones its
// key table in one allocation, where filling an empty dict of 15 keys grows the table twice.
PyObject *template_dict(KeyList order, const Selection &sel) {
    PyObject *const *names = key_objects();
#if PY_VERSION_HEX < 0x030B0000
    py::object cls = steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()O",
                                                 "tickcodec_key_template", py::dict().ptr()));
    py::object inst = steal(PyObject_CallNoArgs(cls.ptr()));
    for (Key k : order) {
        if (sel[k] && PyObject_SetAttr(inst.ptr(), names[k], Py_None) < 0) {
            throw py::error_already_set();
        }
    }
    return steal(PyObject_GenericGetDict(inst.ptr(), nullptr)).release().ptr();
#else
    py::object dict = steal(PyDict_New());
    for (Key k : order) {
        if (sel[k] && PyDict_SetItem(dict.ptr(), names[k], Py_None) < 0) {
            throw py::error_already_set();
        }
    }
    return dict.release().ptr();
#endif
}

constexpr std::size_t kMaxTemplates = 256;

}  // namespace

KeyTemplate KeyTemplate::of(KeyList order, const Selection &sel) {
    // The selected keys of the order, one bit per key.
    using Bits = std::array<std::uint64_t, (kKeyCount + 63) / 64>;
    // Lives until process exit, like the templates it holds; used under the GIL only.
    static auto *cache = new std::map<std::pair<const Key *, Bits>, KeyTemplate>();
    Bits bits{};
    for (Key k : order) {
        if (sel[k]) bits[k / 64] |= std::uint64_t{1} << (k % 64);
    }
    const auto id = std::make_pair(order.keys, bits);
    auto it = cache->find(id);
    if (it != cache->end()) return it->second;
    if (cache->size() >= kMaxTemplates) return KeyTemplate(nullptr);
    // Making the template can run other threads' code; whoever stores first wins.
    PyObject *dict = template_dict(order, sel);
    auto [pos, stored] = cache->emplace(id, KeyTemplate(dict));
    if (!stored) Py_XDECREF(dict);
    return pos->second;
}

py::object KeyTemplate::make() const {
    return steal(dict_ ? PyDict_Copy(dict_) : PyDict_New());
}

}  // namespace tickcodec
