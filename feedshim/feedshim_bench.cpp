// Per-call time through the shim's exports (bound by name with dlsym, as an
// outside caller binds them) against the same virtual calls made directly on
// the same vendor object, alternately in one run (CPU time). Prints one line per round and
// method:
//   round=R method=NAME calls=N shim_ns=X direct_ns=Y
// Usage: feedshim_bench PATH/libfeedshim.so [calls per round [rounds]]
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "mdstub.h"
#include "thostmduserapi_se.h"

namespace {

volatile long g_sink;

// CPU time of this thread in ns, so that other jobs on the machine count as little as they can.
double cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Best per-call CPU time in ns of two runs of `calls` calls.
template <typename F>
double per_call_ns(long calls, F f) {
    double best = 1e300;
    for (int run = 0; run < 2; ++run) {
        long sink = 0;
        const double t0 = cpu_ns();
        for (long i = 0; i < calls; ++i) sink += f();
        const double t = cpu_ns() - t0;
        g_sink = sink;
        if (t < best) best = t;
    }
    return best / static_cast<double>(calls);
}

// One round of one method: the shim's calls, then the direct ones.
template <typename Shim, typename Direct>
void compare(int round, const char *name, long calls, Shim shim, Direct direct) {
    double s = per_call_ns(calls, shim);
    double d = per_call_ns(calls, direct);
    std::printf("round=%d method=%s calls=%ld shim_ns=%.4f direct_ns=%.4f\n", round, name, calls, s,
                d);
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
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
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

    auto join_shim = [&] { return join(api); };
    auto join_direct = [&] { return api->Join(); };
    auto subscribe_shim = [&] { return subscribe(api, ids, 1); };
    auto subscribe_direct = [&] { return api->SubscribeMarketData(ids, 1); };
    auto login_shim = [&] { return login(api, req, 7); };
    auto login_direct = [&] { return api->ReqUserLogin(req, 7); };
    // Round 0 is the warm-up, with a tenth of the calls.
    for (int r = 0; r <= rounds; ++r) {
        const long n = r == 0 ? calls / 10 : calls;
        compare(r, "Join", n, join_shim, join_direct);
        compare(r, "SubscribeMarketData", n, subscribe_shim, subscribe_direct);
        compare(r, "ReqUserLogin", n, login_shim, login_direct);
    }

    api->Release();
    dlclose(lib);
    return 0;
}
