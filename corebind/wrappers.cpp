// The wrapper table: one row per module function bound to an engine function.
#include <dazer.h>

#include <array>
#include <iterator>
#include <type_traits>

#include "call_forms.h"
#include "callback.h"
#include "entry_points.h"

namespace corebind {

namespace {

// Compares with the success value as Python's == does.
int is_success(PyObject *status) {
    // Taking an owned reference keeps the success value alive for the whole comparison, even if
    // the comparison runs Python code that rebinds the global and drops the object the global
    // held.
    Ref success = g_success.get();  // owned: the comparison may rebind the global
    // A null success value makes the comparison report -1, the same result as a failed comparison,
    // so callers see one failure path.
    if (!success) return -1;
    // Only for two exact ints is the shortcut comparison used. PyObject_RichCompareBool treats
    // identical objects as equal without calling __eq__, which for exact ints gives the same
    // answer as ==.
    if (PyLong_CheckExact(success.get()) && PyLong_CheckExact(status))
        return PyObject_RichCompareBool(status, success.get(), Py_EQ);
    // For any other type the full rich comparison runs and its result's truth is taken, with no
    // identity shortcut, so an __eq__ that denies equality with itself is obeyed as == would obey
    // it.
    Ref eq = Ref::steal(PyObject_RichCompare(status, success.get(), Py_EQ));
    // A null comparison result means Python raised; -1 passes that on. PyObject_IsTrue itself also
    // gives -1 if the truth test raises.
    return eq ? PyObject_IsTrue(eq.get()) : -1;
}
}  // namespace

// Builds the (status, payload) tuple returned by status-and-reply engine calls. The payload is
// bytes copied from res when the status equals the success value, and None otherwise. The result
// is null with a Python error set whenever an allocation, the comparison or the reply check fails.
PyObject *status_and_payload(int status, const char *res, int res_len) {
    Ref st = Ref::steal(PyLong_FromLong(status));
    if (!st) return nullptr;
    // The status is boxed first because is_success compares Python objects, so a success value of
    // any type equal to the int works.
    int ok = is_success(st.get());
    if (ok < 0) return nullptr;
    Ref payload;
    if (ok) {
        // A negative length, or a positive length with no buffer, is refused before any copy. For
        // example res_len -1 raises "engine reported a reply of -1 bytes at ...", while a null res
        // with res_len 0 is accepted.
        if (res_len < 0 || (!res && res_len > 0)) {
            PyErr_Format(PyExc_RuntimeError, "engine reported a reply of %d bytes at %p", res_len,
                         static_cast<const void *>(res));
            return nullptr;
        }
        // A null buffer is replaced by "" so that a null res with zero length yields b'' rather
        // than passing null to PyBytes_FromStringAndSize. The copy means the engine's buffer need
        // not outlive this call.
        payload = Ref::steal(PyBytes_FromStringAndSize(res ? res : "", res_len));
        if (!payload) return nullptr;
    } else {
        // A non-success status carries no payload even if the engine filled res; the caller gets
        // (status, None).
        payload = Ref::borrow(Py_None);
    }
    // The tuple is created only after both items exist, so a failure in building either item
    // returns before any tuple is made.
    PyObject *pair = PyTuple_New(2);
    if (!pair) return nullptr;
    // PyTuple_SET_ITEM takes over the reference it is given, so each Ref hands its reference off
    // with release rather than having it counted twice.
    PyTuple_SET_ITEM(pair, 0, st.release());
    PyTuple_SET_ITEM(pair, 1, payload.release());
    return pair;
}

// Turns a C string returned by the engine into bytes, copied up to the first NUL. A null pointer
// becomes a RuntimeError naming the engine function, for example "qxi_strerror returned no text".
PyObject *text_result(const char *text, const char *engine_name) {
    if (!text) {
        PyErr_Format(PyExc_RuntimeError, "%s returned no text", engine_name);
        return nullptr;
    }
    return PyBytes_FromString(text);
}

// Unlike status_and_payload, the status is not returned. A status unequal to the success value
// gives None, and only a successful status reads addr, through text_result. A successful status
// with a null addr therefore raises rather than returning None.
PyObject *serv_addr_result(int status, const char *addr, const char *engine_name) {
    Ref st = Ref::steal(PyLong_FromLong(status));
    if (!st) return nullptr;
    Ref success = g_success.get();  // owned: the comparison may rebind the global
    if (!success) return nullptr;
    // This test asks for inequality through PyObject_RichCompareBool, which counts identical
    // objects as not unequal without calling __ne__. It does not take is_success's split by type.
    int ne = PyObject_RichCompareBool(st.get(), success.get(), Py_NE);
    if (ne < 0) return nullptr;
    if (ne) Py_RETURN_NONE;
    return text_result(addr, engine_name);
}

namespace {

// py_qxi_set_data_callback: stores the callable as the global `f`, then registers
// the one event callback with the engine.
PyObject *set_data_callback(const Row &, PyObject *const *args) {
    // The callable is stored before registering, so a failed store returns with the engine's
    // callback left as it was. Nothing here checks that args[0] is callable.
    if (PyDict_SetItemString(module_dict(), "f", args[0]) < 0) return nullptr;
    // The row's engine pointer is not used; this call names the engine function directly, and the
    // callback passed is always callback_wrapper, whatever the Python argument was.
    qxi_set_event_callback_pb(callback_wrapper);
    Py_RETURN_NONE;
}

// py_qxi_current(symbols, fields, include_call_auction): the engine takes the flag second,
// and the conversions run in the engine's order.
PyObject *current(const Row &row, PyObject *const *args) {
    // Python passes (symbols, fields, include_call_auction) and the engine takes (symbols, flag,
    // fields). For current("A", "x", True) the array is {"A", True, "x"}, so the conversions run
    // as PText, PBool, PText.
    PyObject *engine_order[] = {args[0], args[2], args[1]};
    return invoke<Result::Pair, PText, PBool, PText>(row, engine_order);
}
// ADAPTER_ROW erases the engine function to void (*)() and runs no signature check. This assertion
// is what ties qxi_current_pb to the kinds that current passes to invoke.
static_assert(
    std::is_same_v<decltype(&qxi_current_pb), EngineFn<Result::Pair, PText, PBool, PText>>);

// clang-format off
// A row whose engine function has another signature than its kinds and result give fails
// the build naming the row.
#define SIGNATURE_OF(py, engine, R, ...)                                                     \
    [] {                                                                                     \
        static_assert(std::is_same_v<decltype(&engine), EngineFn<Result::R, ##__VA_ARGS__>>, \
                      "row " #py ": " #engine "'s signature is not the one of its kinds and " \
                      "result (kinds in engine order, then the result's out-parameters)");   \
    }()
// A comma expression whose left side is a lambda holding only a static_assert: calling it does no
// work at run time and its value is thrown away, so the row is just make_row's result. The GNU ##
// drops the comma when no kinds follow. For example ROW(py_qxi_run, qxi_run, no, Status, "")
// becomes make_row<Result::Status>("py_qxi_run", "qxi_run", &qxi_run, Adapt::no, "").
#define ROW(py, engine, adapted, R, params, ...)     \
    (SIGNATURE_OF(py, engine, R, ##__VA_ARGS__), \
     make_row<Result::R, ##__VA_ARGS__>(#py, #engine, &engine, Adapt::adapted, params))
// R and the kinds (Python order) describe the adapter's call for readers.
#define ADAPTER_ROW(py, engine, adapted, R, params, adapter, ...)                           \
    adapter_row<__VA_ARGS__>(#py, #engine, reinterpret_cast<void (*)()>(&engine), &adapter, \
                             Adapt::adapted, params)
// A callback row always has Adapt::no, no result and one PObject argument, and it goes through
// set_data_callback. The engine name given here is recorded in the row only.
#define CALLBACK_ROW(py, engine, params) \
    ADAPTER_ROW(py, engine, no, None, params, set_data_callback, PObject)
// A query has a single request argument named "req" and returns the (status, payload) pair.
// QUERY(py_qxi_get_cash, qxi_get_cash_pb, yes) is ROW(py_qxi_get_cash, qxi_get_cash_pb, yes, Pair,
// "req", PReq).
#define QUERY(py, engine, adapted) ROW(py, engine, adapted, Pair, "req", PReq)
// The same one-request form as QUERY, but the call returns the status alone.
#define STATUS_REQ(py, engine, adapted) ROW(py, engine, adapted, Status, "req", PReq)
// The Python name is the engine name itself, with Adapt::no, and the row carries the given doc
// string as make_row's extra argument.
#define DIRECT(engine, R, doc, params, ...)       \
    (SIGNATURE_OF(engine, engine, R, ##__VA_ARGS__), \
     make_row<Result::R, ##__VA_ARGS__>(#engine, #engine, &engine, Adapt::no, params, doc))

// Row i of this table owns slot i of g_bindings and of kEntryPoints, so inserting or moving a row
// shifts the slots of every row after it and of all direct rows. In each row the params string
// names one argument per kind, in the same order. For example
// "symbols,frequency,unsubscribe_previous" goes with PText, PText, PBool.
const Row kWrappers[] = {
    // Set-up and lifecycle
    ROW(py_qxi_set_token, qxi_set_token, yes, Status, "token", PText),
    ROW(py_qxi_set_apitoken, qxi_set_apitoken, yes, None, "token", PText),
    ROW(py_qxi_get_encrypted_token, qxi_get_encrypted_token, yes, Text, ""),
    ROW(py_qxi_get_orgcode, qxi_get_orgcode, yes, Text, ""),
    ROW(py_qxi_set_mfp, qxi_set_mfp, yes, None, "mfp", PText),
    ROW(py_qxi_set_serv_addr, qxi_set_serv_addr, yes, None, "addr", PText),
    ROW(py_qxi_set_serv_addr_v5, qxi_set_serv_addr_v5, no, None, "addr,orgcode,site_id", PText, PText, PText),
    ROW(py_qxi_get_serv_addr, qxi_get_serv_addr, yes, ServAddr, "serv_id", PText),
    ROW(py_qxi_set_strategy_id, qxi_set_strategy_id, yes, None, "strategy_id", PText),
    ROW(py_qxi_set_account_id, qxi_set_account_id, no, None, "account_ids", PText),
    ROW(py_qxi_set_simtrade_only, qxi_set_simtrade_only, no, None, ""),
    ROW(py_qxi_set_version, qxi_set_version, yes, None, "sdk_version,sdk_lang", PText, PText),
    ROW(py_qxi_set_backtest_config, qxi_set_backtest_config, yes, Status, "start_time,end_time,initial_cash,transaction_ratio,commission_ratio,commission_unit,slippage_ratio,option_float_margin_ratio1,option_float_margin_ratio2,adjust,match_mode,check_cache", PText, PText, PDouble, PDouble, PDouble, PDouble, PDouble, PDouble, PDouble, PInt, PInt, PInt),
    ROW(py_qxi_set_backtest_intraday, qxi_set_backtest_intraday, yes, None, "req", PInt),
    ROW(py_qxi_set_backtest_threadnum, qxi_set_backtest_threadnum, no, None, "n", PInt),
    ROW(py_qxi_set_max_wait_time, qxi_set_max_wait_time, no, None, "max_wait_time", PInt),
    ROW(py_qxi_use_dsproxy, qxi_use_dsproxy, no, Status, ""),
    ROW(py_qxi_set_ctp_md_info, qxi_set_ctp_md_info, yes, None, "front_addresses,user_name,password", PText, PText, PText),
    ROW(py_qxi_run, qxi_run, no, Status, ""),
    ROW(py_qxi_stop, qxi_stop, no, Status, ""),
    ROW(py_qxi_get_stop_error_code, qxi_get_stop_error_code, no, Status, ""),
    ROW(py_qxi_strerror, qxi_strerror, no, Text, "errorno", PInt),
    ROW(py_qxi_get_ext_errormsg, qxi_get_ext_errormsg, no, Text, ""),
    STATUS_REQ(py_qxi_log, qxi_log_pb, no),
    QUERY(py_qxi_get_parameters, qxi_get_parameters_pb, no),
    STATUS_REQ(py_qxi_add_parameters, qxi_add_parameters_pb, no),
    STATUS_REQ(py_qxi_set_parameters, qxi_set_parameters_pb, no),
    ROW(py_qxi_set_bus_info, qxi_set_bus_info, yes, None, "server_addr,user_name,password", PText, PText, PText),
    ROW(py_qxi_add_bus_topic, qxi_add_bus_topic, yes, None, "topic", PText),
    ROW(py_qxi_send_msg_to_bus, qxi_send_msg_to_bus, yes, Status, "topic,msg", PText, PText),

    // Events: registration, subscriptions, schedules, timers
    CALLBACK_ROW(py_qxi_set_data_callback, qxi_set_event_callback_pb, "pythonf"),
    ROW(py_qxi_subscribe, qxi_subscribe, yes, Status, "symbols,frequency,unsubscribe_previous", PText, PText, PBool),
    ROW(py_qxi_unsubscribe, qxi_unsubscribe, yes, Status, "symbols,frequency", PText, PText),
    ROW(py_qxi_schedule, qxi_schedule, yes, Status, "date_rule,time_rule", PText, PText),
    ROW(py_qxi_set_timer, qxi_set_timer, no, None, "interval", PInt),
    ROW(py_qxi_user_timer, qxi_user_timer, yes, Status, "period,start_delay", PInt, PInt),
    ROW(py_qxi_user_timer_stop, qxi_user_timer_stop, yes, None, "timer_id", PInt),

    // Market data
    ADAPTER_ROW(py_qxi_current, qxi_current_pb, yes, Pair, "symbols,fields,include_call_auction", current, PText, PText, PBool),
    QUERY(py_qxi_current_price, qxi_current_price_pb, yes),
    QUERY(py_qxi_last_tick, qxi_last_tick_pb, yes),
    QUERY(py_qxi_history_ticks_l2, qxi_history_ticks_l2_pb, yes),
    QUERY(py_qxi_history_bars_l2, qxi_history_bars_l2_pb, yes),
    QUERY(py_qxi_history_transaction_l2, qxi_history_transaction_l2_pb, yes),
    QUERY(py_qxi_history_order_l2, qxi_history_order_l2_pb, yes),
    QUERY(py_qxi_history_order_queue_l2, qxi_history_order_queue_l2_pb, yes),
    QUERY(py_qxi_history_ticks_pb, qxi_history_ticks_pb, no),
    QUERY(py_qxi_history_bars_pb, qxi_history_bars_pb, no),
    QUERY(py_qxi_history_ticks_n_pb, qxi_history_ticks_n_pb, no),
    QUERY(py_qxi_history_bars_n_pb, qxi_history_bars_n_pb, no),
    QUERY(py_qxi_get_open_call_auction, qxi_get_open_call_auction, no),

    // Symbols, instruments and classification
    QUERY(py_qxi_get_symbol_infos, qxi_get_symbol_infos, no),
    QUERY(py_qxi_get_symbols_v2, qxi_get_symbols_v2, no),
    QUERY(py_qxi_get_history_symbol, qxi_get_history_symbol, no),
    QUERY(py_qxi_get_fundamentals, qxi_get_fundamentals, no),
    QUERY(py_qxi_get_fundamentals_n, qxi_get_fundamentals_n, no),
    QUERY(py_qxi_get_instrumentInfos, qxi_get_instrumentInfos, no),
    QUERY(py_qxi_get_fuzzy_match_instrumentInfos, qxi_get_fuzzy_match_instrumentInfos, no),
    QUERY(py_qxi_get_history_instruments, qxi_get_history_instruments, no),
    QUERY(py_qxi_get_constituents, qxi_get_constituents, no),
    QUERY(py_qxi_get_sector, qxi_get_sector, no),
    QUERY(py_qxi_get_industry, qxi_get_industry, no),
    QUERY(py_qxi_get_concept, qxi_get_concept, no),
    QUERY(py_qxi_get_dividends, qxi_get_dividends, no),
    QUERY(py_qxi_get_dividends_snapshot, qxi_get_dividends_snapshot, no),
    QUERY(py_qxi_get_continuous_contracts, qxi_get_continuous_contracts, no),
    QUERY(py_qxi_get_varietyinfos, qxi_get_varietyinfos, no),
    QUERY(py_qxi_get_instruments, qxi_get_instruments, no),

    // Trading calendar
    QUERY(py_qxi_get_trading_session, qxi_get_trading_session, no),
    QUERY(py_qxi_get_contract_expire_rest_days, qxi_get_contract_expire_rest_days, no),
    QUERY(py_get_trading_dates_by_year, qxi_get_trading_dates_by_year, no),
    QUERY(py_qxi_get_trading_dates, qxi_get_trading_dates, no),
    QUERY(py_qxi_get_previous_trading_date, qxi_get_previous_trading_date, no),
    QUERY(py_qxi_get_next_trading_date, qxi_get_next_trading_date, no),
    QUERY(py_qxi_get_trading_time, qxi_get_trading_time, no),
    QUERY(py_qxi_get_trading_times_ext, qxi_get_trading_times_ext, no),
    QUERY(py_qxi_get_previous_n_trading_dates, qxi_get_previous_n_trading_dates, no),
    QUERY(py_qxi_get_next_n_trading_dates, qxi_get_next_n_trading_dates, no),

    // Options
    QUERY(py_qxi_option_get_symbols_by_exchange, qxi_option_get_symbols_by_exchange, no),
    QUERY(py_qxi_option_get_symbols_by_in_at_out, qxi_option_get_symbols_by_in_at_out, no),
    QUERY(py_qxi_option_get_delisted_dates, qxi_option_get_delisted_dates, no),
    QUERY(py_qxi_option_get_exercise_prices, qxi_option_get_exercise_prices, no),

    // Stocks
    QUERY(py_qxi_stk_get_industry_category, qxi_stk_get_industry_category, no),
    QUERY(py_qxi_stk_get_industry_constituents, qxi_stk_get_industry_constituents, no),
    QUERY(py_qxi_stk_get_symbol_industry, qxi_stk_get_symbol_industry, no),
    QUERY(py_qxi_stk_get_sector_category, qxi_stk_get_sector_category, no),
    QUERY(py_qxi_stk_get_sector_constituents, qxi_stk_get_sector_constituents, no),
    QUERY(py_qxi_stk_get_symbol_sector, qxi_stk_get_symbol_sector, no),
    QUERY(py_qxi_stk_get_index_constituents, qxi_stk_get_index_constituents, no),
    QUERY(py_qxi_stk_get_index_history_constituents, qxi_stk_get_index_history_constituents, no),
    QUERY(py_qxi_stk_get_dividend, qxi_stk_get_dividend, no),
    QUERY(py_stk_get_ration, stk_get_ration, no),
    QUERY(py_qxi_stk_get_adj_factor, qxi_stk_get_adj_factor, no),
    QUERY(py_qxi_stk_get_shareholder_num, qxi_stk_get_shareholder_num, no),
    QUERY(py_qxi_stk_get_top_shareholder, qxi_stk_get_top_shareholder, no),
    QUERY(py_qxi_stk_get_share_change, qxi_stk_get_share_change, no),
    QUERY(py_qxi_stk_get_fundamentals_balance, qxi_stk_get_fundamentals_balance, no),
    QUERY(py_qxi_stk_get_fundamentals_balance_pt, qxi_stk_get_fundamentals_balance_pt, no),
    QUERY(py_qxi_stk_get_fundamentals_cashflow, qxi_stk_get_fundamentals_cashflow, no),
    QUERY(py_qxi_stk_get_fundamentals_cashflow_pt, qxi_stk_get_fundamentals_cashflow_pt, no),
    QUERY(py_qxi_stk_get_fundamentals_income, qxi_stk_get_fundamentals_income, no),
    QUERY(py_qxi_stk_get_fundamentals_income_pt, qxi_stk_get_fundamentals_income_pt, no),
    QUERY(py_qxi_stk_get_finance_prime, qxi_stk_get_finance_prime, no),
    QUERY(py_qxi_stk_get_finance_prime_pt, qxi_stk_get_finance_prime_pt, no),
    QUERY(py_qxi_stk_get_finance_deriv, qxi_stk_get_finance_deriv, no),
    QUERY(py_qxi_stk_get_finance_deriv_pt, qxi_stk_get_finance_deriv_pt, no),
    QUERY(py_qxi_stk_get_daily_valuation, qxi_stk_get_daily_valuation, no),
    QUERY(py_qxi_stk_get_daily_valuation_pt, qxi_stk_get_daily_valuation_pt, no),
    QUERY(py_qxi_stk_get_daily_mktvalue, qxi_stk_get_daily_mktvalue, no),
    QUERY(py_qxi_stk_get_daily_mktvalue_pt, qxi_stk_get_daily_mktvalue_pt, no),
    QUERY(py_qxi_stk_get_daily_basic, qxi_stk_get_daily_basic, no),
    QUERY(py_qxi_stk_get_daily_basic_pt, qxi_stk_get_daily_basic_pt, no),
    QUERY(py_qxi_stk_abnor_change_stocks, qxi_stk_abnor_change_stocks, no),
    QUERY(py_qxi_stk_abnor_change_detail, qxi_stk_abnor_change_detail, no),
    QUERY(py_qxi_stk_quota_shszhk_infos, qxi_stk_quota_shszhk_infos, no),
    QUERY(py_qxi_stk_hk_inst_holding_detail_info, qxi_stk_hk_inst_holding_detail_info, no),
    QUERY(py_qxi_stk_hk_inst_holding_info, qxi_stk_hk_inst_holding_info, no),
    QUERY(py_qxi_stk_active_stock_top10_shszhk_info, qxi_stk_active_stock_top10_shszhk_info, no),
    QUERY(py_qxi_stk_get_money_flow, qxi_stk_get_money_flow, no),
    QUERY(py_qxi_stk_get_finance_audit, qxi_stk_get_finance_audit, no),
    QUERY(py_qxi_stk_get_finance_forecast, qxi_stk_get_finance_forecast, no),

    // Futures
    QUERY(py_qxi_fut_get_continuous_contracts, qxi_fut_get_continuous_contracts, no),
    QUERY(py_qxi_fut_get_contract_info, qxi_fut_get_contract_info, no),
    QUERY(py_qxi_fut_get_transaction_ranking, qxi_fut_get_transaction_ranking, no),
    QUERY(py_qxi_fut_get_transaction_rankings, qxi_fut_get_transaction_rankings, no),
    QUERY(py_qxi_fut_get_warehouse_receipt, qxi_fut_get_warehouse_receipt, no),

    // Funds
    QUERY(py_qxi_fnd_get_etf_constituents, qxi_fnd_get_etf_components, no),
    QUERY(py_qxi_fnd_get_portfolio, qxi_fnd_get_portfolio, no),
    QUERY(py_qxi_fnd_get_net_value, qxi_fnd_get_net_value, no),
    QUERY(py_qxi_fnd_get_adj_factor, qxi_fnd_get_adj_factor, no),
    QUERY(py_qxi_fnd_get_dividend, qxi_fnd_get_dividend, no),
    QUERY(py_qxi_fnd_get_split, qxi_fnd_get_split, no),
    QUERY(py_qxi_fnd_get_share, qxi_fnd_get_share, no),

    // Bonds
    QUERY(py_qxi_bnd_get_conversion_price, qxi_bnd_get_conversion_price, no),
    QUERY(py_qxi_bnd_get_call_info, qxi_bnd_get_call_info, no),
    QUERY(py_qxi_bnd_get_put_info, qxi_bnd_get_put_info, no),
    QUERY(py_qxi_bnd_get_amount_change, qxi_bnd_get_amount_change, no),
    QUERY(py_qxi_get_convertible_bond_call_info, qxi_get_convertible_bond_call_info, no),
    QUERY(py_qxi_bnd_get_analysis, qxi_bnd_get_analysis, no),

    // Raw request
    QUERY(py_qxi_raw_func, qxi_raw_func_pb, yes),

    // Orders and executions
    QUERY(py_qxi_place_order, qxi_place_order_pb, yes),
    QUERY(py_qxi_get_unfinished_orders, qxi_get_unfinished_orders_pb, yes),
    QUERY(py_qxi_get_orders, qxi_get_orders_pb, yes),
    STATUS_REQ(py_qxi_cancel_all_orders, qxi_cancel_all_orders_pb, yes),
    QUERY(py_qxi_close_all_positions, qxi_close_all_positions_pb, yes),
    QUERY(py_qxi_get_execution_reports, qxi_get_execution_reports_pb, yes),
    STATUS_REQ(py_qxi_cancel_order, qxi_cancel_orders_pb, yes),

    // Cash, positions and accounts
    QUERY(py_qxi_get_cash, qxi_get_cash_pb, yes),
    QUERY(py_qxi_get_positions, qxi_get_positions_pb, yes),
    ROW(py_qxi_get_accounts, qxi_get_account_info_pb, no, Pair, ""),
    QUERY(py_qxi_get_account_status, qxi_get_account_status_pb, yes),
    QUERY(py_qxi_get_entrustable_volume_by_symbol_pb, qxi_get_entrustable_volume_by_symbol_pb, yes),
    QUERY(py_qxi_get_cash_pb_v2, qxi_get_cash_pb_v2, no),
    QUERY(py_qxi_get_positions_pb_v2, qxi_get_positions_pb_v2, no),

    // Margin trading
    QUERY(py_qxi_repay_cash_directly_pb, qxi_repay_cash_directly_pb, yes),
    QUERY(py_qxi_get_collateral_instruments_pb, qxi_get_collateral_instruments_pb, yes),
    QUERY(py_qxi_get_borrowable_instruments_pb, qxi_get_borrowable_instruments_pb, yes),
    QUERY(py_qxi_get_borrowable_instruments_positions_pb, qxi_get_borrowable_instruments_positions_pb, yes),
    QUERY(py_qxi_get_credit_contracts_pb, qxi_get_credit_contracts_pb, yes),
    QUERY(py_qxi_get_credit_cash_pb, qxi_get_credit_cash_pb, yes),

    // IPO subscription
    QUERY(py_qxi_get_ipo_quota_pb, qxi_get_ipo_quota_pb, yes),
    QUERY(py_qxi_get_ipo_instruments_pb, qxi_get_ipo_instruments_pb, yes),
    QUERY(py_qxi_get_ipo_match_number_pb, qxi_get_ipo_match_number_pb, yes),
    QUERY(py_qxi_get_ipo_lot_info_pb, qxi_get_ipo_lot_info_pb, yes),

    // Algorithmic orders
    QUERY(py_qxi_place_algo_orders, qxi_place_algo_orders_pb, yes),
    ROW(py_qxi_algo_order_batch, qxi_algo_order_batch_pb, yes, Pair, "req,algo_name,algo_params", PReq, PText, PText),
    STATUS_REQ(py_qxi_cancel_algo_orders, qxi_cancel_algo_orders_pb, yes),
    STATUS_REQ(py_qxi_pause_algo_orders, qxi_pause_algo_orders_pb, yes),
    QUERY(py_qxi_get_algo_orders, qxi_get_algo_orders_pb, yes),
    ROW(py_qxi_get_child_orders, qxi_get_child_orders_pb, yes, Pair, "account_id,algo_id", PText, PText),

    // Smart re-ordering
    ROW(py_qxi_smart_reorder, qxi_smart_reorder, yes, Status, "symbol,price,volume,side,order_type,position_effect,repeat_n,max_price_offset,time_out,time_wait,account", PText, PDouble, PInt, PInt, PInt, PInt, PInt, PInt, PInt, PInt, PText),
    ROW(py_qxi_smart_reorder_cancel, qxi_smart_reorder_cancel, yes, Status, "reorder_id", PInt),

    // Option combinations
    QUERY(py_qxi_option_comb_entrust_pb, qxi_option_comb_entrust_pb, no),
    QUERY(py_qxi_option_sep_entrust_pb, qxi_option_sep_entrust_pb, no),
    QUERY(py_qxi_get_option_combinable_pb, qxi_get_option_combinable_pb, no),
    QUERY(py_qxi_get_option_comb_position_pb, qxi_get_option_comb_position_pb, no),

    // Instrument pools
    QUERY(py_qxi_get_instrument_pool_by_name_pb, qxi_get_instrument_pool_by_name_pb, no),
    QUERY(py_qxi_get_instrument_pools_pb, qxi_get_instrument_pools_pb, no),
    STATUS_REQ(py_qxi_set_instrument_pool_symbols_pb, qxi_set_instrument_pool_symbols_pb, no),
    STATUS_REQ(py_qxi_del_instrument_pool_by_name_pb, qxi_del_instrument_pool_by_name_pb, no),
};

// Direct bindings, alphabetical: bytes only, __name__ "wrap".
const Row kDirect[] = {
    DIRECT(qxi_add_bus_topic, None, "wrap(topic: 'const char *') -> 'void'", "topic", PText),
    DIRECT(qxi_get_c_version, Text, "wrap() -> 'const char *'", ""),
    DIRECT(qxi_get_encrypted_token, Text, "wrap() -> 'const char *'", ""),
    DIRECT(qxi_get_ext_errormsg, Text, "wrap() -> 'const char *'", ""),
    DIRECT(qxi_get_orgcode, Text, "wrap() -> 'const char *'", ""),
    DIRECT(qxi_init, Status, "wrap() -> 'int'", ""),
    DIRECT(qxi_now, Int64, "wrap() -> 'long long'", ""),
    DIRECT(qxi_now_plus, Double, "wrap() -> float", ""),
    DIRECT(qxi_poll, Status, "wrap() -> 'int'", ""),
    DIRECT(qxi_send_msg_to_bus, Status, "wrap(topic: 'const char *', msg: 'const char *') -> 'int'", "topic,msg", PText, PText),
    DIRECT(qxi_set_bus_info, None, "wrap(server_addr: 'const char *', user_name: 'const char *', password: 'const char *') -> 'void'", "server_addr,user_name,password", PText, PText, PText),
    DIRECT(qxi_set_mode, None, "wrap(mode: 'int') -> 'void'", "mode", PInt),
    DIRECT(qxi_strerror, Text, "wrap(errorno: 'int') -> 'const char *'", "errorno", PInt),
};
// clang-format on

}  // namespace

// Both counts are compile-time constants taken from the tables themselves, so adding a row resizes
// the binding and entry-point arrays with no other edit.
constexpr std::size_t kWrapperCount = std::size(kWrappers);
constexpr std::size_t kBindingCount = kWrapperCount + std::size(kDirect);
// One shared array holds the wrapper rows' slots first, then the direct rows'. With W wrapper
// rows, the direct rows use slots W through W + 12, one for each of the 13 rows in kDirect.
Binding g_bindings[kBindingCount];

namespace {
// The index sequence runs from 0 to kBindingCount - 1. entry_points must return exactly
// kBindingCount elements for this initialisation to compile, which keeps kEntryPoints the same
// length as g_bindings.
const std::array<EntryPoints, kBindingCount> kEntryPoints =
    entry_points(std::make_index_sequence<kBindingCount>{});
}  // namespace

// Each table pairs its rows with equally many binding slots and entry points, starting at the same
// index. Here that index is 0.
Table wrapper_rows() {
    return {kWrappers, kWrapperCount, g_bindings, kEntryPoints.data()};
}
// The direct table starts at offset kWrapperCount in both arrays, the same split that
// kBindingCount was built from, so the two tables never share a slot.
Table direct_rows() {
    return {kDirect, std::size(kDirect), g_bindings + kWrapperCount,
            kEntryPoints.data() + kWrapperCount};
}

}  // namespace corebind
