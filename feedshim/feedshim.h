/* feedshim: plain exported functions in front of the vendor's
 * market-data API class CThostFtdcMdApi (library thostmduserapi_se).
 *
 * Each function forwards one call and returns the vendor's result unchanged.
 * Every function but CreateFtdcMdApi and GetApiVersion takes the API handle
 * that CreateFtdcMdApi returned, then the vendor method's own arguments. The
 * record and callback types are the vendor's; only pointers to them pass.
 * CreateFtdcMdApi returns NULL when the vendor library has no factory the
 * shim knows (two flags, or three with production mode). */
#ifndef FEEDSHIM_H
#define FEEDSHIM_H

#if defined(_WIN32)
#if defined(FEEDSHIM_BUILDING)
#define FEEDSHIM_API __declspec(dllexport)
#else
#define FEEDSHIM_API __declspec(dllimport)
#endif
#else
#define FEEDSHIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
class CThostFtdcMdApi;
class CThostFtdcMdSpi;
struct CThostFtdcReqUserLoginField;
struct CThostFtdcUserLogoutField;
extern "C" {
#else
#include <stdbool.h>
typedef struct CThostFtdcMdApi CThostFtdcMdApi;
typedef struct CThostFtdcMdSpi CThostFtdcMdSpi;
typedef struct CThostFtdcReqUserLoginField CThostFtdcReqUserLoginField;
typedef struct CThostFtdcUserLogoutField CThostFtdcUserLogoutField;
#endif

FEEDSHIM_API CThostFtdcMdApi *CreateFtdcMdApi(const char *pszFlowPath, bool bIsUsingUdp,
                                              bool bIsMulticast);
FEEDSHIM_API const char *GetApiVersion(void);
FEEDSHIM_API void Init(CThostFtdcMdApi *api);
FEEDSHIM_API int Join(CThostFtdcMdApi *api);
FEEDSHIM_API void RegisterFront(CThostFtdcMdApi *api, char *pszFrontAddress);
FEEDSHIM_API void RegisterSpi(CThostFtdcMdApi *api, CThostFtdcMdSpi *pSpi);
FEEDSHIM_API void Release(CThostFtdcMdApi *api);
FEEDSHIM_API int ReqUserLogin(CThostFtdcMdApi *api, CThostFtdcReqUserLoginField *pReqUserLoginField,
                              int nRequestID);
FEEDSHIM_API int ReqUserLogout(CThostFtdcMdApi *api, CThostFtdcUserLogoutField *pUserLogout,
                               int nRequestID);
FEEDSHIM_API int SubscribeMarketData(CThostFtdcMdApi *api, char *ppInstrumentID[], int nCount);
FEEDSHIM_API int UnSubscribeMarketData(CThostFtdcMdApi *api, char *ppInstrumentID[], int nCount);

#ifdef __cplusplus
}
#endif

#endif /* FEEDSHIM_H */
