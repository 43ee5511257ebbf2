// Record classes: wrappers that give a mapping (usually one record dict) attribute access.
//
// Each class is a heap type with a single slot, `data`, holding the wrapped mapping. The
// interpreter-facing slots (attribute read and write, subscript, str, repr and, for bars,
// membership) are C functions, so reading or writing a field costs about one dict operation.
// The class dict carries the same operations as functions bound like methods, for explicit
// calls (`r.__getitem__(k)`), and one `property` per named field. The dict entries are not
// used by the interpreter's own dispatch, which goes through the C slots directly.

#include "records.h"

#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "pyref.h"
#include "runtime.h"

namespace corebind {
namespace {

constexpr const char *kModuleName = "corebind";

struct Record {
    PyObject ob_base;
    PyObject *data;  // the wrapped mapping; null only before __init__ or after `del r.data`
};

// ---------------------------------------------------------------------------------------------
// Class tables

// Every named field of any class, once; field getters and setters are instantiated per entry.
constexpr std::string_view kFields[] = {
    // quote level
    "bid_p", "bid_v", "ask_p", "ask_v",
    // tick
    "quotes", "symbol", "created_at", "price", "open", "high", "low", "cum_volume", "cum_amount",
    "cum_position", "last_amount", "last_volume", "trade_type", "receive_local_time",
    // bar, besides the names it shares with ticks
    "eob", "bob", "close", "volume", "amount", "pre_close", "position", "frequency"};
constexpr std::size_t kFieldCount = std::size(kFields);

constexpr std::size_t field_index(std::string_view name) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (kFields[i] == name) return i;
    }
    return kFieldCount;
}

// Named properties of each class, in class order.
// clang-format off
constexpr std::string_view kQuoteFields[] = {"bid_p", "bid_v", "ask_p", "ask_v"};
constexpr std::string_view kTickFields[] = {
    "quotes", "symbol", "created_at", "price", "open", "high", "low", "cum_volume", "cum_amount",
    "cum_position", "last_amount", "last_volume", "trade_type", "receive_local_time"};
constexpr std::string_view kBarFields[] = {
    "symbol", "eob", "bob", "open", "close", "high", "low", "volume", "amount", "pre_close",
    "position", "frequency", "receive_local_time"};
// clang-format on

struct ClassInfo {
    const char *type_name;  // "corebind.<class>"
    const std::string_view *fields;
    std::size_t field_count;
    bool setters;   // whether the properties have setters
    bool contains;  // whether the class supports `in`
};

constexpr ClassInfo kClasses[] = {
    {"corebind.QuoteItemLikeDict2", kQuoteFields, std::size(kQuoteFields), false, false},
    {"corebind.TickLikeDict2", kTickFields, std::size(kTickFields), true, false},
    {"corebind.BarLikeDict2", kBarFields, std::size(kBarFields), true, true},
    {"corebind.ObjectLikeDict2", nullptr, 0, false, false},
};

constexpr bool all_fields_known() {
    for (const ClassInfo &c : kClasses) {
        for (std::size_t i = 0; i < c.field_count; ++i) {
            if (field_index(c.fields[i]) == kFieldCount) return false;
        }
    }
    return true;
}
static_assert(all_fields_known(), "every class field must be listed in kFields");

// ---------------------------------------------------------------------------------------------
// Process-wide strings. The module can be initialised once per process, so these are created
// once and deliberately kept for the life of the process.

PyObject *g_data;                             // "data"
PyObject *g_get;                              // "get"
PyObject *g_str;                              // "__str__"
PyObject *g_repr;                             // "__repr__"
PyObject *g_self, *g_item, *g_value, *g_key;  // parameter names
PyObject *g_module;                           // "corebind"
PyObject *g_field_keys[kFieldCount];          // one per kFields entry

