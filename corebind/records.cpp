// Record classes: wrappers that give a mapping (usually one record dict) attribute access.
//
// Each class is made by calling `type` with the namespace a class statement would build:
// `__module__`, `__qualname__`, `__slots__ = ["data"]`, the methods and one `property` per named
// field. The interpreter thus owns the layout, deallocation, garbage collection and class dict,
// as for any Python class. Afterwards a few C slots of the new type point at functions here:
// attribute read and subscript (speed), item deletion (TypeError, as there is no __delitem__),
// no sequence item slot (so iteration and `in` do not loop over indexes for ever) and __init__
// (argument errors in the module's wording). Attribute write keeps the interpreter's dispatch to
// the class's `__setattr__` before 3.13, so that `object.__setattr__` accepts the instances as
// for a Python class.
//
// The methods and property functions are `record_function` objects, a kind of the module's
// function-like type (function_type.h): they bind to instances as Python functions do, and the
// interpreter's dispatch calls them without making a bound method first.

#include "records.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "function_type.h"
#include "private_api.h"
#include "pyref.h"
#include "runtime.h"

namespace corebind {
namespace {

constexpr const char *kModuleName = "corebind";

// Instance layout of a class with `__slots__ = ["data"]` and base `object`; checked against the
// type `type` builds before the C slots below read the slot directly.
struct Record {
    PyObject ob_base;
    PyObject *data;  // the wrapped mapping; null before __init__ or after `del r.data`
};

// ---------------------------------------------------------------------------------------------
// Class tables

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
    const char *name;
    const std::string_view *fields;
    std::size_t field_count;
    bool setters;   // whether the properties have setters
    bool contains;  // whether the class supports `in`
};

constexpr ClassInfo kClasses[] = {
    {"QuoteItemLikeDict2", kQuoteFields, std::size(kQuoteFields), false, false},
    {"TickLikeDict2", kTickFields, std::size(kTickFields), true, false},
    {"BarLikeDict2", kBarFields, std::size(kBarFields), true, true},
    {"ObjectLikeDict2", nullptr, 0, false, false},
};
constexpr std::size_t kClassCount = std::size(kClasses);

// ---------------------------------------------------------------------------------------------
// Process-wide objects. The module can be initialised once per process, so these are created
// once and deliberately kept for the life of the process.

PyObject *g_data;                             // "data"
PyObject *g_get;                              // "get"
PyObject *g_str;                              // "__str__"
PyObject *g_repr;                             // "__repr__"
PyObject *g_self, *g_item, *g_value, *g_key;  // parameter names
PyObject *g_module;                           // "corebind"
PyObject *g_object_dict;                      // a copy of object's namespace (it never changes)
PyObject *g_object_setattr;                   // object.__setattr__
bool g_object_names_underscored = true;       // whether every name of object's starts with _
PyTypeObject g_function_storage;              // record_function, readied once
PyTypeObject *g_function_type;                // &g_function_storage once ready
bool g_direct_fields = true;                  // whether property_getter reads property getters

bool init_strings() {
    if (g_module) return true;  // created last
    const std::pair<PyObject **, const char *> names[] = {
        {&g_data, "data"}, {&g_get, "get"},   {&g_str, "__str__"}, {&g_repr, "__repr__"},
        {&g_self, "self"}, {&g_item, "item"}, {&g_value, "value"}, {&g_key, "key"}};
    for (const auto &[slot, text] : names) {
        if (!(*slot = PyUnicode_InternFromString(text))) return false;
    }
    return (g_module = PyUnicode_InternFromString(kModuleName)) != nullptr;
}

bool init_object_names() {
    if (g_object_setattr) return true;  // created last
    auto *object = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    Ref proxy = Ref::steal(PyObject_GetAttrString(object, "__dict__"));
    Ref dict = Ref::steal(PyDict_New());
    if (!proxy || !dict || PyDict_Merge(dict.get(), proxy.get(), 1) < 0) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) == 0 ||
            PyUnicode_READ_CHAR(key, 0) != '_') {
            g_object_names_underscored = false;
        }
    }
    g_object_dict = dict.release();
    return (g_object_setattr = PyObject_GetAttrString(object, "__setattr__")) != nullptr;
}

// False when `name` cannot be one of object's names, which saves a lookup for most misses.
[[maybe_unused]] bool might_be_object_name(PyObject *name) {
    return !g_object_names_underscored || !PyUnicode_CheckExact(name) ||
           PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_READ_CHAR(name, 0) == '_';
}

