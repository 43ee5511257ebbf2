// Event delivery: the engine calls callback_wrapper once per event, on a thread
// that is inside an engine call made from Python.
#include "callback.h"

#include <cstring>
#include <utility>

#include "private_api.h"
#include "runtime.h"

namespace corebind {
namespace {

Global g_f("f");

// Topics repeat from event to event; keep the last one's object, and its text as bytes, to
// skip decoding it again. Plain pointers, never released: nothing may release a Python object
// after the interpreter is gone.
struct TopicCache {
    PyObject *text = nullptr;  // bytes
    PyObject *obj = nullptr;   // str, or the same bytes when events give topics as bytes
    bool py2 = false;
};
TopicCache g_topic;

// The event's topic, taken before any Python code runs: that code may re-enter the engine,
// which may then reuse the event's storage. The cached object when the topic is the cached
// one's text, else a bytes copy of the text.
struct Topic {
    Ref cached;
    bool cached_py2 = false;
    Ref text;
};

bool take_topic(const char *topic, Topic &t) {
    const TopicCache &c = g_topic;
    // The cached text came from a C string, so it holds no NUL: strcmp is exact.
    if (c.obj && std::strcmp(topic, PyBytes_AS_STRING(c.text)) == 0) {
        t.cached = Ref::borrow(c.obj);
        t.cached_py2 = c.py2;
        return true;
    }
    t.text = Ref::steal(PyBytes_FromString(topic));
    return static_cast<bool>(t.text);
}

PyObject *topic_object(const Topic &t, bool py2) {
    if (t.cached && t.cached_py2 == py2) return Ref::borrow(t.cached.get()).release();
    // The text: the copy, or that of the cached object in its other form (a strict decode, so
    // its UTF-8 form is the topic's exact bytes). Not the cache's own, which events delivered
    // meanwhile may have replaced.
    Ref owned = !t.cached      ? Ref::borrow(t.text.get())
                : t.cached_py2 ? Ref::borrow(t.cached.get())
                               : Ref::steal(PyUnicode_AsUTF8String(t.cached.get()));
    PyObject *text = owned.get();
    if (!text) return nullptr;
    PyObject *obj =
        py2 ? Ref::borrow(text).release()
            : PyUnicode_DecodeUTF8(PyBytes_AS_STRING(text), PyBytes_GET_SIZE(text), "strict");
    if (obj) {
        // The old entries are an exact bytes and str: releasing them runs no code.
        TopicCache &c = g_topic;
        PyObject *old_text = c.text, *old_obj = c.obj;
        c.text = Ref::borrow(text).release();
        c.obj = Ref::borrow(obj).release();
        c.py2 = py2;
        Py_XDECREF(old_text);
        Py_XDECREF(old_obj);
    }
    return obj;
}

bool deliver(const char *topic, const char *data, int len) {
    // The topic and the payload first: every step after this one can run Python code.
    Topic t;
    if (topic && !take_topic(topic, t)) return false;
    Ref data_obj;
    if (len >= 0 && (data || len == 0)) {
        data_obj = Ref::steal(PyBytes_FromStringAndSize(data ? data : "", len));
        if (!data_obj) return false;
    }
    Ref is_py2 = g_is_py2.get();  // owned: its __bool__ may rebind the global
    if (!is_py2) return false;
    // The usual bools without a call (the same answer as PyObject_IsTrue).
    const int py2 = is_py2.get() == Py_False  ? 0
                    : is_py2.get() == Py_True ? 1
                                              : PyObject_IsTrue(is_py2.get());
    if (py2 < 0) return false;
    if (!topic) {
        PyErr_SetString(PyExc_ValueError, "event without a topic");
        return false;
    }
    Ref topic_obj = Ref::steal(topic_object(t, py2 != 0));
    if (!topic_obj) return false;
    Ref f = g_f.get();  // owned: the call may rebind or delete the global
    if (!f) return false;
    if (!data_obj) {
        if (!data && len > 0) {
            PyErr_Format(PyExc_ValueError, "event of %d bytes without data", len);
            return false;
        }
        data_obj = Ref::steal(PyBytes_FromStringAndSize("", len));  // raises for len < 0
        if (!data_obj) return false;
    }
    // The spare first slot lets a bound method (strategy.on_event) prepend `self` in place.
    PyObject *args[] = {nullptr, topic_obj.get(), data_obj.get()};
    Ref result = Ref::steal(
        PyObject_Vectorcall(f.get(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return static_cast<bool>(result);
}

#if PY_VERSION_HEX >= 0x030E0000
// From 3.14 on, PyErr_PrintEx marks a KeyboardInterrupt it prints as unhandled, and the process
// then ends with the interrupt's exit status (130) when the program finishes, however long
// after. An interrupt from the callable is reported and swallowed like any other error, so it
// is printed here the way PyErr_PrintEx prints all others: kept in sys.last_exc, last_type,
// last_value and last_traceback, announced to audit hooks, then handed to sys.excepthook.
void print_interrupt() {
    qx::PendingError error;
    Ref exc = Ref::borrow(error.exception());
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.get()));
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
    if (!tb) tb = Ref::borrow(Py_None);
    const std::pair<const char *, PyObject *> last[] = {
        {"last_exc", exc.get()},
        {"last_type", type},
        {"last_value", exc.get()},
        {"last_traceback", tb.get()},
    };
    for (const auto &[name, value] : last) {
        if (PySys_SetObject(name, value) < 0) PyErr_Clear();
    }
    Ref hook = Ref::borrow(PySys_GetObject("excepthook"));
    if (PySys_Audit("sys.excepthook", "OOOO", hook ? hook.get() : Py_None, type, exc.get(),
                    tb.get()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {  // an audit hook vetoes the print
            PyErr_Clear();
            return;
        }
        PyErr_FormatUnraisable("Exception ignored in audit hook");
    }
    if (!hook) {
        PySys_WriteStderr("sys.excepthook is missing\n");
        PyErr_DisplayException(exc.get());
        return;
    }
    PyObject *args[] = {type, exc.get(), tb.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(hook.get(), args, 3, nullptr));
    if (result) return;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_PrintEx(0);  // the hook's SystemExit ends the process, as at top level
        return;
    }
    qx::PendingError hook_error_taken;
    Ref hook_error = Ref::borrow(hook_error_taken.exception());
    PySys_WriteStderr("Error in sys.excepthook:\n");
    PyErr_DisplayException(hook_error.get());
    PySys_WriteStderr("\nOriginal exception was:\n");
    PyErr_DisplayException(exc.get());
}
#endif

// Prints the error as the interpreter does at top level (SystemExit ends the process there).
void print_error() {
#if PY_VERSION_HEX >= 0x030E0000
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return print_interrupt();
#endif
    PyErr_PrintEx(1);
}

// Prints the error, then hands the same error to the unraisable hook.
void report() {
    add_traceback("callback_wrapper");
    qx::PendingError error;
    error.restore();
    print_error();
    error.restore();
    Ref where = Ref::steal(PyUnicode_FromString("corebind.callback_wrapper"));
    PyErr_WriteUnraisable(where.get());
}

// From 3.13 on a thread has a current thread state exactly while it holds the lock (one
// thread-local read); before, the thread-state slot is shared and the longer check is needed.
bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif defined(COREBIND_LOCK_HOLDER)
    return private_api::this_thread_holds_lock();  // the lock holder's state, made here
#else
    return PyGILState_Check() != 0;
#endif
}

[[noreturn]] void no_interpreter_lock() {
    Py_FatalError(
        "the engine delivered an event on a thread that does not hold the Python interpreter "
        "lock; events may arrive only during a call into the engine made from Python");
}

}  // namespace
}  // namespace corebind

// Runs on the thread that is inside an engine call made from Python, which holds the
// interpreter lock for the whole call; the callback therefore does not take it. An engine
// that calls it on any other thread breaks that contract: taking the lock there could
// deadlock against the thread waiting in the engine, and running without it corrupts the
// interpreter, so the process stops with a message naming the cause.
extern "C" void callback_wrapper(const char *topic, const char *data, int len) {
    if (!corebind::holds_interpreter_lock()) corebind::no_interpreter_lock();
    if (!corebind::deliver(topic, data, len)) corebind::report();
}
