/* A C caller of the installed shim, linked at load time against it alone and
 * found through pkg-config or the CMake package. Drives one session and prints
 * what the stand-in vendor saw, read through the stand-in's control functions,
 * which are looked up at run time: a real vendor library has none. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* RTLD_DEFAULT */
#endif
#include <dlfcn.h>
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
    int (*call_count)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "mdstub_call_count");
    int (*get_call)(int, MdStubCall *) =
        (int (*)(int, MdStubCall *))dlsym(RTLD_DEFAULT, "mdstub_get_call");
    if (call_count == NULL || get_call == NULL) {
        printf("no stand-in control functions\n");
        return 1;
    }
    for (int i = 0; i < call_count(); ++i) {
        MdStubCall call;
        get_call(i, &call);
        const char *self = call.self == 0 ? "none" : call.self == (uintptr_t)api ? "api" : "other";
        printf("%s(%d args) this=%s\n", call.method, (int)call.nargs, self);
    }
    return 0;
}
