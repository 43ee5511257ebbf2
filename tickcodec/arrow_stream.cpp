// Capsules and the one stream exporter.
//
// The stream's private data is a handle to a shared state; each callback takes the
// interpreter lock before it reads anything, then holds its own reference to the state for
// the whole call, so a release from inside the call (a source that closes the reader it
// feeds) or from another thread only marks the state: the state and its source go when
// the last call using them returns. One call runs the source at a time: a call from inside
// the source on the same thread is refused with an error, a call from another thread waits
// (without the lock) for the running one. As in the usual producers, an error ends the
// stream and every later get_next repeats it; get_last_error's text lives until release.
#include "arrow_stream.h"

#include <pythread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "pending_error.h"
#include "private_api.h"
#include "pyobj.h"

namespace py = pybind11;

namespace tickcodec::arrow {
namespace {

constexpr const char *kSchemaCapsule = "arrow_schema";
constexpr const char *kArrayCapsule = "arrow_array";
constexpr const char *kStreamCapsule = "arrow_array_stream";

// A capsule's destructor releases what no consumer took, then frees the struct.
template <typename T>
void free_capsule(PyObject *capsule, const char *name) {
    auto *p = static_cast<T *>(PyCapsule_GetPointer(capsule, name));
    if (!p) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (p->release) p->release(p);
    delete p;
}
void free_schema_capsule(PyObject *c) {
    free_capsule<ArrowSchema>(c, kSchemaCapsule);
}
void free_array_capsule(PyObject *c) {
    free_capsule<ArrowArray>(c, kArrayCapsule);
}
void free_stream_capsule(PyObject *c) {
    free_capsule<ArrowArrayStream>(c, kStreamCapsule);
}

// Wraps an exported struct into a capsule, or releases it when the capsule cannot be made.
template <typename T>
py::object capsule_of(std::unique_ptr<T> p, const char *name, PyCapsule_Destructor destroy) {
    PyObject *cap = PyCapsule_New(p.get(), name, destroy);
    if (!cap) {
        if (p->release) p->release(p.get());
        throw py::error_already_set();
    }
    p.release();
    return steal(cap);
}

// The interpreter lock for the scope of a callback, on whichever thread calls it.
class Locked {
  public:
    Locked() : state_(PyGILState_Ensure()) {}
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    ~Locked() { PyGILState_Release(state_); }

