// libFuzzer entry that embeds the interpreter and hands every input to the Python
// harness (tickcodec_harness.one_input), which drives the tickcodec functions. The
// module is built with coverage instrumentation, so its edges guide the fuzzer.
#include <Python.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

PyObject *g_one_input = nullptr;  // held for the whole run

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_tickcodec: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Payloads that do not parse are the common case here; their log lines are noise.
    google::protobuf::SetLogHandler(nullptr);
    Py_InitializeEx(0);  // no signal handlers: the fuzzer owns them
    PyObject *mod = PyImport_ImportModule("tickcodec_harness");
    if (!mod) fail("cannot import tickcodec_harness (is PYTHONPATH set?)");
    g_one_input = PyObject_GetAttrString(mod, "one_input");
    Py_DECREF(mod);
    if (!g_one_input) fail("tickcodec_harness has no one_input");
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
