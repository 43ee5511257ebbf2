/* Control surface of the stand-in engine (tests and demos only). */
#ifndef DAZER_STANDIN_H
#define DAZER_STANDIN_H

#ifdef __cplusplus
extern "C" {
#endif

#define DZS_API __attribute__((visibility("default")))

DZS_API void dzs_reset(void);           /* scripts, call log and queue back to defaults */
DZS_API void dzs_set_recording(int on); /* call log on (default) or off */
DZS_API void dzs_forget_callback(void); /* as if no callback had been registered */
DZS_API int dzs_function_count(void);
DZS_API const char *dzs_function_name(int i);
DZS_API const char *dzs_function_shape(int i);
DZS_API int dzs_set_status(const char *fn, long long status); /* int and long long results */
DZS_API int dzs_set_number(const char *fn, double value);     /* double results */
DZS_API int dzs_set_reply(const char *fn, const char *data, int len);
DZS_API int dzs_set_text(const char *fn, const char *text); /* NULL: the engine returns NULL */
DZS_API void dzs_push_event(const char *topic, const char *data, int len);
/* `count` copies of one event, delivered from one stored copy of its bytes (as an engine
   delivering from its receive buffer): timing them reads no fresh memory per event. */
DZS_API void dzs_push_events(const char *topic, const char *data, int len, int count);
/* Deliver the queued events on entry to the next `calls` calls of `fn` (calls < 0: every
   call until reset; fn NULL or calls 0: never), before the engine reads the arguments. */
DZS_API int dzs_deliver_during(const char *fn, int calls);
/* Off by default: each event's bytes stay where they were queued until its delivery returns.
   On: each event is copied into one receive buffer before its delivery, and the next
   delivery (also one made inside it) overwrites that buffer in place. */
DZS_API void dzs_set_one_buffer(int on);
DZS_API int dzs_pending_events(void);
DZS_API long long dzs_delivered_events(void);
DZS_API int dzs_call_count(void);
DZS_API void dzs_clear_calls(void);
DZS_API const char *dzs_calls_json(void); /* valid until the next call of this function */

#ifdef __cplusplus
}
#endif

#endif