  private:
    PyGILState_STATE state_;
};

constexpr const char *kReleased = "the stream was released (its reader was closed)";
constexpr const char *kReentered =
    "the stream was read from inside its own source: a payload iterator must not read the "
    "stream it feeds";

struct StreamState {
    NodeRef schema;
    std::unique_ptr<BatchSource> source;  // null once the stream has ended
    unsigned long reader = 0;             // the thread running the source, 0 for none
    bool released = false;
    bool failed = false;
    int failed_code = 0;
    std::string error;           // the error that ended the stream; set once
    const char *last = nullptr;  // get_last_error's answer: error, or a fixed text
};
using StateRef = std::shared_ptr<StreamState>;

// What the stream's private_data points to.
struct Handle {
    StateRef state;
};

StateRef state_of(ArrowArrayStream *s) {
    auto *h = static_cast<Handle *>(s->private_data);
    return h ? h->state : nullptr;
}

// Ends the stream: the source goes, under the lock. Dropping it may run Python code that
// calls the stream again, which then finds it ended.
void end_source(StreamState *st) {
    std::unique_ptr<BatchSource> source = std::move(st->source);
    source.reset();
}

int stream_get_schema(ArrowArrayStream *s, ArrowSchema *out) {
    if (!Py_IsInitialized()) return EINVAL;
    Locked locked;
    const StateRef st = state_of(s);
    if (!st) return EINVAL;
    try {
        export_schema(*st->schema, out);
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream *s, ArrowArray *out) {
    std::memset(out, 0, sizeof *out);
    if (!Py_IsInitialized()) return EINVAL;
    Locked locked;
    const StateRef st = state_of(s);  // held for the whole call
    if (!st) return EINVAL;
    const unsigned long me = PyThread_get_thread_ident();
    while (st->reader != 0) {
        if (st->reader == me) {
            st->last = kReentered;
            return EBUSY;
        }
        // Another thread runs the source: wait for it without the lock.
        Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::microseconds(200));
        Py_END_ALLOW_THREADS
    }
    if (st->released) {
        st->last = kReleased;
        return EINVAL;
    }
    if (st->failed) {
        st->last = st->error.c_str();
        return st->failed_code;
    }
    if (!st->source) return 0;  // the end: an array with no release callback

    st->reader = me;
    NodeRef batch;
    std::string error;
    int code = 0;
    BatchSource::Step step;
    try {
        step = st->source->next(&batch, &error, &code);
    } catch (const std::bad_alloc &) {
        step = BatchSource::Step::kError;
        error = "out of memory";
        code = ENOMEM;
    }
    st->reader = 0;

    if (st->released) {  // closed from inside the source: nothing goes out
        end_source(st.get());
        return EINVAL;
    }
    if (step == BatchSource::Step::kBatch) {
        try {
            export_array(*batch, out);
            return 0;
        } catch (const std::bad_alloc &) {
            step = BatchSource::Step::kError;
            error = "out of memory";
            code = ENOMEM;
        }
    }
    if (step == BatchSource::Step::kError) {
        st->failed = true;
        st->failed_code = code ? code : EIO;
        st->error = std::move(error);
        st->last = st->error.c_str();
    }
    end_source(st.get());
    return step == BatchSource::Step::kError ? st->failed_code : 0;
}

const char *stream_last_error(ArrowArrayStream *s) {
    if (!Py_IsInitialized()) return nullptr;
    Locked locked;
    const StateRef st = state_of(s);
    return st ? st->last : kReleased;
}

void stream_release(ArrowArrayStream *s) {
    auto *h = static_cast<Handle *>(s->private_data);
    s->release = nullptr;
    s->private_data = nullptr;
    if (!h) return;
    if (!Py_IsInitialized()) {
        // Too late for Python references: the source is left to the process's end.
        (void)h->state->source.release();
        delete h;
        return;
    }
    Locked locked;
    StateRef st = std::move(h->state);
    delete h;
    st->released = true;
    // A running call ends the source itself when it returns.
    if (st->reader == 0) end_source(st.get());
}

#ifdef TICKCODEC_CAPSULE_TRAVERSE
// The state of a stream capsule whose stream no consumer has taken, else null.
StreamState *capsule_state(PyObject *capsule) {
    if (!PyCapsule_IsValid(capsule, kStreamCapsule)) return nullptr;
    auto *s = static_cast<ArrowArrayStream *>(PyCapsule_GetPointer(capsule, kStreamCapsule));
    if (!s || s->release != stream_release || !s->private_data) return nullptr;
    return static_cast<Handle *>(s->private_data)->state.get();
}

int traverse_capsule(PyObject *capsule, visitproc visit, void *arg) {
    StreamState *st = capsule_state(capsule);
    return st && st->source ? st->source->traverse(visit, arg) : 0;
}

// Only an unreachable capsule is cleared: its stream ends, as no one can read it.
int clear_capsule(PyObject *capsule) {
    StreamState *st = capsule_state(capsule);
    if (st && st->reader == 0) end_source(st);
    return 0;
}
#endif

}  // namespace

py::object stream_capsule(NodeRef schema, std::unique_ptr<BatchSource> source) {
    auto state = std::make_shared<StreamState>();
    state->schema = std::move(schema);
    state->source = std::move(source);
    auto s = std::make_unique<ArrowArrayStream>();
    s->get_schema = stream_get_schema;
    s->get_next = stream_get_next;
    s->get_last_error = stream_last_error;
    s->release = stream_release;
    s->private_data = new Handle{std::move(state)};
    py::object capsule = capsule_of(std::move(s), kStreamCapsule, free_stream_capsule);
#ifdef TICKCODEC_CAPSULE_TRAVERSE
    if (_PyCapsule_SetTraverse(capsule.ptr(), traverse_capsule, clear_capsule) < 0) {
        throw py::error_already_set();
    }
#endif
    return capsule;
}

py::object schema_capsule(const Node &node) {
    auto s = std::make_unique<ArrowSchema>();
    export_schema(node, s.get());
    return capsule_of(std::move(s), kSchemaCapsule, free_schema_capsule);
}

py::object array_capsule(const Node &node) {
    auto a = std::make_unique<ArrowArray>();
    export_array(node, a.get());
    return capsule_of(std::move(a), kArrayCapsule, free_array_capsule);
}

const ArrowSchema *requested_schema(const py::object &requested) {
    if (requested.is_none()) return nullptr;
    auto *s = static_cast<ArrowSchema *>(PyCapsule_GetPointer(requested.ptr(), kSchemaCapsule));
    if (!s) throw py::error_already_set();
    if (!s->release) {
        throw py::value_error(
            "requested_schema was released already (a consumer imported it); pass a fresh "
            "schema capsule");
    }
    return s;
}

std::string take_error_text(bool *interrupt) {
    qx::PendingError error;             // taken and cleared; dropped on return
    PyObject *exc = error.exception();  // borrowed; null when none was raised
    *interrupt = exc && !PyErr_GivenExceptionMatches(exc, PyExc_Exception);
    std::string text = exc ? Py_TYPE(exc)->tp_name : "error";
    if (exc) {
        PyObject *s = PyObject_Str(exc);
        if (s) {
            const char *u = PyUnicode_AsUTF8(s);
            if (u) text += std::string(": ") + u;
            Py_DECREF(s);
        }
        PyErr_Clear();
    }
    return text;
}

}  // namespace tickcodec::arrow
