// libFuzzer entry that embeds the interpreter and hands every input to a Python harness
// (FUZZ_HARNESS.one_input: tickcodec_harness or corebind_harness), which drives the
// module under test and checks its contract. The module is built with coverage
// instrumentation, so its edges guide the fuzzer.
#include <Python.h>
#ifdef FUZZ_PROTOBUF
#include <google/protobuf/stubs/logging.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef FUZZ_HARNESS
#error "FUZZ_HARNESS names the harness module"
#endif
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)

namespace {

constexpr const char *kHarness = FUZZ_STR(FUZZ_HARNESS);
PyObject *g_one_input = nullptr;  // held for the whole run

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz %s: %s\n", kHarness, what);
    if (PyErr_Occurred()) PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
#ifdef FUZZ_PROTOBUF
    // Payloads that do not parse are the common case here; their log lines are noise.
    google::protobuf::SetLogHandler(nullptr);
#endif
    Py_InitializeEx(0);  // no signal handlers: the fuzzer owns them
    PyObject *mod = PyImport_ImportModule(kHarness);
    if (!mod) fail("cannot import the harness (is PYTHONPATH set?)");
    g_one_input = PyObject_GetAttrString(mod, "one_input");
    Py_DECREF(mod);
    if (!g_one_input) fail("the harness has no one_input");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    PyObject *arg = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                              static_cast<Py_ssize_t>(size));
    if (!arg) fail("out of memory");
    PyObject *res = PyObject_CallOneArg(g_one_input, arg);
    Py_DECREF(arg);
    // The harness raises only when a function broke its contract.
    if (!res) fail("contract broken");
    Py_DECREF(res);
    return 0;
}