// The classes as made, for the C slots. The references are kept for the life of the process.
struct ClassState {
    PyTypeObject *type = nullptr;
    PyObject *dict = nullptr;  // the class namespace
    PyObject *mro = nullptr;   // (class, object), as made
};
ClassState g_classes[kClassCount];

const ClassState *state_of(PyTypeObject *tp) {
    for (const ClassState &c : g_classes) {
        if (c.type == tp) return &c;
    }
    return nullptr;
}

// The record class among the bases of `tp` (a record class or a subclass of one).
PyTypeObject *record_class_of(PyTypeObject *tp) {
    while (tp && !state_of(tp)) tp = tp->tp_base;
    return tp;
}

// ---------------------------------------------------------------------------------------------
// Errors

// The name of a record class in tracebacks.
const char *class_name(PyTypeObject *cls) {
    return cls ? cls->tp_name : "?";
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

// The interpreter's recursion guard, held around every call out of a record that can come
// back into a record (a mapping that is a record, or reaches one through its own methods):
// a record that wraps itself, or a long chain of them, raises RecursionError instead of
// overflowing the C stack. Exact dicts never call back, so their paths go without it.
class RecursionGuard {
  public:
    RecursionGuard() : entered_(Py_EnterRecursiveCall(" in a record") == 0) {}
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    explicit operator bool() const { return entered_; }

  private:
    bool entered_;
};

// Whether `data` on an instance of `tp` (the record class `cls` or a subclass of it) is the
// record class's own slot: 1; 0 when a class before `cls` in the MRO defines `data` itself
// (a slot of its own, a property, ...), which the attribute then reads; -1 with an exception.
int uses_record_slot(PyTypeObject *tp, PyObject *cls) {
    if (reinterpret_cast<PyObject *>(tp) == cls) return 1;
    Ref mro = Ref::borrow(tp->tp_mro);  // a key's comparison may run code that rebuilds it
    if (!mro) return 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro.get(), i);
        if (base == cls) return 1;
        PyObject *ns = reinterpret_cast<PyTypeObject *>(base)->tp_dict;
        int defines = ns ? PyDict_Contains(ns, g_data) : 0;
        if (defines) return defines < 0 ? -1 : 0;
    }
    return 1;
}

// The mapping behind `self` for a function of `cls`: the slot for instances of `cls` whose
// class reads it as `data`, else whatever `self.data` gives (the functions can be called on
// any object, and a subclass may declare a slot `data` of its own).
Ref data_of(PyObject *cls, PyObject *self) {
    if (cls && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject *>(cls))) {
        int slot = uses_record_slot(Py_TYPE(self), cls);
        if (slot) return slot > 0 ? slot_data(self) : Ref();
    }
    RecursionGuard guard;
    return guard ? Ref::steal(PyObject_GetAttr(self, g_data)) : Ref();
}

// d[key] as a new reference in `out`: 1 when found, 0 when missing, -1 with an exception set.
int dict_get(PyObject *d, PyObject *key, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(d, key, out);  // no separate error check (a thread-state lookup)
#else
    *out = PyDict_GetItemWithError(d, key);
    if (!*out) return PyErr_Occurred() ? -1 : 0;
    Py_INCREF(*out);
    return 1;
#endif
}

// m.get(key): the stored value or None.
PyObject *map_get(PyObject *m, PyObject *key) {
    if (PyDict_CheckExact(m)) {
        PyObject *v;
        int found = dict_get(m, key, &v);
        if (found) return found < 0 ? nullptr : v;
        Py_RETURN_NONE;
    }
    RecursionGuard guard;
    return guard ? PyObject_CallMethodOneArg(m, g_get, key) : nullptr;
}

// m[key] = value.
int map_set(PyObject *m, PyObject *key, PyObject *value) {
    if (PyDict_CheckExact(m)) return PyDict_SetItem(m, key, value);
    RecursionGuard guard;
    return guard ? PyObject_SetItem(m, key, value) : -1;
}

// m.__str__() or m.__repr__().
PyObject *map_text(PyObject *m, PyObject *method) {
    if (PyDict_CheckExact(m)) return method == g_str ? PyObject_Str(m) : PyObject_Repr(m);
    RecursionGuard guard;
    return guard ? PyObject_CallMethodNoArgs(m, method) : nullptr;
}