bool init_strings() {
    if (g_module) return true;  // created last
    const std::pair<PyObject **, const char *> names[] = {
        {&g_data, "data"}, {&g_get, "get"},   {&g_str, "__str__"}, {&g_repr, "__repr__"},
        {&g_self, "self"}, {&g_item, "item"}, {&g_value, "value"}, {&g_key, "key"}};
    for (const auto &[slot, text] : names) {
        if (!(*slot = PyUnicode_InternFromString(text))) return false;
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        g_field_keys[i] = PyUnicode_InternFromString(kFields[i].data());
        if (!g_field_keys[i]) return false;
    }
    if (!(g_module = PyUnicode_InternFromString(kModuleName))) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Errors

void record_dealloc(PyObject *self);

// The record class that defines the slots of `tp` (a record class or a subclass of one).
PyTypeObject *defining_class(PyTypeObject *tp) {
    while (tp && tp->tp_dealloc != record_dealloc) tp = tp->tp_base;
    return tp;
}

// Adds the traceback entry "corebind.<class>.<member>" to the pending exception, as every
// function of the module does. Returns null for use in return statements.
PyObject *traceback(PyTypeObject *cls, const char *member) {
    char where[256];
    std::snprintf(where, sizeof where, "%s.%s.%s", kModuleName, cls ? cls->tp_name : "?", member);
    add_traceback(where);
    return nullptr;
}

PyObject *traceback(PyObject *cls, const char *member) {
    return traceback(reinterpret_cast<PyTypeObject *>(cls), member);
}

// ---------------------------------------------------------------------------------------------
// Argument binding for the explicit methods and property setters: every parameter is required
// and may be given by position or keyword, with the module's common wording for errors.

template <std::size_t N>
using Names = std::array<PyObject *, N>;

// `self`, when given, is already bound to the first parameter (tp_init). On success `out`
// holds borrowed references.
template <std::size_t N>
bool bind_args(const char *func, const Names<N> &names, PyObject *self, PyObject *args,
               PyObject *kwds, std::array<PyObject *, N> &out) {
    return bind_arguments(func, self, args, kwds, names.data(), static_cast<Py_ssize_t>(N),
                          out.data());
}

// ---------------------------------------------------------------------------------------------
// Mapping access

// The mapping of a record instance, or an empty Ref with AttributeError for an empty slot.
// Callers hold their own reference: the mapping's code may rebind the slot meanwhile.
Ref slot_data(PyObject *self) {
    PyObject *m = reinterpret_cast<Record *>(self)->data;
    if (!m) PyErr_SetString(PyExc_AttributeError, "data");
    return Ref::borrow(m);
}

// The mapping behind `self` for a function defined on `cls`: the slot for instances of `cls`,
// else whatever `self.data` gives (the functions can be called on any object).
Ref data_of(PyObject *cls, PyObject *self) {
    if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject *>(cls))) {
        return slot_data(self);
    }
    return Ref::steal(PyObject_GetAttr(self, g_data));
}

// m.get(key): the stored value or None.
PyObject *map_get(PyObject *m, PyObject *key) {
    if (PyDict_CheckExact(m)) {
        PyObject *v = PyDict_GetItemWithError(m, key);
        if (v) {
            Py_INCREF(v);
            return v;
        }
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    return PyObject_CallMethodOneArg(m, g_get, key);
}

// m[key] = value.
int map_set(PyObject *m, PyObject *key, PyObject *value) {
    if (PyDict_CheckExact(m)) return PyDict_SetItem(m, key, value);
    return PyObject_SetItem(m, key, value);
}

// m.__str__() or m.__repr__().
PyObject *map_text(PyObject *m, PyObject *method) {
    if (PyDict_CheckExact(m)) return method == g_str ? PyObject_Str(m) : PyObject_Repr(m);
    return PyObject_CallMethodNoArgs(m, method);
}

bool is_data_name(PyObject *name) {
    if (name == g_data) return true;
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) return false;
    return PyUnicode_Check(name) && PyUnicode_Compare(name, g_data) == 0;
}

// ---------------------------------------------------------------------------------------------
// Type slots

int record_setattro(PyObject *self, PyObject *name, PyObject *value);

// Getter and setter definitions per field, filled once (names and docs need the field name).
PyMethodDef g_getter_defs[kFieldCount];
PyMethodDef g_setter_defs[kFieldCount];

// The interpreter's property object starts with its getter. Field reads use this to find the
// field behind a property without calling the getter; make_property checks the layout and
// clears g_direct_fields if it does not hold.
struct PropertyHead {
    PyObject ob_base;
    PyObject *fget;
};
bool g_direct_fields = true;

