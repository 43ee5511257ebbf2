/* Engine interface: every function exported with C linkage under its plain name.
   Texts are NUL-terminated and borrowed for one call; replies (res, res_len) and
   returned texts stay owned by the engine. */
#ifndef DAZER_H
#define DAZER_H

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#if defined(_WIN32)
/* On Windows the declarations are imports, as for a caller linking against the DLL. */
#define DAZER_API __declspec(dllimport)
#else
/* Default visibility, so exports stay visible when the library is built with hidden visibility. */
#define DAZER_API __attribute__((visibility("default")))
#endif

/* Event callback: topic (text), data pointer and its length. */
typedef void (*qxi_event_callback)(const char *topic, const char *data, int len);

/* One signature per shape of the function table. */
#define DAZER_SIG_REQ_RES(n) int n(const char *req, int req_len, char **res, int *res_len)
#define DAZER_SIG_REQ(n) int n(const char *req, int req_len)
#define DAZER_SIG_RES(n) int n(char **res, int *res_len)
#define DAZER_SIG_T_INT(n) int n(const char *text)
#define DAZER_SIG_T_VOID(n) void n(const char *text)
#define DAZER_SIG_TT_VOID(n) void n(const char *a, const char *b)
#define DAZER_SIG_TTT_VOID(n) void n(const char *a, const char *b, const char *c)
#define DAZER_SIG_TT_INT(n) int n(const char *a, const char *b)
#define DAZER_SIG_TTB_INT(n) int n(const char *a, const char *b, bool flag)
#define DAZER_SIG_TT_RES(n) int n(const char *a, const char *b, char **res, int *res_len)
/* The returned text stays owned by the engine and may be null. */
#define DAZER_SIG_TEXT(n) const char *n(void)
#define DAZER_SIG_I_TEXT(n) const char *n(int value)
#define DAZER_SIG_VOID(n) void n(void)
#define DAZER_SIG_INT(n) int n(void)
/* RUN, STOP and POLL share a signature and differ only in what the engine does. */
#define DAZER_SIG_RUN(n) int n(void)
#define DAZER_SIG_STOP(n) int n(void)
#define DAZER_SIG_POLL(n) int n(void)
#define DAZER_SIG_I64(n) long long n(void)
#define DAZER_SIG_DOUBLE(n) double n(void)
#define DAZER_SIG_I_VOID(n) void n(int value)
#define DAZER_SIG_I_INT(n) int n(int value)
#define DAZER_SIG_II_INT(n) int n(int a, int b)
/* addr receives engine-owned text and must not be freed by the caller. */
#define DAZER_SIG_SERV_ADDR(n) int n(const char *serv_id, char **addr)
/* Registers the single callback that receives queued events. */
#define DAZER_SIG_CALLBACK(n) void n(qxi_event_callback cb)
#define DAZER_SIG_CURRENT(n)                                                              \
    int n(const char *symbols, bool include_call_auction, const char *fields, char **res, \
          int *res_len)
#define DAZER_SIG_ALGO_BATCH(n)                                                         \
    int n(const char *req, int req_len, const char *algo_name, const char *algo_params, \
          char **res, int *res_len)
#define DAZER_SIG_SMART_REORDER(n)                                                              \
    int n(const char *symbol, double price, int volume, int side, int order_type,               \
          int position_effect, int repeat_n, int max_price_offset, int time_out, int time_wait, \
          const char *account)
#define DAZER_SIG_BACKTEST(n)                                                        \
    int n(const char *start_time, const char *end_time, double initial_cash,         \
          double transaction_ratio, double commission_ratio, double commission_unit, \
          double slippage_ratio, double option_float_margin_ratio1,                  \
          double option_float_margin_ratio2, int adjust, int match_mode, int check_cache)

#define DAZER_FN(shape, name) DAZER_API DAZER_SIG_##shape(name);
#include "dazer_functions.def"
#undef DAZER_FN

#ifdef __cplusplus
}
#endif

#endif /* DAZER_H */
