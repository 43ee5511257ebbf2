// Plain exported functions in front of CThostFtdcMdApi. Each one is a single
// tail call: the static functions jump straight to the vendor, the methods
// jump through the handle's vtable with every argument left in place. No
// state, no checks, no conversions; the vendor's result returns untouched.
#define FEEDSHIM_BUILDING
#include "feedshim.h"

#include "thostmduserapi_se.h"

#define FEEDSHIM_EXPORT extern "C" FEEDSHIM_API

using Api = CThostFtdcMdApi;

// The vendor's factory: older releases export it with two flags, current ones
// with a third (production mode, the vendor's default true) and without the
// two-flag form. The shim is built once and loads next to either, so both are
// named here by their exported names rather than through the header.
#if defined(__ELF__)
#define VENDOR_CREATE_TWO_FLAGS "_ZN15CThostFtdcMdApi15CreateFtdcMdApiEPKcbb"
#define VENDOR_CREATE_THREE_FLAGS "_ZN15CThostFtdcMdApi15CreateFtdcMdApiEPKcbbb"

// Weak: a missing one is null after loading instead of refusing the load.
extern "C" {
Api *vendor_create_two_flags(const char *, bool, bool) __asm__(VENDOR_CREATE_TWO_FLAGS)
    __attribute__((weak));
Api *vendor_create_three_flags(const char *, bool, bool, bool) __asm__(VENDOR_CREATE_THREE_FLAGS)
    __attribute__((weak));

using Factory = Api *(*)(const char *, bool, bool);
Api *create_in_production_mode(const char *, bool, bool);
Api *create_unavailable(const char *, bool, bool);

// Chooses what CreateFtdcMdApi is once, when the loader binds the name
// (GNU indirect function), so a call costs what it cost before: with the
// two-flag factory the export is the vendor function itself; with the
// three-flag one a thunk sets the flag and jumps; with none it returns NULL.
Factory resolve_create_ftdc_md_api() {
    if (vendor_create_two_flags != nullptr) return vendor_create_two_flags;
    if (vendor_create_three_flags != nullptr) return create_in_production_mode;
    return create_unavailable;
}

Api *create_unavailable(const char *, bool, bool) {
    return nullptr;
}
}  // extern "C"

FEEDSHIM_EXPORT Api *CreateFtdcMdApi(const char *, bool, bool)
    __attribute__((ifunc("resolve_create_ftdc_md_api")));

#if defined(__x86_64__)
// Written as the bare jump: GCC would zero-extend the two bool flags again
// before passing them on, while the vendor reads them from the caller's
// registers exactly as they are. The fourth argument register gets `true`.
asm(R"(
    .text
    .weak   )" VENDOR_CREATE_THREE_FLAGS R"(
    .type   create_in_production_mode, @function
    .p2align 4
create_in_production_mode:
    movl    $1, %ecx
    jmp     *)" VENDOR_CREATE_THREE_FLAGS R"(@GOTPCREL(%rip)
    .size   create_in_production_mode, . - create_in_production_mode
)");
#else
extern "C" Api *create_in_production_mode(const char *pszFlowPath, bool bIsUsingUdp,
                                          bool bIsMulticast) {
    return vendor_create_three_flags(pszFlowPath, bIsUsingUdp, bIsMulticast, true);
}
#endif

FEEDSHIM_EXPORT const char *GetApiVersion() {
    return Api::GetApiVersion();
}

#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The vendor DLL exports its C++ names with its own compiler's decoration,
// which this compiler cannot produce. The import library made from
// thostmduserapi_se.def binds plain local names to those exports.
extern "C" __declspec(dllimport) const char *vendor_GetApiVersion();

FEEDSHIM_EXPORT const char *GetApiVersion() {
    return vendor_GetApiVersion();
}

// PE has no weak imports: importing either factory would make the DLL refuse
// to load next to the other kind of vendor library. The factory is looked up
// in the vendor DLL (already loaded for GetApiVersion) when called; creating
// an object is rare, so the lookup's cost does not matter.
using Factory = Api *(*)(const char *, bool, bool);
using FactoryInProduction = Api *(*)(const char *, bool, bool, bool);

template <typename F>
F vendor_function(HMODULE vendor, const char *decorated_name) {
    // FARPROC to a typed pointer, through the generic function pointer type.
    return reinterpret_cast<F>(
        reinterpret_cast<void (*)()>(GetProcAddress(vendor, decorated_name)));
}

FEEDSHIM_EXPORT Api *CreateFtdcMdApi(const char *pszFlowPath, bool bIsUsingUdp, bool bIsMulticast) {
    HMODULE vendor = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&vendor_GetApiVersion), &vendor)) {
        return nullptr;
    }
    if (auto two = vendor_function<Factory>(
            vendor, "?CreateFtdcMdApi@CThostFtdcMdApi@@SAPEAV1@PEBD_N1@Z")) {
        return two(pszFlowPath, bIsUsingUdp, bIsMulticast);
    }
    if (auto three = vendor_function<FactoryInProduction>(
            vendor, "?CreateFtdcMdApi@CThostFtdcMdApi@@SAPEAV1@PEBD_N11@Z")) {
        return three(pszFlowPath, bIsUsingUdp, bIsMulticast, true);
    }
    return nullptr;
}
#else
#error "feedshim needs an ELF or Windows target"
#endif

FEEDSHIM_EXPORT void Init(Api *api) {
    api->Init();
}

FEEDSHIM_EXPORT int Join(Api *api) {
    return api->Join();
}

FEEDSHIM_EXPORT void RegisterFront(Api *api, char *pszFrontAddress) {
    api->RegisterFront(pszFrontAddress);
}

FEEDSHIM_EXPORT void RegisterSpi(Api *api, CThostFtdcMdSpi *pSpi) {
    api->RegisterSpi(pSpi);
}

FEEDSHIM_EXPORT void Release(Api *api) {
    api->Release();
}

FEEDSHIM_EXPORT int ReqUserLogin(Api *api, CThostFtdcReqUserLoginField *pReqUserLoginField,
                                 int nRequestID) {
    return api->ReqUserLogin(pReqUserLoginField, nRequestID);
}

FEEDSHIM_EXPORT int ReqUserLogout(Api *api, CThostFtdcUserLogoutField *pUserLogout,
                                  int nRequestID) {
    return api->ReqUserLogout(pUserLogout, nRequestID);
}

FEEDSHIM_EXPORT int SubscribeMarketData(Api *api, char *ppInstrumentID[], int nCount) {
    return api->SubscribeMarketData(ppInstrumentID, nCount);
}

FEEDSHIM_EXPORT int UnSubscribeMarketData(Api *api, char *ppInstrumentID[], int nCount) {
    return api->UnSubscribeMarketData(ppInstrumentID, nCount);
}

#if defined(_WIN32)
// The entry point reports success and does nothing else.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
#endif