// The field index of `descr` when it is a field property of `tp` itself, else kFieldCount.
std::size_t field_of(PyObject *descr, PyTypeObject *tp) {
    if (!g_direct_fields || !Py_IS_TYPE(descr, &PyProperty_Type)) return kFieldCount;
    PyObject *fget = reinterpret_cast<PropertyHead *>(descr)->fget;
    if (!fget || !Py_IS_TYPE(fget, &PyCFunction_Type)) return kFieldCount;
    auto *fn = reinterpret_cast<PyCFunctionObject *>(fget);
    std::less<const PyMethodDef *> before;
    if (fn->m_self != reinterpret_cast<PyObject *>(tp) || before(fn->m_ml, g_getter_defs) ||
        !before(fn->m_ml, g_getter_defs + kFieldCount)) {
        return kFieldCount;
    }
    return static_cast<std::size_t>(fn->m_ml - g_getter_defs);
}

// __getattr__: m.get(name).
PyObject *getattr_fallback(PyTypeObject *tp, PyObject *m, PyObject *name) {
    PyObject *v = map_get(m, name);
    return v ? v : traceback(defining_class(tp), "__getattr__");
}

// Attribute read: ordinary lookup, then m.get(name) when it finds nothing (also when a
// property getter raised AttributeError). A miss builds no AttributeError object.
//
// Fast paths for the record classes themselves (no instance dict): a name the class does not
// know goes straight to the fallback, and a field property over a dict reads the entry
// directly, which is what its getter would do.
PyObject *record_getattro(PyObject *self, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject *data = reinterpret_cast<Record *>(self)->data;
    if (data && tp->tp_dictoffset == 0) {
        PyObject *descr = _PyType_Lookup(tp, name);
        if (!descr) {
            Ref m = Ref::borrow(data);
            return getattr_fallback(tp, m.get(), name);
        }
        std::size_t i = field_of(descr, tp);
        if (i < kFieldCount && PyDict_CheckExact(data)) {
            Ref m = Ref::borrow(data);
            if (PyObject *v = map_get(m.get(), g_field_keys[i])) return v;
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return traceback(tp, kFields[i].data());
            }
            PyErr_Clear();
            return getattr_fallback(tp, m.get(), name);
        }
    }
    PyObject *v = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
    if (v || PyErr_Occurred()) return v;
    Ref m = slot_data(self);
    return m ? getattr_fallback(tp, m.get(), name) : traceback(defining_class(tp), "__getattr__");
}

// Attribute write: "data" rebinds the slot, every other name is stored in the mapping.
// Deletion is the base object's (slot `data` only; properties have no deleter).
int record_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!value || is_data_name(name)) return PyObject_GenericSetAttr(self, name, value);
    Ref m = slot_data(self);
    if (m && map_set(m.get(), name, value) == 0) return 0;
    traceback(defining_class(Py_TYPE(self)), "__setattr__");
    return -1;
}

PyObject *record_subscript(PyObject *self, PyObject *key) {
    Ref m = slot_data(self);
    PyObject *v = m ? map_get(m.get(), key) : nullptr;
    return v ? v : traceback(defining_class(Py_TYPE(self)), "__getitem__");
}

int record_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    if (!value) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object doesn't support item deletion",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    Ref m = slot_data(self);
    if (m && map_set(m.get(), key, value) == 0) return 0;
    traceback(defining_class(Py_TYPE(self)), "__setitem__");
    return -1;
}

PyObject *record_str(PyObject *self) {
    Ref m = slot_data(self);
    PyObject *v = m ? map_text(m.get(), g_str) : nullptr;
    return v ? v : traceback(defining_class(Py_TYPE(self)), "__str__");
}

PyObject *record_repr(PyObject *self) {
    Ref m = slot_data(self);
    PyObject *v = m ? map_text(m.get(), g_repr) : nullptr;
    return v ? v : traceback(defining_class(Py_TYPE(self)), "__repr__");
}

int record_contains(PyObject *self, PyObject *key) {
    Ref m = slot_data(self);
    int r = m ? PySequence_Contains(m.get(), key) : -1;
    if (r < 0) traceback(defining_class(Py_TYPE(self)), "__contains__");
    return r;
}

