// Module-wide helpers shared by the module frame, the wrappers and the records.
#pragma once

#include <Python.h>

#include <cstdint>

#include "pending_error.h"
#include "private_api.h"
#include "pyref.h"

namespace corebind {

// The module whose namespace the wrappers read: set when its initialisation starts, kept
// once it succeeds, cleared when it fails. Setting it the first time also keeps the builtins
// module's namespace (and, from 3.12 on, watches both for the cache of Global, where a
// watcher id is free); false with an error set.
PyObject *module_dict();
bool set_module(PyObject *module);

// Whether `module` is that module; else false with RuntimeError set (a module object whose
// initialisation failed keeps its functions, which must not reach another namespace).
namespace detail {
extern PyObject *live_module;
extern PyObject *namespaces[2];  // the module's and the builtins module's, null before set_module
bool raise_failed_init();
}  // namespace detail
inline bool check_module(PyObject *module) {
    return (module && module == detail::live_module) || detail::raise_failed_init();
}

// A module global read at call time, falling back to the interpreter's builtins module
// (not the calling frame's `__builtins__`, which exec() lets a caller replace). Rebinding or
// deleting the global takes effect on the next call: from 3.12 on, a dict watcher on both
// namespaces invalidates every cached value on any change; before 3.12 a cached value holds
// while both namespaces keep the version tags they had (private_api.h); else, or when no
// watcher id is free, each read is one lookup of an interned key (hash cached). The cache holds a
// strong reference to what it caches, so that a value stays alive even if someone else
// removes the watcher (changes are then seen only once the namespace no longer holds the
// cached value); it is released on the next change and when the namespace goes.
class Global {
  public:
    explicit Global(const char *name);
    Global(const Global &) = delete;
    Global &operator=(const Global &) = delete;
    // A new reference, or null with NameError set. Owned by the caller: code that runs while
    // the value is used (a comparison, a truth test) may rebind the global and so drop the
    // namespace's reference.
    Ref get() {
#if PY_VERSION_HEX >= 0x030C0000
        // A value that only the cache still holds has left the namespace (someone removed
        // the watcher): looked up again.
        if (value_ && generation_ == namespace_generation && Py_REFCNT(value_) > 1)
            return Ref::borrow(value_);
#elif defined(COREBIND_DICT_VERSION)
        // Neither namespace changed since the lookup: the value found then is still the one a
        // lookup gives, and still held by its namespace (so the cache needs no reference of
        // its own, and keeps nothing alive that the namespaces let go). Inline: each event
        // reads two globals. seen_ is cleared whenever the module is set, so the namespaces
        // are those of the lookup.
        if (seen_ && private_api::dict_version(detail::namespaces[0]) == versions_[0] &&
            private_api::dict_version(detail::namespaces[1]) == versions_[1])
            return Ref::borrow(seen_);
#endif
        return lookup();
    }

    // Bumped by the watcher before any change of either namespace.
    static uint64_t namespace_generation;
    // Drops every cached value: all of them when `all`, else those that something besides
    // the cache still holds (a watcher callback may not run code that a release could start).
    static void release_cached(bool all);

  private:
    Ref lookup();

    const char *name_;
    PyObject *key_ = nullptr;    // interned name, created on first use
    PyObject *value_ = nullptr;  // strong reference while cached
    uint64_t generation_ = 0;
#ifdef COREBIND_DICT_VERSION
    PyObject *seen_ = nullptr;   // borrowed, valid while the tags below hold
    uint64_t versions_[2] = {};  // the namespaces' version tags when seen_ was found
#endif
    Global *next_;  // every Global, for release_cached
};

// The globals read on several paths, one cache each.
extern Global g_success;  // VAVE_OPERATE_SUCCESS
extern Global g_is_py2;   // IS_PY2

// Adds a traceback entry to the exception being raised, as a Python-level frame would, naming
// the function "corebind.<qualname>", or "corebind.<qualname>.<member>" when a member is given
// (a record class and its method); a null qualname names the module's initialisation, "init
// corebind". The one traceback helper of the module. Returns null, for return statements.
PyObject *add_traceback(const char *qualname, const char *member = nullptr);

// Binds vectorcall arguments to `total` named parameters (by position or keyword).
// out[] receives borrowed references in parameter order; parameters from
// `required` on stay null when absent. Returns false with TypeError set.
bool bind_arguments(const char *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject *const *names, Py_ssize_t required, Py_ssize_t total, PyObject **out);

// The same for a call given as a tuple and a keyword dict (tp_init and the like), every
// parameter required; `self`, when not null, is bound to the first parameter.
bool bind_arguments(const char *func, PyObject *self, PyObject *args, PyObject *kwds,
                    PyObject *const *names, Py_ssize_t total, PyObject **out);

}  // namespace corebind
