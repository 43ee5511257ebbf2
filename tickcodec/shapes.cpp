#include "shapes.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <unordered_map>

namespace py = pybind11;

namespace tickcodec {
namespace {

constexpr Key kTickKeys[] = {kSymbol,     kOpen,        kHigh,      kLow,  kPrice,
                             kQuotes,     kCumVolume,   kCumAmount, kIopv, kLastAmount,
                             kLastVolume, kCumPosition, kTradeType, kFlag, kCreatedAt};
constexpr Key kQuoteKeys[] = {kBidP, kBidV, kAskP, kAskV, kBidQ, kAskQ};
constexpr Key kQueueKeys[] = {kTotalOrders, kQueueVolumes};
constexpr Key kBarKeys[] = {kSymbol, kFrequency, kOpen,     kHigh,     kLow, kClose,
                            kVolume, kAmount,    kPreClose, kPosition, kBob, kEob};

// A dict of the selected keys in order, each holding None, whose copies are the records:
// the __dict__ of an instance of a fresh class. Its copies share one key table and hold
// only their values, so a decoded tick list takes 40 % less memory and is made faster.
// From 3.11 shared tables are sized for many attributes, copies come out larger than a
// plain dict and were measured slower than filling a new dict: no template there (null).
PyObject *make_template(const KeyOrder &order, const Selection &sel) {
#if PY_VERSION_HEX < 0x030B0000
    py::object cls = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()O",
                              "tickcodec_record_shape", py::dict().ptr()));
    if (!cls) throw py::error_already_set();
    py::object inst = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(cls.ptr()));
    if (!inst) throw py::error_already_set();
    PyObject *const *names = key_objects();
    for (std::size_t i = 0; i < order.count; ++i) {
        if (!sel[order.keys[i]]) continue;
        if (PyObject_SetAttr(inst.ptr(), names[order.keys[i]], Py_None) < 0) {
            throw py::error_already_set();
        }
    }
    PyObject *d = PyObject_GenericGetDict(inst.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return d;
#else
    (void)order;
    (void)sel;
    return nullptr;
#endif
}

constexpr std::size_t kMaxShapes = 256;

}  // namespace

const KeyOrder kTickOrder{0, kTickKeys, std::size(kTickKeys)};
const KeyOrder kQuoteOrder{1, kQuoteKeys, std::size(kQuoteKeys)};
const KeyOrder kQueueOrder{2, kQueueKeys, std::size(kQueueKeys)};
const KeyOrder kBarOrder{3, kBarKeys, std::size(kBarKeys)};

Shape Shape::of(const KeyOrder &order, const Selection &sel) {
    static_assert(kKeyCount <= 32, "the cache key holds the selection in 32 bits");
    // Lives until process exit, like the templates it holds; used under the GIL only.
    static auto *cache = new std::unordered_map<std::uint64_t, Shape>();
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < order.count; ++i) {
        if (sel[order.keys[i]]) bits |= 1u << order.keys[i];
    }
    const std::uint64_t id = static_cast<std::uint64_t>(order.kind) << 32 | bits;
    auto it = cache->find(id);
    if (it != cache->end()) return it->second;
    if (cache->size() >= kMaxShapes) return Shape(nullptr);
    // Making the template can run other threads' code; whoever stores first wins.
    PyObject *tmpl = make_template(order, sel);
    auto [pos, stored] = cache->emplace(id, Shape(tmpl));
    if (!stored) Py_XDECREF(tmpl);
    return pos->second;
}

PyObject *Shape::make() const {
    return template_ ? PyDict_Copy(template_) : PyDict_New();
}

}  // namespace tickcodec
