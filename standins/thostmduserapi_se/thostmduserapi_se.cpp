// Stand-in for the market-data vendor library: every vendor function records
// its call (name, `this`, arguments as integers) and returns a scripted result.
// It never dereferences the pointers it is given, so tests may pass any value.
#include "thostmduserapi_se.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "mdstub.h"

namespace {

// Every vendor function the stand-in records, by name, and whether it returns something a
// test may script; the enum and the name table derive from this one list.
// clang-format off
#define MDSTUB_FUNCTIONS(X)                                     \
    X(CreateFtdcMdApi, true)                                    \
    X(GetApiVersion, true)                                      \
    X(Release, false)                                           \
    X(Init, false)                                              \
    X(Join, true)                                               \
    X(GetTradingDay, true)                                      \
    X(RegisterFront, false)                                     \
    X(RegisterNameServer, false)                                \
    X(RegisterFensUserInfo, false)                              \
    X(RegisterSpi, false)                                       \
    X(SubscribeMarketData, true)                                \
    X(UnSubscribeMarketData, true)                              \
    X(SubscribeForQuoteRsp, true)                               \
    X(UnSubscribeForQuoteRsp, true)                             \
    X(ReqUserLogin, true)                                       \
    X(ReqUserLogout, true)
// clang-format on

enum Fn {
// Each entry of the list becomes an enumerator named k plus the function name, in list order, so
// kCreateFtdcMdApi is 0, kReqUserLogout is 15 and kFnCount is 16, the size of every per-function
// table below.
#define MDSTUB_ENUM(name, has_result) k##name,
    MDSTUB_FUNCTIONS(MDSTUB_ENUM)
#undef MDSTUB_ENUM
        kFnCount
};

struct FnInfo {
    const char *name;
    bool has_result;  // returns something a test may script
};

// Indexed by Fn; the order matches the enum because both expand the same list. The names are
// string literals, so the method pointer in a recorded call stays valid after mdstub_reset.
constexpr FnInfo kFns[kFnCount] = {
#define MDSTUB_INFO(name, has_result) {#name, has_result},
    MDSTUB_FUNCTIONS(MDSTUB_INFO)
#undef MDSTUB_INFO
};

constexpr char kVersion[] = "thostmduserapi_se stand-in 1.0";
constexpr char kTradingDay[] = "20240102";

// Scripted results; an unscripted function returns its default (0, the
// texts above, a new object).
std::atomic<bool> g_scripted[kFnCount];
// Read only while the flag of the same index in g_scripted is true; mdstub_reset clears the flags
// but leaves these values, which are then ignored.
std::atomic<intptr_t> g_result[kFnCount];
std::atomic<bool> g_recording{true};

class StubMdApi;

// The mutex guards both the call list and the set of live objects; the scripting and recording
// switches are atomics outside it.
struct Log {
    std::mutex mu;
    std::vector<MdStubCall> calls;
    std::unordered_set<StubMdApi *> live;
};

// A function-local static, built on first use, so a vendor call made during another library's
// static initialization still finds the log constructed.
Log &log() {
    static Log instance;
    return instance;
}

int64_t as_int(int v) {
    return v;
}
// Only the factory passes bools, so this overload goes unused when the header declares no factory.
[[maybe_unused]] int64_t as_int(bool v) {
    return v ? 1 : 0;
}
template <typename T>
int64_t as_int(T *p) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
}

// Returns before building anything when recording is off. The fold fills args in argument order,
// so SubscribeMarketData(ids, 2) records nargs 2, args[0] the address of ids and args[1] 2. The
// static_assert caps arguments at the four slots of args, which the three-flag factory fills.
template <typename... Args>
void record(Fn fn, const void *self, Args... args) noexcept {
    static_assert(sizeof...(Args) <= std::size(MdStubCall{}.args));
    if (!g_recording.load(std::memory_order_relaxed)) return;
    MdStubCall call{};
    call.method = kFns[fn].name;
    call.self = reinterpret_cast<uintptr_t>(self);
    call.nargs = sizeof...(Args);
    [[maybe_unused]] int i = 0;
    ((call.args[i++] = as_int(args)), ...);
    std::lock_guard<std::mutex> lock(log().mu);
    log().calls.push_back(call);
}

// Unscripted functions return fallback; scripted ones convert the stored intptr_t, reinterpreting
// it for pointer results. After mdstub_set_result("Join", -3), Join returns -3; scripting 0 for a
// pointer gives nullptr.
template <typename T>
T result(Fn fn, T fallback) {
    if (!g_scripted[fn].load(std::memory_order_relaxed)) return fallback;
    intptr_t v = g_result[fn].load(std::memory_order_relaxed);
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(v);
    } else {
        return static_cast<T>(v);
    }
}