// self.data = data, through the class's attribute-write rule.
int init_record(PyObject *self, PyObject *data) {
    if (Py_TYPE(self)->tp_setattro == record_setattro) {
        return PyObject_GenericSetAttr(self, g_data, data);
    }
    return PyObject_SetAttr(self, g_data, data);
}

int record_init(PyObject *self, PyObject *args, PyObject *kwds) {
    std::array<PyObject *, 2> a;
    if (bind_args("__init__", Names<2>{g_self, g_data}, self, args, kwds, a) &&
        init_record(self, a[1]) == 0) {
        return 0;
    }
    traceback(defining_class(Py_TYPE(self)), "__init__");
    return -1;
}

int record_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Record *>(self)->data);
    return 0;
}

int record_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<Record *>(self)->data);
    return 0;
}

void record_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, record_dealloc);
    Py_CLEAR(reinterpret_cast<Record *>(self)->data);
    tp->tp_free(self);
    Py_TRASHCAN_END;
    Py_DECREF(tp);
}

// ---------------------------------------------------------------------------------------------
// Functions in the class dict. Each is a built-in function whose `__self__` is the class
// (giving it the qualified name "<class>.<name>"), wrapped so that it binds like a method;
// the instance is its first argument.

PyObject *method_init(PyObject *cls, PyObject *args, PyObject *kwds) {
    std::array<PyObject *, 2> a;
    if (!bind_args("__init__", Names<2>{g_self, g_data}, nullptr, args, kwds, a) ||
        init_record(a[0], a[1]) < 0) {
        return traceback(cls, "__init__");
    }
    Py_RETURN_NONE;
}

template <const char *Name>
PyObject *method_get(PyObject *cls, PyObject *args, PyObject *kwds) {
    std::array<PyObject *, 2> a;
    if (!bind_args(Name, Names<2>{g_self, g_item}, nullptr, args, kwds, a)) {
        return traceback(cls, Name);
    }
    Ref m = data_of(cls, a[0]);
    PyObject *v = m ? map_get(m.get(), a[1]) : nullptr;
    return v ? v : traceback(cls, Name);
}

PyObject *method_setitem(PyObject *cls, PyObject *args, PyObject *kwds) {
    std::array<PyObject *, 3> a;
    if (!bind_args("__setitem__", Names<3>{g_self, g_item, g_value}, nullptr, args, kwds, a)) {
        return traceback(cls, "__setitem__");
    }
    Ref m = data_of(cls, a[0]);
    if (!m || map_set(m.get(), a[1], a[2]) < 0) return traceback(cls, "__setitem__");
    Py_RETURN_NONE;
}

PyObject *method_setattr(PyObject *cls, PyObject *args, PyObject *kwds) {
    std::array<PyObject *, 3> a;
    if (!bind_args("__setattr__", Names<3>{g_self, g_item, g_value}, nullptr, args, kwds, a)) {
        return traceback(cls, "__setattr__");
    }
    int is_data = PyObject_RichCompareBool(a[1], g_data, Py_EQ);
    if (is_data < 0) return traceback(cls, "__setattr__");
    if (is_data) {
        if (PyObject_GenericSetAttr(a[0], a[1], a[2]) < 0) return traceback(cls, "__setattr__");
        Py_RETURN_NONE;
    }
    Ref m = data_of(cls, a[0]);
    if (!m || map_set(m.get(), a[1], a[2]) < 0) return traceback(cls, "__setattr__");
    Py_RETURN_NONE;
}

template <const char *Name, PyObject **Method>
PyObject *method_text(PyObject *cls, PyObject *self) {
    Ref m = data_of(cls, self);
    PyObject *v = m ? PyObject_CallMethodNoArgs(m.get(), *Method) : nullptr;
    return v ? v : traceback(cls, Name);
}

PyObject *method_contains(PyObject *cls, PyObject *args, PyObject *kwds) {
    std::array<PyObject *, 2> a;
    if (!bind_args("__contains__", Names<2>{g_self, g_key}, nullptr, args, kwds, a)) {
        return traceback(cls, "__contains__");
    }
    Ref m = data_of(cls, a[0]);
    int r = m ? PySequence_Contains(m.get(), a[1]) : -1;
    if (r < 0) return traceback(cls, "__contains__");
    return PyBool_FromLong(r);
}

