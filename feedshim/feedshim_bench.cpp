// Per-call time through the shim's exports (bound by name with dlsym, as an
// outside caller binds them) against the same virtual calls made directly on
// the same vendor object, in one run. Prints one line per method:
//   method=NAME calls=N shim_ns=X direct_ns=Y
// Usage: feedshim_bench PATH/libfeedshim.so [calls per round]
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mdstub.h"
#include "thostmduserapi_se.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile long g_sink;

// Best per-call time in ns over interleaved rounds of `calls` calls each.
template <typename F>
double per_call_ns(long calls, F f) {
    long sink = 0;
    auto t0 = Clock::now();
    for (long i = 0; i < calls; ++i) sink += f();
    auto t1 = Clock::now();
    g_sink = sink;
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(calls);
}

template <typename Shim, typename Direct>
void compare(const char *name, long calls, int rounds, Shim shim, Direct direct) {
    double best_shim = 1e300, best_direct = 1e300;
    per_call_ns(calls / 10, shim);  // warm-up
    per_call_ns(calls / 10, direct);
    for (int r = 0; r < rounds; ++r) {
        double s = per_call_ns(calls, shim);
        double d = per_call_ns(calls, direct);
        if (s < best_shim) best_shim = s;
        if (d < best_direct) best_direct = d;
    }
    std::printf("method=%s calls=%ld shim_ns=%.4f direct_ns=%.4f\n", name, calls, best_shim,
                best_direct);
}

template <typename Fn>
Fn bind(void *lib, const char *name) {
    void *sym = dlsym(lib, name);
    if (sym == nullptr) {
        std::fprintf(stderr, "feedshim_bench: no export %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<Fn>(sym);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH/libfeedshim.so [calls]\n", argv[0]);
        return 2;
    }
    long calls = argc > 2 ? std::atol(argv[2]) : 20000000;
    const int rounds = 7;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "feedshim_bench: %s\n", dlerror());
        return 2;
    }
    auto join = bind<int (*)(CThostFtdcMdApi *)>(lib, "Join");
    auto subscribe = bind<int (*)(CThostFtdcMdApi *, char **, int)>(lib, "SubscribeMarketData");
    auto login =
        bind<int (*)(CThostFtdcMdApi *, CThostFtdcReqUserLoginField *, int)>(lib, "ReqUserLogin");

    mdstub_set_recording(0);  // time the forwarding, not the stand-in's log
    CThostFtdcMdApi *api = CThostFtdcMdApi::CreateFtdcMdApi("", false, false);
    char instrument[] = "IF2406";
    char *ids[] = {instrument};
    auto *req = reinterpret_cast<CThostFtdcReqUserLoginField *>(instrument);

    compare(
        "Join", calls, rounds, [&] { return join(api); }, [&] { return api->Join(); });
    compare(
        "SubscribeMarketData", calls, rounds, [&] { return subscribe(api, ids, 1); },
        [&] { return api->SubscribeMarketData(ids, 1); });
    compare(
        "ReqUserLogin", calls, rounds, [&] { return login(api, req, 7); },
        [&] { return api->ReqUserLogin(req, 7); });

    api->Release();
    dlclose(lib);
    return 0;
}
