// Test control surface of the thostmduserapi_se stand-in: scripts the results
// of the vendor functions and reads back the calls they received. Plain C so
// that Python (ctypes) and C++ benchmarks can both use it.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#if defined(THOSTMDUSERAPI_SE_BUILDING)
#define MDSTUB_API __declspec(dllexport)
#else
#define MDSTUB_API __declspec(dllimport)
#endif
#else
#define MDSTUB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One recorded call. Arguments are stored as 64-bit integers: pointers by
// address, ints sign-extended, bools as 0 or 1.
typedef struct MdStubCall {
    const char *method;  // vendor function or method name (static text)
    uintptr_t self;      // `this` of a method call, 0 for the static functions
    int32_t nargs;
    int64_t args[4];
} MdStubCall;

// Forgets recorded calls and scripted results, destroys objects not yet
// released and turns recording back on.
MDSTUB_API void mdstub_reset(void);
// Recording on (default) or off; off leaves only the scripted results, for timing.
MDSTUB_API void mdstub_set_recording(int on);
// Scripts what a vendor function returns from now on: the int of an int
// method, the pointer of GetApiVersion / GetTradingDay, the handle that
// CreateFtdcMdApi returns instead of a new object. Returns 0, or -1 when the
// name is unknown or the function returns nothing.
MDSTUB_API int mdstub_set_result(const char *method, intptr_t value);
MDSTUB_API int mdstub_call_count(void);
// Copies call number `index` (0 = oldest) into *out; 0, or -1 when out of range.
MDSTUB_API int mdstub_get_call(int index, MdStubCall *out);
// Number of objects created by CreateFtdcMdApi and not yet released.
MDSTUB_API int mdstub_live_objects(void);

#ifdef __cplusplus
}
#endif
