// Stand-in engine: records every call, answers with scripted results and delivers
// queued events through the registered callback during qxi_run and qxi_poll, and
// inside the next calls of a function a test names (dzs_deliver_during).
// It prints nothing, so no token or password ever reaches a log.
#include "dazer_standin.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dazer.h"

namespace {

// X-macro expansion of dazer_functions.def gives one enumerator per table entry, in table order.
// FN_COUNT is the number of entries and sizes kNames, kShapes and Engine::scripts. An Fn value
// indexes all three, because each expands the same file in the same order.
enum Fn : int {
#define DAZER_FN(shape, name) FN_##name,
#include "dazer_functions.def"
#undef DAZER_FN
    FN_COUNT
};

// Stringized names indexed by Fn. find() searches them linearly, and dzs_calls_json prints the
// name of each logged call from here.
constexpr const char *kNames[FN_COUNT] = {
#define DAZER_FN(shape, name) #name,
#include "dazer_functions.def"
#undef DAZER_FN
};

// The shape token of each entry as text (for example "REQ_RES"), returned by dzs_function_shape so
// a test can tell which signature an export has.
constexpr const char *kShapes[FN_COUNT] = {
#define DAZER_FN(shape, name) #shape,
#include "dazer_functions.def"
#undef DAZER_FN
};

// One logged argument. Text and Bytes keep their own copy in s, so the log outlives the caller's
// buffer. Int uses i, Bool stores 0 or 1 in i, and Double uses d. Null marks a null text or bytes
// pointer, kept apart from an empty one.
struct Arg {
    enum Kind { Text, Null, Bytes, Int, Double, Bool } kind;
    std::string s;
    long long i = 0;
    double d = 0;
};

// One entry of the call log: the export, and its arguments in the order its body passes them to
// record.
struct Call {
    Fn fn;
    std::vector<Arg> args;
};

// Scripted answer of one function, all zero or empty after dzs_reset. status feeds both int and
// long long results, number feeds double results, and reply is handed out through res/res_len.
// text_set and text_null choose text results over the body's fallback.
struct Script {
    long long status = 0;
    double number = 0;
    std::string reply;
    bool text_set = false;
    bool text_null = false;
    std::string text;
    std::string scratch;  // storage for generated default texts
};

// Queued events keep their bytes in fixed chunks: pointers stay valid while more
// events are queued (even from inside a callback), and delivering costs no allocation.
struct Event {
    const char *topic;  // null for a scripted null topic
    // Points into chunk storage even when the caller passed no data. len is kept as passed, while
    // only max(len, 0) bytes were stored.
    const char *data;
    int len;
};

// FIFO kept as a vector plus a head index. pop only advances head_, so delivered events stay in
// events_ until recycle drops them all at once.
class EventQueue {
  public:
    // Queues `count` copies of one event that share one stored copy of its bytes.
    void push(const char *topic, const char *data, int len, int count = 1) {
        // The topic is stored with its NUL so the callback gets a C string; data gets no
        // terminator. Example: topic "a" and len 3 give tlen 2 and dlen 3.
        size_t tlen = topic ? std::strlen(topic) + 1 : 0;
        size_t dlen = data && len > 0 ? static_cast<size_t>(len) : 0;
        char *t = store(topic, tlen);
        char *d = store(data, dlen);
        // All copies point to the same t and d, so count events cost one copy of their bytes.
        for (int i = 0; i < count; ++i) events_.push_back(Event{topic ? t : nullptr, d, len});
    }
    bool empty() const { return head_ == events_.size(); }
    size_t size() const { return events_.size() - head_; }
    // The caller must check empty() first; head_ is not bounds-checked.
    Event pop() {
        Event ev = events_[head_++];
        return ev;
    }
    // Called when nothing is queued: the storage is released, unless an event is being
    // delivered (a callback that re-enters qxi_run or qxi_poll drains the queue while the
    // outer delivery still reads its own event's bytes).
    void recycle() {
        // delivering_ is non-zero while any callback runs, so storage that an outer callback still
        // reads is kept. The next recycle after the outermost delivery releases it.
        if (!empty() || delivering_) return;
        events_.clear();
        head_ = 0;
        chunks_.clear();
        chunk_size_ = used_ = 0;
    }
    // Marks every queued event as consumed. Inside a delivery the storage survives, but nothing
    // more is delivered.
    void clear() {
        head_ = events_.size();
        recycle();
    }
    // Around each delivery: its event's storage stays until the callback returns.
    void begin_delivery() { ++delivering_; }
    // A count, not a flag, so nested deliveries from a re-entered run or poll keep the storage
    // until the outermost one ends.
    void end_delivery() { --delivering_; }