// Property functions for field I: the getter reads m.get(key), the setter stores m[key].
template <std::size_t I>
PyObject *field_get(PyObject *cls, PyObject *self) {
    Ref m = data_of(cls, self);
    PyObject *v = m ? map_get(m.get(), g_field_keys[I]) : nullptr;
    return v ? v : traceback(cls, kFields[I].data());
}

template <std::size_t I>
PyObject *field_set(PyObject *cls, PyObject *args, PyObject *kwds) {
    const char *name = kFields[I].data();
    std::array<PyObject *, 2> a;
    if (!bind_args(name, Names<2>{g_self, g_value}, nullptr, args, kwds, a)) {
        return traceback(cls, name);
    }
    Ref m = data_of(cls, a[0]);
    if (!m || map_set(m.get(), g_field_keys[I], a[1]) < 0) return traceback(cls, name);
    Py_RETURN_NONE;
}

template <typename F>
PyCFunction as_cfunction(F *f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <std::size_t... I>
constexpr std::array<PyCFunction, sizeof...(I)> field_getters(std::index_sequence<I...>) {
    return {{&field_get<I>...}};
}

template <std::size_t... I>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> field_setters(
    std::index_sequence<I...>) {
    return {{&field_set<I>...}};
}

constexpr char kGetItem[] = "__getitem__";
constexpr char kGetAttr[] = "__getattr__";
constexpr char kStr[] = "__str__";
constexpr char kRepr[] = "__repr__";
constexpr int kKw = METH_VARARGS | METH_KEYWORDS;

// Method rows in class order; the text signature before "--" gives the parameter names and
// leaves the docstring empty. The last row is for classes that support `in`.
PyMethodDef g_methods[] = {
    {"__init__", as_cfunction(&method_init), kKw, "__init__(self, data)\n--\n\n"},
    {"__getitem__", as_cfunction(&method_get<kGetItem>), kKw, "__getitem__(self, item)\n--\n\n"},
    {"__setitem__", as_cfunction(&method_setitem), kKw, "__setitem__(self, item, value)\n--\n\n"},
    {"__getattr__", as_cfunction(&method_get<kGetAttr>), kKw, "__getattr__(self, item)\n--\n\n"},
    {"__setattr__", as_cfunction(&method_setattr), kKw, "__setattr__(self, item, value)\n--\n\n"},
    {"__str__", &method_text<kStr, &g_str>, METH_O, "__str__(self)\n--\n\n"},
    {"__repr__", &method_text<kRepr, &g_repr>, METH_O, "__repr__(self)\n--\n\n"},
    {"__contains__", as_cfunction(&method_contains), kKw, "__contains__(self, key)\n--\n\n"},
};

// Docs of the getter and setter definitions (the text signature names the field).
char g_getter_docs[kFieldCount][64];
char g_setter_docs[kFieldCount][64];

void init_field_defs() {
    if (g_getter_defs[0].ml_name) return;
    constexpr auto getters = field_getters(std::make_index_sequence<kFieldCount>{});
    constexpr auto setters = field_setters(std::make_index_sequence<kFieldCount>{});
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const char *name = kFields[i].data();
        std::snprintf(g_getter_docs[i], sizeof g_getter_docs[i], "%s(self)\n--\n\n", name);
        std::snprintf(g_setter_docs[i], sizeof g_setter_docs[i], "%s(self, value)\n--\n\n", name);
        g_getter_defs[i] = {name, getters[i], METH_O, g_getter_docs[i]};
        g_setter_defs[i] = {name, as_cfunction(setters[i]), kKw, g_setter_docs[i]};
    }
}

// ---------------------------------------------------------------------------------------------
// Class construction

PyMemberDef g_members[] = {
    {"data", T_OBJECT_EX, offsetof(Record, data), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

template <typename F>
void *slot_fn(F *f) {
    return reinterpret_cast<void *>(f);
}

// A function of the class `cls`: `__self__` is the class, `__module__` is "corebind".
Ref class_function(PyMethodDef *def, PyObject *cls) {
    return Ref::steal(PyCMethod_New(def, cls, g_module, nullptr));
}

// The property for field `index` of `cls`.
Ref make_property(PyObject *cls, std::size_t index, bool setter) {
    Ref fget = class_function(&g_getter_defs[index], cls);
    if (!fget) return Ref();
    Ref fset = setter ? class_function(&g_setter_defs[index], cls) : Ref::borrow(Py_None);
    if (!fset) return Ref();
    Ref prop = Ref::steal(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PyProperty_Type), fget.get(), fset.get(), nullptr));
    if (prop && reinterpret_cast<PropertyHead *>(prop.get())->fget != fget.get()) {
        g_direct_fields = false;
    }
    return prop;
}

