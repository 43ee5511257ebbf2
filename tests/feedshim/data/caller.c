/* A C caller of the installed shim, linked at load time and found through
 * pkg-config. Drives one session and prints what the stand-in vendor saw. */
#include <feedshim.h>
#include <stdio.h>

#include "mdstub.h"

int main(void) {
    char front[] = "tcp://127.0.0.1:41213";
    char ticker[] = "IF2406";
    char *ids[] = {ticker};
    printf("version %s\n", GetApiVersion());
    CThostFtdcMdApi *api = CreateFtdcMdApi("flow/", false, true);
    if (api == NULL) {
        printf("no api\n");
        return 1;
    }
    RegisterFront(api, front);
    Init(api);
    printf("subscribe %d\n", SubscribeMarketData(api, ids, 1));
    Release(api);
    for (int i = 0; i < mdstub_call_count(); ++i) {
        MdStubCall call;
        mdstub_get_call(i, &call);
        printf("%s(%d args) this=%s\n", call.method, (int)call.nargs,
               call.self == 0 ? "none" : call.self == (uintptr_t)api ? "api" : "other");
    }
    return 0;
}
