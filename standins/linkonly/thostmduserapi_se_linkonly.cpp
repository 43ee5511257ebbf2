// The vendor's two exported static functions, for the static linker only.
#include "thostmduserapi_se.h"

CThostFtdcMdApi *CThostFtdcMdApi::CreateFtdcMdApi(const char *, bool, bool) {
    return nullptr;
}

const char *CThostFtdcMdApi::GetApiVersion() {
    return "";
}