// key in m: 1, 0, or -1 with an exception set.
int map_contains(PyObject *m, PyObject *key) {
    if (PyDict_CheckExact(m)) return PyDict_Contains(m, key);
    RecursionGuard guard;
    return guard ? PySequence_Contains(m, key) : -1;
}

// name == "data" by string equality: 1, 0, or -1 with an exception set.
int is_data_name(PyObject *name) {
    if (name == g_data) return 1;
    if (PyUnicode_CheckExact(name)) {
        // Interned strings are equal only when identical; g_data is interned.
        return !PyUnicode_CHECK_INTERNED(name) && PyUnicode_Compare(name, g_data) == 0;
    }
    return PyObject_RichCompareBool(name, g_data, Py_EQ);
}

// The base object's assignment of `value` to `name` on `self` (for a name equal to "data").
int object_setattr(PyObject *self, PyObject *name, PyObject *value) {
    // On the record classes themselves object.__setattr__ comes down to the generic rule; on
    // anything else it also refuses targets such as types, so it is called as it is.
    if (state_of(Py_TYPE(self))) return PyObject_GenericSetAttr(self, name, value);
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(g_object_setattr, self, name, value, nullptr));
    return r ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Functions of the classes (methods and property functions)

struct Function;
// Runs a function on its bound arguments (in parameter order; all present).
using Impl = PyObject *(*)(Function *fn, PyObject *const *a);

struct FunctionDef {
    const char *name;  // null for field functions, which carry the field's name
    const char *text_signature;
    Py_ssize_t nparams;  // 1: one positional argument only; else by position or keyword
    PyObject **params[3];
    Impl impl;
};

struct Function {
    FunctionHead head;  // a field function's name is its field's, also the mapping key
    const FunctionDef *def;
    const char *name;  // head.name's text, for argument errors
    PyObject *cls;     // the record class, set once the class exists
};

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *fn = reinterpret_cast<Function *>(callable);
    const FunctionDef &def = *fn->def;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == def.nparams) {  // all arguments by position, as the interpreter calls
        PyObject *r = def.impl(fn, args);
        return r ? r : function_error(fn->head);
    }
    PyObject *a[3];
    if (def.nparams == 1) {
        // The interpreter's wording for a built-in function of one positional argument.
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", fn->name);
            return function_error(fn->head);
        }
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                         fn->name, nargs);
            return function_error(fn->head);
        }
        a[0] = args[0];
    } else {
        PyObject *names[3];
        for (Py_ssize_t i = 0; i < def.nparams; ++i) names[i] = *def.params[i];
        if (!bind_arguments(fn->name, args, nargs, kwnames, names, def.nparams, def.nparams, a)) {
            return function_error(fn->head);
        }
    }
    PyObject *r = def.impl(fn, a);
    return r ? r : function_error(fn->head);
}

