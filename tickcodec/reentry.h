// Python code may run in the middle of a call (an import hook, a dict subclass's
// __setitem__, a finalizer during a collection) and call the same function again: what the
// functions use to stay correct when that happens.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <utility>

namespace tickcodec {

// Objects made once per process on first use and held until exit. Nothing is locked while
// they are made: making them can run Python code (an import and its hooks) that needs them
// again, or let another thread in that needs them too. Each such caller makes its own set;
// the first one stored is kept for everyone, later ones are dropped.
template <typename T>
class MadeOnce {
  public:
    constexpr MadeOnce() = default;
    MadeOnce(const MadeOnce &) = delete;
    MadeOnce &operator=(const MadeOnce &) = delete;

    // `make` returns a T (or throws, storing nothing); `drop(T &)` releases a set that came
    // second.
    template <typename Make, typename Drop>
    const T &get(Make make, Drop drop) {
        if (const T *stored = stored_.load(std::memory_order_acquire)) return *stored;
        auto made = std::make_unique<T>(make());
        const T *expected = nullptr;
        if (stored_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
            return *made.release();
        }
        drop(*made);
        return *expected;
    }

  private:
    std::atomic<const T *> stored_{nullptr};
};

// The interpreter's recursion guard around code that can reach the same function again:
// RecursionError once the limit is reached, instead of running out of C stack.
// Not on 3.12: its C recursion budget is a fixed 1,500 that the recursion limit does not
// raise, already charged at the call into the module (pybind11's functions are entered
// through tp_call), so a second count would stop a chain through us at three quarters of
// the depth of the same chain through any other C function. Elsewhere the count keeps our
// own frames within the budget: before 3.12 the one budget of Python frames and C calls that
// the recursion limit sets (a limit raised to 2,000 then still fits the C stack, also with
// the sanitizers' larger frames), from 3.13 a deep C budget, from 3.14 the stack itself.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define TC_COUNT_RECURSION 0
#else
#define TC_COUNT_RECURSION 1
#endif
class RecursionGuard {
  public:
    explicit RecursionGuard([[maybe_unused]] const char *where) {
#if TC_COUNT_RECURSION
        if (Py_EnterRecursiveCall(where)) throw pybind11::error_already_set();
#endif
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
#if TC_COUNT_RECURSION
    ~RecursionGuard() {
        Py_LeaveRecursiveCall();
    }
#endif
};

}  // namespace tickcodec