class StubMdApi final : public CThostFtdcMdApi {
  public:
    // Records first, while this is still valid, then drops the object from the live set under the
    // lock before deleting it, so a later mdstub_reset cannot delete it a second time.
    void Release() override {
        record(kRelease, this);
        {
            std::lock_guard<std::mutex> lock(log().mu);
            log().live.erase(this);
        }
        delete this;
    }
    void Init() override { record(kInit, this); }
    int Join() override {
        record(kJoin, this);
        return result(kJoin, 0);
    }
    const char *GetTradingDay() override {
        record(kGetTradingDay, this);
        return result(kGetTradingDay, kTradingDay);
    }
    void RegisterFront(char *pszFrontAddress) override {
        record(kRegisterFront, this, pszFrontAddress);
    }
    void RegisterNameServer(char *pszNsAddress) override {
        record(kRegisterNameServer, this, pszNsAddress);
    }
    void RegisterFensUserInfo(CThostFtdcFensUserInfoField *pFensUserInfo) override {
        record(kRegisterFensUserInfo, this, pFensUserInfo);
    }
    void RegisterSpi(CThostFtdcMdSpi *pSpi) override { record(kRegisterSpi, this, pSpi); }
    int SubscribeMarketData(char *ppInstrumentID[], int nCount) override {
        record(kSubscribeMarketData, this, ppInstrumentID, nCount);
        return result(kSubscribeMarketData, 0);
    }
    int UnSubscribeMarketData(char *ppInstrumentID[], int nCount) override {
        record(kUnSubscribeMarketData, this, ppInstrumentID, nCount);
        return result(kUnSubscribeMarketData, 0);
    }
    int SubscribeForQuoteRsp(char *ppInstrumentID[], int nCount) override {
        record(kSubscribeForQuoteRsp, this, ppInstrumentID, nCount);
        return result(kSubscribeForQuoteRsp, 0);
    }
    int UnSubscribeForQuoteRsp(char *ppInstrumentID[], int nCount) override {
        record(kUnSubscribeForQuoteRsp, this, ppInstrumentID, nCount);
        return result(kUnSubscribeForQuoteRsp, 0);
    }
    int ReqUserLogin(CThostFtdcReqUserLoginField *pReqUserLoginField, int nRequestID) override {
        record(kReqUserLogin, this, pReqUserLoginField, nRequestID);
        return result(kReqUserLogin, 0);
    }
    int ReqUserLogout(CThostFtdcUserLogoutField *pUserLogout, int nRequestID) override {
        record(kReqUserLogout, this, pUserLogout, nRequestID);
        return result(kReqUserLogout, 0);
    }
};

}  // namespace

namespace {

// A new object, or the scripted handle.
[[maybe_unused]] CThostFtdcMdApi *create() {
    // A scripted handle is returned without creating or tracking an object, so mdstub_live_objects
    // is unchanged; a scripted 0 makes the factory return nullptr.
    if (g_scripted[kCreateFtdcMdApi].load(std::memory_order_relaxed)) {
        return result<CThostFtdcMdApi *>(kCreateFtdcMdApi, nullptr);
    }
    // Tracked so that mdstub_reset can delete objects a test never released.
    auto *api = new StubMdApi;
    std::lock_guard<std::mutex> lock(log().mu);
    log().live.insert(api);
    return api;
}

}  // namespace

#if THOSTMDUSERAPI_SE_FACTORY_FLAGS == 2
CThostFtdcMdApi *CThostFtdcMdApi::CreateFtdcMdApi(const char *pszFlowPath, bool bIsUsingUdp,
                                                  bool bIsMulticast) {
    // The call is recorded before creation with self 0, and is recorded even when the scripted
    // handle is returned.
    record(kCreateFtdcMdApi, nullptr, pszFlowPath, bIsUsingUdp, bIsMulticast);
    return create();
}
#elif THOSTMDUSERAPI_SE_FACTORY_FLAGS == 3
CThostFtdcMdApi *CThostFtdcMdApi::CreateFtdcMdApi(const char *pszFlowPath, bool bIsUsingUdp,
                                                  bool bIsMulticast, bool bIsProductionMode) {
    record(kCreateFtdcMdApi, nullptr, pszFlowPath, bIsUsingUdp, bIsMulticast, bIsProductionMode);
    return create();
}
#endif

const char *CThostFtdcMdApi::GetApiVersion() {
    record(kGetApiVersion, nullptr);
    return result(kGetApiVersion, kVersion);
}

extern "C" {

// Holds the lock while deleting unreleased objects; deleting through StubMdApi reaches its
// destructor, which the protected base destructor would not allow. Scripted flags are cleared, so
// every function returns to its default.
void mdstub_reset(void) {
    std::lock_guard<std::mutex> lock(log().mu);
    log().calls.clear();
    for (StubMdApi *api : log().live) delete api;
    log().live.clear();
    for (auto &s : g_scripted) s.store(false);
    g_recording.store(true);
}

void mdstub_set_recording(int on) {
    g_recording.store(on != 0);
}

// A linear search over the 16 names; only entries with has_result match, so a name like Release or
// Init gets -1 just as an unknown name does. The value is stored before the flag is set.
int mdstub_set_result(const char *method, intptr_t value) {
    if (method == nullptr) return -1;
    for (int fn = 0; fn < kFnCount; ++fn) {
        if (kFns[fn].has_result && std::string_view(method) == kFns[fn].name) {
            g_result[fn].store(value);
            g_scripted[fn].store(true);
            return 0;
        }
    }
    return -1;
}

int mdstub_call_count(void) {
    std::lock_guard<std::mutex> lock(log().mu);
    return static_cast<int>(log().calls.size());
}

// The bounds check and the copy happen under one lock, so the size checked is the size copied
// from.
int mdstub_get_call(int index, MdStubCall *out) {
    std::lock_guard<std::mutex> lock(log().mu);
    if (out == nullptr || index < 0 || static_cast<size_t>(index) >= log().calls.size()) return -1;
    *out = log().calls[static_cast<size_t>(index)];
    return 0;
}

// Counts objects created by the factory and neither released nor deleted by mdstub_reset.
int mdstub_live_objects(void) {
    std::lock_guard<std::mutex> lock(log().mu);
    return static_cast<int>(log().live.size());
}

}  // extern "C"