// Builds one class. The type machinery fills the class dict with wrappers of the C slots;
// the dict is then rebuilt to hold what a class statement would: __module__, __slots__,
// the methods, the properties in order, the slot descriptor and __doc__.
Ref make_class(const ClassInfo &info) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, slot_fn(&record_dealloc)},
        {Py_tp_traverse, slot_fn(&record_traverse)},
        {Py_tp_clear, slot_fn(&record_clear)},
        {Py_tp_free, slot_fn(&PyObject_GC_Del)},
        {Py_tp_init, slot_fn(&record_init)},
        {Py_tp_getattro, slot_fn(&record_getattro)},
        {Py_tp_setattro, slot_fn(&record_setattro)},
        {Py_tp_str, slot_fn(&record_str)},
        {Py_tp_repr, slot_fn(&record_repr)},
        {Py_mp_subscript, slot_fn(&record_subscript)},
        {Py_mp_ass_subscript, slot_fn(&record_ass_subscript)},
        {Py_tp_members, g_members},
        {Py_sq_contains, slot_fn(&record_contains)},  // last: dropped for classes without `in`
        {0, nullptr},
    };
    if (!info.contains) slots[std::size(slots) - 2] = {0, nullptr};

    PyType_Spec type_def{info.type_name, static_cast<int>(sizeof(Record)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    Ref cls = Ref::steal(PyType_FromSpec(&type_def));
    if (!cls) return cls;
    auto *tp = reinterpret_cast<PyTypeObject *>(cls.get());
    // Messages name the class without its module, as for a class statement.
    tp->tp_name = PyUnicode_AsUTF8(reinterpret_cast<PyHeapTypeObject *>(tp)->ht_name);
    if (!tp->tp_name) return Ref();

    PyObject *dict = tp->tp_dict;
    Ref data_descr = Ref::borrow(PyDict_GetItemWithError(dict, g_data));
    if (!data_descr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "slot descriptor missing");
        return Ref();
    }
    PyDict_Clear(dict);

    Ref slot_names = Ref::steal(PyList_New(1));
    if (!slot_names) return Ref();
    Py_INCREF(g_data);
    PyList_SET_ITEM(slot_names.get(), 0, g_data);
    if (PyDict_SetItemString(dict, "__module__", g_module) < 0 ||
        PyDict_SetItemString(dict, "__slots__", slot_names.get()) < 0) {
        return Ref();
    }
    for (PyMethodDef &def : g_methods) {
        if (&def == std::end(g_methods) - 1 && !info.contains) break;
        Ref fn = class_function(&def, cls.get());
        Ref method = fn ? Ref::steal(PyInstanceMethod_New(fn.get())) : Ref();
        if (!method || PyDict_SetItemString(dict, def.ml_name, method.get()) < 0) return Ref();
    }
    for (std::size_t i = 0; i < info.field_count; ++i) {
        std::size_t index = field_index(info.fields[i]);
        Ref prop = make_property(cls.get(), index, info.setters);
        if (!prop || PyDict_SetItem(dict, g_field_keys[index], prop.get()) < 0) return Ref();
    }
    if (PyDict_SetItem(dict, g_data, data_descr.get()) < 0 ||
        PyDict_SetItemString(dict, "__doc__", Py_None) < 0) {
        return Ref();
    }
    PyType_Modified(tp);
    return cls;
}

}  // namespace

int add_record_classes(PyObject *module) {
    if (!init_strings()) return -1;
    init_field_defs();
    for (const ClassInfo &info : kClasses) {
        Ref cls = make_class(info);
        if (!cls) return -1;
        const char *name = reinterpret_cast<PyTypeObject *>(cls.get())->tp_name;
        if (PyModule_AddObject(module, name, cls.get()) < 0) return -1;
        cls.release();
    }
    return 0;
}

}  // namespace corebind
