// Plain exported functions in front of CThostFtdcMdApi. Each one is a single
// tail call: the static functions jump straight to the vendor, the methods
// jump through the handle's vtable with every argument left in place. No
// state, no checks, no conversions; the vendor's result returns untouched.
#include "thostmduserapi_se.h"

#if defined(_WIN32)
#define FEEDSHIM_EXPORT extern "C" __declspec(dllexport)
#else
#define FEEDSHIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using Api = CThostFtdcMdApi;

#if defined(__x86_64__) && defined(__ELF__)
// Written as the bare jump: GCC would zero-extend the two bool flags again
// before passing them on, while the vendor reads them from the caller's
// registers exactly as they are.
asm(R"(
    .text
    .globl  CreateFtdcMdApi
    .type   CreateFtdcMdApi, @function
    .p2align 4
CreateFtdcMdApi:
    jmp     *_ZN15CThostFtdcMdApi15CreateFtdcMdApiEPKcbb@GOTPCREL(%rip)
    .size   CreateFtdcMdApi, . - CreateFtdcMdApi
)");
#else
FEEDSHIM_EXPORT Api *CreateFtdcMdApi(const char *pszFlowPath, bool bIsUsingUdp, bool bIsMulticast) {
    return Api::CreateFtdcMdApi(pszFlowPath, bIsUsingUdp, bIsMulticast);
}
#endif

FEEDSHIM_EXPORT const char *GetApiVersion() {
    return Api::GetApiVersion();
}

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
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The entry point reports success and does nothing else.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
#endif