PyObject *impl_init(Function *, PyObject *const *a) {
    if (PyObject_SetAttr(a[0], g_data, a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// __getitem__ and __getattr__: m.get(item).
PyObject *impl_get(Function *fn, PyObject *const *a) {
    Ref m = data_of(fn->cls, a[0]);
    return m ? map_get(m.get(), a[1]) : nullptr;
}

PyObject *impl_setitem(Function *fn, PyObject *const *a) {
    Ref m = data_of(fn->cls, a[0]);
    if (!m || map_set(m.get(), a[1], a[2]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// "data" goes to the base object's assignment, any other name into the mapping.
PyObject *impl_setattr(Function *fn, PyObject *const *a) {
    int is_data = is_data_name(a[1]);
    if (is_data < 0) return nullptr;
    if (is_data) {
        if (object_setattr(a[0], a[1], a[2]) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    return impl_setitem(fn, a);
}

template <PyObject **Method>
PyObject *impl_text(Function *fn, PyObject *const *a) {
    Ref m = data_of(fn->cls, a[0]);
    return m ? map_text(m.get(), *Method) : nullptr;
}

PyObject *impl_contains(Function *fn, PyObject *const *a) {
    Ref m = data_of(fn->cls, a[0]);
    int r = m ? map_contains(m.get(), a[1]) : -1;
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

PyObject *impl_field_get(Function *fn, PyObject *const *a) {
    Ref m = data_of(fn->cls, a[0]);
    return m ? map_get(m.get(), fn->head.name) : nullptr;
}

PyObject *impl_field_set(Function *fn, PyObject *const *a) {
    Ref m = data_of(fn->cls, a[0]);
    if (!m || map_set(m.get(), fn->head.name, a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Methods in class order. The last row is for classes that support `in`.
const FunctionDef kMethods[] = {
    {"__init__", "(self, data)", 2, {&g_self, &g_data}, impl_init},
    {"__getitem__", "(self, item)", 2, {&g_self, &g_item}, impl_get},
    {"__setitem__", "(self, item, value)", 3, {&g_self, &g_item, &g_value}, impl_setitem},
    {"__getattr__", "(self, item)", 2, {&g_self, &g_item}, impl_get},
    {"__setattr__", "(self, item, value)", 3, {&g_self, &g_item, &g_value}, impl_setattr},
    {"__str__", "(self)", 1, {&g_self}, impl_text<&g_str>},
    {"__repr__", "(self)", 1, {&g_self}, impl_text<&g_repr>},
    {"__contains__", "(self, key)", 2, {&g_self, &g_key}, impl_contains},
};
const FunctionDef kFieldGetter{nullptr, "(self)", 1, {&g_self}, impl_field_get};
const FunctionDef kFieldSetter{nullptr, "(self, value)", 2, {&g_self, &g_value}, impl_field_set};

PyObject *function_doc(PyObject *, void *) {
    Py_RETURN_NONE;
}

PyObject *function_text_signature(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<Function *>(self)->def->text_signature);
}

// Besides the shared names: no docstring, read through the instance, and the signature.
const PyGetSetDef kFunctionGetset[] = {
    {"__doc__", function_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", function_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<Function *>(self)->cls);
    return 0;
}

int function_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<Function *>(self)->cls);
    return 0;
}

bool init_function_type() {
    if (g_function_type) return true;
    // A method descriptor: the interpreter's dispatch calls it without a bound method.
    g_function_type = make_function_type(
        g_function_storage,
        {"corebind.record_function", static_cast<int>(sizeof(Function)),
         Py_TPFLAGS_METHOD_DESCRIPTOR, function_traverse, function_clear, kFunctionGetset});
    return g_function_type != nullptr;
}

// A new function `name` (for a field function, the field's name) of the class named
// `class_name`; its class is set once the class exists.
Ref make_function(const FunctionDef &def, PyObject *class_name, PyObject *name) {
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%U", class_name, name));
    if (!qualname) return Ref();
    auto *fn = new_function<Function>(g_function_type, function_vectorcall, name, qualname.get());
    if (!fn) return Ref();
    fn->def = &def;
    fn->name = PyUnicode_AsUTF8(name);  // made by new_function, kept with the str
    fn->cls = nullptr;
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject *>(fn));
}

// ---------------------------------------------------------------------------------------------
// C slots of the record classes (not of subclasses, which dispatch through the class dict)

// Ordinary lookup of `name` on a record class (MRO: the class, then object): 1 with a new
// reference in `out`, 0 when not found, -1 with an exception set.
int class_lookup(const ClassState &cs, PyObject *name, PyObject **out) {
#ifdef COREBIND_TYPE_LOOKUP
    *out = private_api::type_lookup(cs.type, name);
    Py_XINCREF(*out);
    return *out != nullptr;
#else
    int r = dict_get(cs.dict, name, out);
    if (r == 0 && might_be_object_name(name)) r = dict_get(g_object_dict, name, out);
    return r;
#endif
}

// Attribute read fallback (__getattr__): m.get(name).
PyObject *getattr_fallback(PyTypeObject *tp, PyObject *self, PyObject *name) {
    Ref m = slot_data(self);
    PyObject *v = m ? map_get(m.get(), name) : nullptr;
    return v ? v : add_traceback(class_name(record_class_of(tp)), "__getattr__");
}

// `descr` (found for `name` on the record class `tp`) read on `self`, when it is one of the
// class's field properties: what its getter returns, with the fallback where the getter raises
// AttributeError, without calling through the property. Returns false, with nothing done, for
// any other descriptor; else true with the result (or null and an exception) in `out`.
bool read_field(PyTypeObject *tp, PyObject *self, PyObject *descr, PyObject *name, PyObject **out) {
    PyObject *data = reinterpret_cast<Record *>(self)->data;
    if (!g_direct_fields || !data || !Py_IS_TYPE(descr, &PyProperty_Type)) return false;
    PyObject *fget = private_api::property_getter(descr);
    if (!fget || !Py_IS_TYPE(fget, g_function_type)) return false;
    auto *fn = reinterpret_cast<Function *>(fget);
    if (fn->def != &kFieldGetter || fn->cls != reinterpret_cast<PyObject *>(tp)) return false;
    Ref held = Ref::borrow(fget);  // the mapping's code may replace the property meanwhile
    Ref m = Ref::borrow(data);
    *out = map_get(m.get(), fn->head.name);
    if (*out || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        if (!*out) function_error(fn->head);
        return true;
    }
    PyErr_Clear();
    *out = getattr_fallback(tp, self, name);
    return true;
}

// Attribute read: ordinary lookup, then m.get(name) when it finds nothing (also when a property
// getter raised AttributeError).
//
// Instances have no attribute dict, so ordinary lookup is the class lookup, then the
// descriptor's __get__ for what is found there, or the object found. Doing it here lets a miss
// go to the fallback without building an AttributeError first.
PyObject *record_getattro(PyObject *self, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(self);
    const ClassState *cs = state_of(tp);
    if (!cs || tp->tp_mro != cs->mro) {  // bases were reassigned: the interpreter's lookup
        PyObject *v = PyObject_GenericGetAttr(self, name);
        if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
        PyErr_Clear();
        return getattr_fallback(tp, self, name);
    }
    PyObject *found;
    int r = class_lookup(*cs, name, &found);
    if (r <= 0) return r < 0 ? nullptr : getattr_fallback(tp, self, name);
    Ref descr = Ref::steal(found);  // held: the getter may change the class namespace
    PyObject *v;
    if (read_field(tp, self, found, name, &v)) return v;
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    v = get ? get(found, self, reinterpret_cast<PyObject *>(tp)) : descr.release();
    if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
    PyErr_Clear();
    return getattr_fallback(tp, self, name);
}

PyObject *record_subscript(PyObject *self, PyObject *key) {
    Ref m = slot_data(self);
    PyObject *v = m ? map_get(m.get(), key) : nullptr;
    return v ? v : add_traceback(class_name(record_class_of(Py_TYPE(self))), "__getitem__");
}

int record_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    if (!value) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object doesn't support item deletion",
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    Ref m = slot_data(self);
    if (m && map_set(m.get(), key, value) == 0) return 0;
    add_traceback(class_name(record_class_of(Py_TYPE(self))), "__setitem__");
    return -1;
}

#if PY_VERSION_HEX >= 0x030D0000
// Attribute write, as the class's __setattr__ does it, without the dispatch through the class
// namespace. From 3.13 on, object.__setattr__ accepts instances of a class whose C-level
// attribute write is its own (its check is kept for types), so the slot can be set; before,
// it refuses them, and the classes keep the interpreter's dispatch to __setattr__.
int record_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!value) return PyObject_GenericSetAttr(self, name, nullptr);  // object.__delattr__
    int is_data = is_data_name(name);
    if (is_data) return is_data < 0 ? -1 : PyObject_GenericSetAttr(self, name, value);
    Ref m = slot_data(self);
    if (m && map_set(m.get(), name, value) == 0) return 0;
    add_traceback(class_name(record_class_of(Py_TYPE(self))), "__setattr__");
    return -1;
}
#endif

// __init__(self, data): self.data = data, through the class's attribute-write rule.
int record_init(PyObject *self, PyObject *args, PyObject *kwds) {
    const std::array<PyObject *, 2> names{g_self, g_data};
    std::array<PyObject *, 2> a;
    if (bind_arguments("__init__", self, args, kwds, names.data(), 2, a.data()) &&
        PyObject_SetAttr(self, g_data, a[1]) == 0) {
        return 0;
    }
    add_traceback(class_name(record_class_of(Py_TYPE(self))), "__init__");
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Class construction

// Every function of one class: its methods, and a getter and a setter per field.
constexpr std::size_t kMaxFunctions = [] {
    std::size_t fields = 0;
    for (const ClassInfo &info : kClasses)
        fields = info.field_count > fields ? info.field_count : fields;
    return std::size(kMethods) + 2 * fields;
}();
struct Functions {
    std::array<Ref, kMaxFunctions> made;
    std::size_t count = 0;
    void add(Ref fn) { made[count++] = std::move(fn); }
};

// The namespace a class statement would build; `functions` receives every function made.
Ref make_namespace(const ClassInfo &info, PyObject *name, Functions &functions) {
    Ref ns = Ref::steal(PyDict_New());
    Ref slot_names = Ref::steal(PyList_New(1));
    if (!ns || !slot_names) return Ref();
    Py_INCREF(g_data);
    PyList_SET_ITEM(slot_names.get(), 0, g_data);
    if (PyDict_SetItemString(ns.get(), "__module__", g_module) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", name) < 0 ||
        PyDict_SetItemString(ns.get(), "__slots__", slot_names.get()) < 0) {
        return Ref();
    }
    for (const FunctionDef &def : kMethods) {
        if (&def == std::end(kMethods) - 1 && !info.contains) break;
        Ref fn_name = Ref::steal(PyUnicode_InternFromString(def.name));
        Ref fn = fn_name ? make_function(def, name, fn_name.get()) : Ref();
        if (!fn || PyDict_SetItem(ns.get(), fn_name.get(), fn.get()) < 0) return Ref();
        functions.add(std::move(fn));
    }
    for (std::size_t i = 0; i < info.field_count; ++i) {
        const char *field = info.fields[i].data();
        Ref key = Ref::steal(PyUnicode_InternFromString(field));
        Ref fget = key ? make_function(kFieldGetter, name, key.get()) : Ref();
        if (!fget) return Ref();
        Ref fset =
            info.setters ? make_function(kFieldSetter, name, key.get()) : Ref::borrow(Py_None);
        if (!fset) return Ref();
        Ref prop = Ref::steal(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject *>(&PyProperty_Type), fget.get(), fset.get(), nullptr));
        if (prop && private_api::property_getter(prop.get()) != fget.get()) {
            g_direct_fields = false;  // unknown property layout: take the public path
        }
        if (!prop || PyDict_SetItem(ns.get(), key.get(), prop.get()) < 0) return Ref();
        functions.add(std::move(fget));
        if (info.setters) functions.add(std::move(fset));
    }
    return ns;
}

Ref make_class(const ClassInfo &info, ClassState &state) {
    Ref name = Ref::steal(PyUnicode_InternFromString(info.name));
    if (!name) return Ref();
    Functions functions;
    Ref ns = make_namespace(info, name.get(), functions);
    Ref cls =
        ns ? Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "O(O)O",
                                              name.get(), &PyBaseObject_Type, ns.get()))
           : Ref();
    if (!cls) return Ref();
    for (std::size_t i = 0; i < functions.count; ++i) {
        Ref &fn = functions.made[i];
        Py_INCREF(cls.get());
        reinterpret_cast<Function *>(fn.get())->cls = cls.get();
    }
    auto *tp = reinterpret_cast<PyTypeObject *>(cls.get());
    if (tp->tp_basicsize != sizeof(Record) || tp->tp_itemsize != 0 || tp->tp_dictoffset != 0 ||
        tp->tp_weaklistoffset != 0 || !tp->tp_as_mapping || !tp->tp_as_sequence) {
        PyErr_Format(PyExc_SystemError, "unexpected layout of class %s", info.name);
        return Ref();
    }
    tp->tp_init = record_init;
    tp->tp_getattro = record_getattro;
#if PY_VERSION_HEX >= 0x030D0000
    tp->tp_setattro = record_setattro;
#endif
    tp->tp_as_mapping->mp_subscript = record_subscript;
    tp->tp_as_mapping->mp_ass_subscript = record_ass_subscript;
    tp->tp_as_sequence->sq_item = nullptr;
    tp->tp_as_sequence->sq_ass_item = nullptr;
    PyType_Modified(tp);

    state.type = tp;
    state.dict = tp->tp_dict;  // a heap type's namespace, valid as long as the class
    state.mro = tp->tp_mro;
    Py_INCREF(tp);
    Py_INCREF(state.mro);
    return cls;
}

}  // namespace

int add_record_classes(PyObject *module) {
    if (!init_strings() || !init_object_names() || !init_function_type()) return -1;
    for (std::size_t i = 0; i < kClassCount; ++i) {
        Ref cls = make_class(kClasses[i], g_classes[i]);
        if (!cls || PyModule_AddObject(module, kClasses[i].name, cls.get()) < 0) return -1;
        cls.release();
    }
    return 0;
}

}  // namespace corebind