  private:
    static constexpr size_t kChunk = 1 << 20;
    // Bump allocation. When the current chunk cannot hold n bytes, a chunk of max(n, kChunk) is
    // added, and older chunks stay, so earlier pointers remain valid. Example: with 1048000 of
    // 1048576 bytes used, n = 1000 opens a fresh chunk, and used_ becomes 1000.
    char *store(const char *src, size_t n) {
        if (chunks_.empty() || used_ + n > chunk_size_) {
            chunk_size_ = n > kChunk ? n : kChunk;
            chunks_.emplace_back(new char[chunk_size_]);
            used_ = 0;
        }
        char *p = chunks_.back().get() + used_;
        if (n) std::memcpy(p, src, n);
        used_ += n;
        return p;
    }
    std::vector<Event> events_;
    size_t head_ = 0;
    // Owns every chunk; only recycle releases them.
    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t chunk_size_ = 0;
    size_t used_ = 0;
    int delivering_ = 0;
};

// Process-wide state reached through engine(), shared by every export and every dzs_ function.
struct Engine {
    Script scripts[FN_COUNT];
    std::vector<Call> calls;
    bool recording = true;
    EventQueue events;
    // Set by the CALLBACK-shape export and cleared by dzs_forget_callback. dzs_reset leaves it as
    // it is.
    qxi_event_callback callback = nullptr;
    // Set by the STOP-shape export and checked before each event in deliver. A stop made inside a
    // callback ends the loop after that callback returns, and the remaining events stay queued.
    bool stop = false;
    // Counts callback invocations; events dropped for lack of a callback are not counted.
    long long delivered = 0;
    // Calls of `during` that still deliver the queued events on entry (-1: every call).
    int during = -1;
    // Remaining calls of `during` that still deliver; 0 while `during` is set means no limit.
    int during_calls = 0;
    std::string json;
    // Whether each event is copied into `buffer` for its delivery (dzs_set_one_buffer).
    bool one_buffer = false;
    std::string buffer;
};

// Function-local static, constructed on first use by any export or dzs_ call.
Engine &engine() {
    static Engine e;
    return e;
}

Arg as_text(const char *p) {
    return p ? Arg{Arg::Text, p} : Arg{Arg::Null, {}};
}
// Copies exactly n bytes, NULs included; a negative n records empty Bytes, not Null.
Arg as_bytes(const char *p, int n) {
    if (!p) return Arg{Arg::Null, {}};
    return Arg{Arg::Bytes, std::string(p, n > 0 ? static_cast<size_t>(n) : 0)};
}
// Aggregate order is kind, s, i, d, so an integer lands in i and a real in d.
Arg as_int(long long v) {
    return Arg{Arg::Int, {}, v};
}
Arg as_real(double v) {
    return Arg{Arg::Double, {}, 0, v};
}
Arg as_bool(bool v) {
    return Arg{Arg::Bool, {}, v ? 1 : 0};
}

// The arguments become the Call's vector in parameter order, which is the order dzs_calls_json
// prints.
template <typename... A>
void record_call(Fn fn, A &&...args) {
    engine().calls.push_back(Call{fn, {std::forward<A>(args)...}});
}

// Arguments are copied only while recording, so an unrecorded call costs nothing extra.
#define record(...)                                       \
    do {                                                  \
        if (engine().recording) record_call(__VA_ARGS__); \
    } while (0)

// Narrows the long long status, so a status outside int's range does not come back unchanged from
// int exports.
int status(Fn fn) {
    return static_cast<int>(engine().scripts[fn].status);
}

// Points into the Script's reply, valid until dzs_set_reply or dzs_reset changes it. A null res or
// res_len is skipped.
void fill_reply(Fn fn, char **res, int *res_len) {
    // Filled whatever the status, so callers that read a reply on failure would be caught.
    Script &s = engine().scripts[fn];
    if (res) *res = const_cast<char *>(s.reply.data());
    if (res_len) *res_len = static_cast<int>(s.reply.size());
}

// Order: a scripted null, then scripted text, then the body's fallback.
const char *text_result(Fn fn, const char *fallback) {
    Script &s = engine().scripts[fn];
    if (s.text_null) return nullptr;
    if (s.text_set) return s.text.c_str();
    return fallback;
}

// Each event is popped before its callback, so a callback that re-enters qxi_run or qxi_poll
// receives the following events. stop is cleared at entry, so a stop from an earlier drain does
// not block this one. recycle releases storage only once the queue is empty and no outer delivery
// is running.
void deliver() {
    Engine &e = engine();
    e.stop = false;
    while (!e.stop && !e.events.empty()) {
        Event ev = e.events.pop();
        if (!e.callback) continue;  // nobody listens: the event is dropped
        ++e.delivered;
        if (e.one_buffer) {
            // Example: topic "ab" and 3 data bytes give tlen 3. The buffer holds "ab", a NUL, then
            // the data, and data points at offset 3.
            const size_t tlen = ev.topic ? std::strlen(ev.topic) + 1 : 0;
            e.buffer.assign(ev.topic ? ev.topic : "", tlen);
            e.buffer.append(ev.data ? ev.data : "", ev.data && ev.len > 0 ? ev.len : 0);
            ev.topic = ev.topic ? e.buffer.data() : nullptr;
            ev.data = ev.data ? e.buffer.data() + tlen : nullptr;
        }
        // Keeps the chunks alive if the callback drains or clears the queue.
        e.events.begin_delivery();
        e.callback(ev.topic, ev.data, ev.len);
        e.events.end_delivery();
    }
    e.events.recycle();
}

// Events delivered inside a scripted call arrive before the engine reads its
// arguments, as a real engine may read them at any point of the call: an argument
// freed or moved by the callable is then read from where the caller left it.
__attribute__((noinline)) void deliver_during() {
    // Example: dzs_deliver_during("x", 2) delivers on two calls; the second drops during_calls to
    // 0 and sets during back to -1. With during_calls already 0, no count runs and every call
    // delivers. Kept out of line, so each export inlines only the compare in on_entry.
    Engine &e = engine();
    if (e.during_calls > 0 && --e.during_calls == 0) e.during = -1;
    deliver();
}

inline void on_entry(Fn fn) {
    // Runs before the shape body, so delivery happens before record copies any argument.
    if (__builtin_expect(engine().during == fn, 0)) deliver_during();
}

// Linear search. A null or unknown name gives -1, which the dzs_ setters pass back.
int find(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < FN_COUNT; ++i)
        if (std::strcmp(kNames[i], name) == 0) return i;
    return -1;
}

