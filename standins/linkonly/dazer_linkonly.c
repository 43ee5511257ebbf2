/* Every engine function as an empty exported symbol: enough for the static linker. */
#if defined(_WIN32)
#define LINKONLY_API __declspec(dllexport)
#else
#define LINKONLY_API __attribute__((visibility("default")))
#endif

#define DAZER_FN(shape, name) \
    LINKONLY_API void name(void) {}
#include "dazer_functions.def"
