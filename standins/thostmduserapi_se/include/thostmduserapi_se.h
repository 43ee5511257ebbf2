// Market-data API class of the vendor library thostmduserapi_se, declared as
// the stand-in builds it. The virtual methods keep the vendor's order: callers
// such as feedshim reach them by vtable slot, so the order below is the ABI.
#pragma once

#if defined(_WIN32)
#if defined(THOSTMDUSERAPI_SE_BUILDING)
#define THOST_MD_API_EXPORT __declspec(dllexport)
#else
#define THOST_MD_API_EXPORT __declspec(dllimport)
#endif
#else
#define THOST_MD_API_EXPORT __attribute__((visibility("default")))
#endif

// Vendor record types; only pointers to them pass through the API.
struct CThostFtdcFensUserInfoField;
struct CThostFtdcReqUserLoginField;
struct CThostFtdcUserLogoutField;
class CThostFtdcMdSpi;

// The factory comes in the vendor's two forms: older releases take two flags,
// current ones a third that selects production mode (default true). The
// stand-in builds either, or none (a library the shim cannot create through).
#ifndef THOSTMDUSERAPI_SE_FACTORY_FLAGS
#define THOSTMDUSERAPI_SE_FACTORY_FLAGS 2
#endif

class THOST_MD_API_EXPORT CThostFtdcMdApi {
  public:
#if THOSTMDUSERAPI_SE_FACTORY_FLAGS == 2
    static CThostFtdcMdApi *CreateFtdcMdApi(const char *pszFlowPath, bool bIsUsingUdp,
                                            bool bIsMulticast);
#elif THOSTMDUSERAPI_SE_FACTORY_FLAGS == 3
    static CThostFtdcMdApi *CreateFtdcMdApi(const char *pszFlowPath, bool bIsUsingUdp,
                                            bool bIsMulticast, bool bIsProductionMode = true);
#endif
    static const char *GetApiVersion();

    virtual void Release() = 0;                                                         // slot 0
    virtual void Init() = 0;                                                            // slot 1
    virtual int Join() = 0;                                                             // slot 2
    virtual const char *GetTradingDay() = 0;                                            // slot 3
    virtual void RegisterFront(char *pszFrontAddress) = 0;                              // slot 4
    virtual void RegisterNameServer(char *pszNsAddress) = 0;                            // slot 5
    virtual void RegisterFensUserInfo(CThostFtdcFensUserInfoField *pFensUserInfo) = 0;  // slot 6
    virtual void RegisterSpi(CThostFtdcMdSpi *pSpi) = 0;                                // slot 7
    virtual int SubscribeMarketData(char *ppInstrumentID[], int nCount) = 0;            // slot 8
    virtual int UnSubscribeMarketData(char *ppInstrumentID[], int nCount) = 0;          // slot 9
    virtual int SubscribeForQuoteRsp(char *ppInstrumentID[], int nCount) = 0;           // slot 10
    virtual int UnSubscribeForQuoteRsp(char *ppInstrumentID[], int nCount) = 0;         // slot 11
    virtual int ReqUserLogin(CThostFtdcReqUserLoginField *pReqUserLoginField,
                             int nRequestID) = 0;  // slot 12
    virtual int ReqUserLogout(CThostFtdcUserLogoutField *pUserLogout,
                              int nRequestID) = 0;  // slot 13

  protected:
    // Objects are destroyed by Release(), never through this class.
    ~CThostFtdcMdApi() {}
};