// Two lowercase digits per byte, high nibble first; byte 0x0a becomes "0a".
void append_hex(std::string &out, const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
}

}  // namespace

// One body per shape; the function table expands them into every export.
#define BODY_REQ_RES                       \
    {                                      \
        record(F, as_bytes(req, req_len)); \
        fill_reply(F, res, res_len);       \
        return status(F);                  \
    }
// F is the constexpr Fn that DAZER_FN declares before each body.
#define BODY_REQ                           \
    {                                      \
        record(F, as_bytes(req, req_len)); \
        return status(F);                  \
    }
#define BODY_RES                     \
    {                                \
        record(F);                   \
        fill_reply(F, res, res_len); \
        return status(F);            \
    }
#define BODY_T_INT                \
    {                             \
        record(F, as_text(text)); \
        return status(F);         \
    }
#define BODY_T_VOID \
    { record(F, as_text(text)); }
#define BODY_TT_VOID \
    { record(F, as_text(a), as_text(b)); }
#define BODY_TTT_VOID \
    { record(F, as_text(a), as_text(b), as_text(c)); }
#define BODY_TT_INT                        \
    {                                      \
        record(F, as_text(a), as_text(b)); \
        return status(F);                  \
    }
#define BODY_TTB_INT                                      \
    {                                                     \
        record(F, as_text(a), as_text(b), as_bool(flag)); \
        return status(F);                                 \
    }
#define BODY_TT_RES                        \
    {                                      \
        record(F, as_text(a), as_text(b)); \
        fill_reply(F, res, res_len);       \
        return status(F);                  \
    }
// An unscripted text result is an empty string literal, never null.
#define BODY_TEXT                  \
    {                              \
        record(F);                 \
        return text_result(F, ""); \
    }
// scratch is rewritten on every call, so value 7 gives "error 7", valid until this function's next
// call.
#define BODY_I_TEXT                                   \
    {                                                 \
        record(F, as_int(value));                     \
        Script &s = engine().scripts[F];              \
        s.scratch = "error " + std::to_string(value); \
        return text_result(F, s.scratch.c_str());     \
    }
#define BODY_VOID \
    { record(F); }
#define BODY_INT          \
    {                     \
        record(F);        \
        return status(F); \
    }
// RUN and POLL have identical bodies here: log the call, then drain the queue through the
// callback.
#define BODY_RUN          \
    {                     \
        record(F);        \
        deliver();        \
        return status(F); \
    }
#define BODY_POLL         \
    {                     \
        record(F);        \
        deliver();        \
        return status(F); \
    }
#define BODY_STOP             \
    {                         \
        record(F);            \
        engine().stop = true; \
        return status(F);     \
    }
// Returns the full long long status, unlike the int shapes.
#define BODY_I64                           \
    {                                      \
        record(F);                         \
        return engine().scripts[F].status; \
    }
// Reads number; status plays no part here.
#define BODY_DOUBLE                        \
    {                                      \
        record(F);                         \
        return engine().scripts[F].number; \
    }
#define BODY_I_VOID \
    { record(F, as_int(value)); }
#define BODY_I_INT                \
    {                             \
        record(F, as_int(value)); \
        return status(F);         \
    }
#define BODY_II_INT                      \
    {                                    \
        record(F, as_int(a), as_int(b)); \
        return status(F);                \
    }
// addr gets the scripted text, an empty literal, or null when dzs_set_text scripted null.
#define BODY_SERV_ADDR                                            \
    {                                                             \
        record(F, as_text(serv_id));                              \
        if (addr) *addr = const_cast<char *>(text_result(F, "")); \
        return status(F);                                         \
    }
// Logs the pointer as an integer, then replaces any earlier callback.
#define BODY_CALLBACK                                                              \
    {                                                                              \
        record(F, as_int(static_cast<long long>(reinterpret_cast<intptr_t>(cb)))); \
        engine().callback = cb;                                                    \
    }
#define BODY_CURRENT                                                                 \
    {                                                                                \
        record(F, as_text(symbols), as_bool(include_call_auction), as_text(fields)); \
        fill_reply(F, res, res_len);                                                 \
        return status(F);                                                            \
    }
#define BODY_ALGO_BATCH                                                              \
    {                                                                                \
        record(F, as_bytes(req, req_len), as_text(algo_name), as_text(algo_params)); \
        fill_reply(F, res, res_len);                                                 \
        return status(F);                                                            \
    }
#define BODY_SMART_REORDER                                                                       \
    {                                                                                            \
        record(F, as_text(symbol), as_real(price), as_int(volume), as_int(side),                 \
               as_int(order_type), as_int(position_effect), as_int(repeat_n),                    \
               as_int(max_price_offset), as_int(time_out), as_int(time_wait), as_text(account)); \
        return status(F);                                                                        \
    }
#define BODY_BACKTEST                                                                           \
    {                                                                                           \
        record(F, as_text(start_time), as_text(end_time), as_real(initial_cash),                \
               as_real(transaction_ratio), as_real(commission_ratio), as_real(commission_unit), \
               as_real(slippage_ratio), as_real(option_float_margin_ratio1),                    \
               as_real(option_float_margin_ratio2), as_int(adjust), as_int(match_mode),         \
               as_int(check_cache));                                                            \
        return status(F);                                                                       \
    }

// Expands every table entry into a C-linkage definition whose signature comes from dazer.h's
// DAZER_SIG macro. on_entry runs before the shape body, which names the signature's parameters.
#define DAZER_FN(shape, name)       \
    DAZER_SIG_##shape(name) {       \
        constexpr Fn F = FN_##name; \
        on_entry(F);                \
        BODY_##shape                \
    }
extern "C" {
#include "dazer_functions.def"
}
#undef DAZER_FN

// ---- control surface for tests and demos ----

extern "C" {

// Leaves the registered callback in place. If called inside a delivery, the queue is emptied but
// its storage waits for the delivery to end.
void dzs_reset(void) {
    Engine &e = engine();
    for (Script &s : e.scripts) s = Script{};
    e.calls.clear();
    e.events.clear();
    e.recording = true;
    e.stop = false;
    e.delivered = 0;
    e.during = -1;
    e.during_calls = 0;
    e.one_buffer = false;
}

void dzs_set_one_buffer(int on) {
    engine().one_buffer = on != 0;
}

// calls < 0 stores 0, meaning every call. A null name or calls 0 disables delivery before the name
// is looked up. An unknown name returns -1 and keeps the earlier setting.
int dzs_deliver_during(const char *fn, int calls) {
    Engine &e = engine();
    if (!fn || calls == 0) {
        e.during = -1;
        e.during_calls = 0;
        return 0;
    }
    int i = find(fn);
    if (i < 0) return -1;
    e.during = i;
    e.during_calls = calls < 0 ? 0 : calls;
    return 0;
}

// Turns logging off or on; calls logged earlier stay in the log.
void dzs_set_recording(int on) {
    engine().recording = on != 0;
}

void dzs_forget_callback(void) {
    engine().callback = nullptr;
}

int dzs_function_count(void) {
    return FN_COUNT;
}

// An index outside 0..FN_COUNT-1 gives null.
const char *dzs_function_name(int i) {
    return i >= 0 && i < FN_COUNT ? kNames[i] : nullptr;
}

const char *dzs_function_shape(int i) {
    return i >= 0 && i < FN_COUNT ? kShapes[i] : nullptr;
}

// Stored as long long; int-result exports narrow it.
int dzs_set_status(const char *fn, long long status) {
    int i = find(fn);
    if (i < 0) return -1;
    engine().scripts[i].status = status;
    return 0;
}

int dzs_set_number(const char *fn, double value) {
    int i = find(fn);
    if (i < 0) return -1;
    engine().scripts[i].number = value;
    return 0;
}

// Bytes may include NULs. Null data gives an empty reply whatever len is, and a negative len is
// refused with -1.
int dzs_set_reply(const char *fn, const char *data, int len) {
    int i = find(fn);
    if (i < 0 || len < 0) return -1;
    engine().scripts[i].reply.assign(data ? data : "", data ? static_cast<size_t>(len) : 0);
    return 0;
}

// A null text makes the export return null rather than its fallback.
int dzs_set_text(const char *fn, const char *text) {
    int i = find(fn);
    if (i < 0) return -1;
    Script &s = engine().scripts[i];
    s.text_set = true;
    s.text_null = text == nullptr;
    s.text = text ? text : "";
    return 0;
}

void dzs_push_event(const char *topic, const char *data, int len) {
    engine().events.push(topic, data, len);
}

// A count of 0 or less stores the bytes but queues no event.
void dzs_push_events(const char *topic, const char *data, int len, int count) {
    engine().events.push(topic, data, len, count);
}

int dzs_pending_events(void) {
    return static_cast<int>(engine().events.size());
}

long long dzs_delivered_events(void) {
    return engine().delivered;
}

int dzs_call_count(void) {
    return static_cast<int>(engine().calls.size());
}

// Empties the log only; scripts, queue and callback stay.
void dzs_clear_calls(void) {
    engine().calls.clear();
}

// Builds an array of [name, [args]], with each argument as [tag, value]. Texts ("t") and bytes
// ("b") are hex strings, "n" is null, "i" an integer, "?" a boolean and "d" a double. Example:
// text "ab" and int 3 give [["t","6162"],["i",3]].
const char *dzs_calls_json(void) {
    Engine &e = engine();
    std::string &out = e.json;
    out = "[";
    char buf[64];
    for (size_t c = 0; c < e.calls.size(); ++c) {
        const Call &call = e.calls[c];
        if (c) out += ",";
        out += "[\"";
        out += kNames[call.fn];
        out += "\",[";
        for (size_t a = 0; a < call.args.size(); ++a) {
            const Arg &arg = call.args[a];
            if (a) out += ",";
            switch (arg.kind) {
                case Arg::Text:
                case Arg::Bytes:
                    out += arg.kind == Arg::Text ? "[\"t\",\"" : "[\"b\",\"";
                    append_hex(out, arg.s);
                    out += "\"]";
                    break;
                case Arg::Null:
                    out += "[\"n\",null]";
                    break;
                case Arg::Int:
                    std::snprintf(buf, sizeof buf, "[\"i\",%lld]", arg.i);
                    out += buf;
                    break;
                case Arg::Bool:
                    out += arg.i ? "[\"?\",true]" : "[\"?\",false]";
                    break;
                case Arg::Double:
                    // Non-finite doubles are written as the tokens NaN, Infinity and -Infinity,
                    // which standard JSON lacks.
                    if (std::isnan(arg.d))
                        out += "[\"d\",NaN]";
                    else if (std::isinf(arg.d))
                        out += arg.d > 0 ? "[\"d\",Infinity]" : "[\"d\",-Infinity]";
                    else {
                        // 17 significant digits let the reader recover the exact double.
                        std::snprintf(buf, sizeof buf, "[\"d\",%.17g]", arg.d);
                        out += buf;
                    }
                    break;
            }
        }
        out += "]]";
    }
    out += "]";
    // Points into e.json, so it stays valid only until this function runs again.
    return out.c_str();
}

}  // extern "C"
