"""Expected wrapper table: every module function bound to an engine function.

Columns: Python name, engine function, adapted (A) or not (-), parameters in
Python order as name:kind, result form. Kinds: t text, r serialized request,
i 32-bit int, d double, b bool. Results: none, status, pair, text, servaddr,
int64, double, callback.
"""
from typing import List, NamedTuple, Tuple

_TABLE = """
py_qxi_set_token                   qxi_set_token                  A  token:t                    status
py_qxi_set_apitoken                qxi_set_apitoken               A  token:t                    none
py_qxi_get_encrypted_token         qxi_get_encrypted_token        A  -                          text
py_qxi_get_orgcode                 qxi_get_orgcode                A  -                          text
py_qxi_set_mfp                     qxi_set_mfp                    A  mfp:t                      none
py_qxi_set_serv_addr               qxi_set_serv_addr              A  addr:t                     none
py_qxi_set_serv_addr_v5            qxi_set_serv_addr_v5           -  addr:t,orgcode:t,site_id:t none
py_qxi_get_serv_addr               qxi_get_serv_addr              A  serv_id:t                  servaddr
py_qxi_set_strategy_id             qxi_set_strategy_id            A  strategy_id:t              none
py_qxi_set_account_id              qxi_set_account_id             -  account_ids:t              none
py_qxi_set_simtrade_only           qxi_set_simtrade_only          -  -                          none
py_qxi_set_version                 qxi_set_version                A  sdk_version:t,sdk_lang:t   none
py_qxi_set_backtest_config         qxi_set_backtest_config        A  start_time:t,end_time:t,initial_cash:d,transaction_ratio:d,commission_ratio:d,commission_unit:d,slippage_ratio:d,option_float_margin_ratio1:d,option_float_margin_ratio2:d,adjust:i,match_mode:i,check_cache:i status
py_qxi_set_backtest_intraday       qxi_set_backtest_intraday      A  req:i                      none
py_qxi_set_backtest_threadnum      qxi_set_backtest_threadnum     -  n:i                        none
py_qxi_set_max_wait_time           qxi_set_max_wait_time          -  max_wait_time:i            none
py_qxi_use_dsproxy                 qxi_use_dsproxy                -  -                          status
py_qxi_set_ctp_md_info             qxi_set_ctp_md_info            A  front_addresses:t,user_name:t,password:t none
py_qxi_run                         qxi_run                        -  -                          status
py_qxi_stop                        qxi_stop                       -  -                          status
py_qxi_get_stop_error_code         qxi_get_stop_error_code        -  -                          status
py_qxi_strerror                    qxi_strerror                   -  errorno:i                  text
py_qxi_get_ext_errormsg            qxi_get_ext_errormsg           -  -                          text
py_qxi_log                         qxi_log_pb                     -  req:r                      status
py_qxi_get_parameters              qxi_get_parameters_pb          -  req:r                      pair
py_qxi_add_parameters              qxi_add_parameters_pb          -  req:r                      status
py_qxi_set_parameters              qxi_set_parameters_pb          -  req:r                      status
py_qxi_set_bus_info                qxi_set_bus_info               A  server_addr:t,user_name:t,password:t none
py_qxi_add_bus_topic               qxi_add_bus_topic              A  topic:t                    none
py_qxi_send_msg_to_bus             qxi_send_msg_to_bus            A  topic:t,msg:t              status
py_qxi_set_data_callback           qxi_set_event_callback_pb      -  pythonf:c                  callback
py_qxi_subscribe                   qxi_subscribe                  A  symbols:t,frequency:t,unsubscribe_previous:b status
py_qxi_unsubscribe                 qxi_unsubscribe                A  symbols:t,frequency:t      status
py_qxi_schedule                    qxi_schedule                   A  date_rule:t,time_rule:t    status
py_qxi_set_timer                   qxi_set_timer                  -  interval:i                 none
py_qxi_user_timer                  qxi_user_timer                 A  period:i,start_delay:i     status
py_qxi_user_timer_stop             qxi_user_timer_stop            A  timer_id:i                 none
py_qxi_current                     qxi_current_pb                 A  symbols:t,fields:t,include_call_auction:b pair
py_qxi_current_price               qxi_current_price_pb           A
py_qxi_last_tick                   qxi_last_tick_pb               A
py_qxi_history_ticks_l2            qxi_history_ticks_l2_pb        A
py_qxi_history_bars_l2             qxi_history_bars_l2_pb         A
py_qxi_history_transaction_l2      qxi_history_transaction_l2_pb  A
py_qxi_history_order_l2            qxi_history_order_l2_pb        A
py_qxi_history_order_queue_l2      qxi_history_order_queue_l2_pb  A
py_qxi_history_ticks_pb            qxi_history_ticks_pb           -
py_qxi_history_bars_pb             qxi_history_bars_pb            -
py_qxi_history_ticks_n_pb          qxi_history_ticks_n_pb         -
py_qxi_history_bars_n_pb           qxi_history_bars_n_pb          -
py_qxi_get_open_call_auction       qxi_get_open_call_auction      -
py_qxi_get_symbol_infos            qxi_get_symbol_infos           -
py_qxi_get_symbols_v2              qxi_get_symbols_v2             -
py_qxi_get_history_symbol          qxi_get_history_symbol         -
py_qxi_get_fundamentals            qxi_get_fundamentals           -
py_qxi_get_fundamentals_n          qxi_get_fundamentals_n         -
py_qxi_get_instrumentInfos         qxi_get_instrumentInfos        -
py_qxi_get_fuzzy_match_instrumentInfos qxi_get_fuzzy_match_instrumentInfos -
py_qxi_get_history_instruments     qxi_get_history_instruments    -
py_qxi_get_constituents            qxi_get_constituents           -
py_qxi_get_sector                  qxi_get_sector                 -
py_qxi_get_industry                qxi_get_industry               -
py_qxi_get_concept                 qxi_get_concept                -
py_qxi_get_dividends               qxi_get_dividends              -
py_qxi_get_dividends_snapshot      qxi_get_dividends_snapshot     -
py_qxi_get_continuous_contracts    qxi_get_continuous_contracts   -
py_qxi_get_varietyinfos            qxi_get_varietyinfos           -
py_qxi_get_instruments             qxi_get_instruments            -
py_qxi_get_trading_session         qxi_get_trading_session        -
py_qxi_get_contract_expire_rest_days qxi_get_contract_expire_rest_days -
py_get_trading_dates_by_year       qxi_get_trading_dates_by_year  -
py_qxi_get_trading_dates           qxi_get_trading_dates          -
py_qxi_get_previous_trading_date   qxi_get_previous_trading_date  -
py_qxi_get_next_trading_date       qxi_get_next_trading_date      -
py_qxi_get_trading_time            qxi_get_trading_time           -
py_qxi_get_trading_times_ext       qxi_get_trading_times_ext      -
py_qxi_get_previous_n_trading_dates qxi_get_previous_n_trading_dates -
py_qxi_get_next_n_trading_dates    qxi_get_next_n_trading_dates   -
py_qxi_option_get_symbols_by_exchange qxi_option_get_symbols_by_exchange -
py_qxi_option_get_symbols_by_in_at_out qxi_option_get_symbols_by_in_at_out -
py_qxi_option_get_delisted_dates   qxi_option_get_delisted_dates  -
py_qxi_option_get_exercise_prices  qxi_option_get_exercise_prices -
py_qxi_stk_get_industry_category   qxi_stk_get_industry_category  -
py_qxi_stk_get_industry_constituents qxi_stk_get_industry_constituents -
py_qxi_stk_get_symbol_industry     qxi_stk_get_symbol_industry    -
py_qxi_stk_get_sector_category     qxi_stk_get_sector_category    -
py_qxi_stk_get_sector_constituents qxi_stk_get_sector_constituents -
py_qxi_stk_get_symbol_sector       qxi_stk_get_symbol_sector      -
py_qxi_stk_get_index_constituents  qxi_stk_get_index_constituents -
py_qxi_stk_get_index_history_constituents qxi_stk_get_index_history_constituents -
py_qxi_stk_get_dividend            qxi_stk_get_dividend           -
py_stk_get_ration                  stk_get_ration                 -
py_qxi_stk_get_adj_factor          qxi_stk_get_adj_factor         -
py_qxi_stk_get_shareholder_num     qxi_stk_get_shareholder_num    -
py_qxi_stk_get_top_shareholder     qxi_stk_get_top_shareholder    -
py_qxi_stk_get_share_change        qxi_stk_get_share_change       -
py_qxi_stk_get_fundamentals_balance qxi_stk_get_fundamentals_balance -
py_qxi_stk_get_fundamentals_balance_pt qxi_stk_get_fundamentals_balance_pt -
py_qxi_stk_get_fundamentals_cashflow qxi_stk_get_fundamentals_cashflow -
py_qxi_stk_get_fundamentals_cashflow_pt qxi_stk_get_fundamentals_cashflow_pt -
py_qxi_stk_get_fundamentals_income qxi_stk_get_fundamentals_income -
py_qxi_stk_get_fundamentals_income_pt qxi_stk_get_fundamentals_income_pt -
py_qxi_stk_get_finance_prime       qxi_stk_get_finance_prime      -
py_qxi_stk_get_finance_prime_pt    qxi_stk_get_finance_prime_pt   -
py_qxi_stk_get_finance_deriv       qxi_stk_get_finance_deriv      -
py_qxi_stk_get_finance_deriv_pt    qxi_stk_get_finance_deriv_pt   -
py_qxi_stk_get_daily_valuation     qxi_stk_get_daily_valuation    -
py_qxi_stk_get_daily_valuation_pt  qxi_stk_get_daily_valuation_pt -
py_qxi_stk_get_daily_mktvalue      qxi_stk_get_daily_mktvalue     -
py_qxi_stk_get_daily_mktvalue_pt   qxi_stk_get_daily_mktvalue_pt  -
py_qxi_stk_get_daily_basic         qxi_stk_get_daily_basic        -
py_qxi_stk_get_daily_basic_pt      qxi_stk_get_daily_basic_pt     -
py_qxi_stk_abnor_change_stocks     qxi_stk_abnor_change_stocks    -
py_qxi_stk_abnor_change_detail     qxi_stk_abnor_change_detail    -
py_qxi_stk_quota_shszhk_infos      qxi_stk_quota_shszhk_infos     -
py_qxi_stk_hk_inst_holding_detail_info qxi_stk_hk_inst_holding_detail_info -
py_qxi_stk_hk_inst_holding_info    qxi_stk_hk_inst_holding_info   -
py_qxi_stk_active_stock_top10_shszhk_info qxi_stk_active_stock_top10_shszhk_info -
py_qxi_stk_get_money_flow          qxi_stk_get_money_flow         -
py_qxi_stk_get_finance_audit       qxi_stk_get_finance_audit      -
py_qxi_stk_get_finance_forecast    qxi_stk_get_finance_forecast   -
py_qxi_fut_get_continuous_contracts qxi_fut_get_continuous_contracts -
py_qxi_fut_get_contract_info       qxi_fut_get_contract_info      -
py_qxi_fut_get_transaction_ranking qxi_fut_get_transaction_ranking -
py_qxi_fut_get_transaction_rankings qxi_fut_get_transaction_rankings -
py_qxi_fut_get_warehouse_receipt   qxi_fut_get_warehouse_receipt  -
py_qxi_fnd_get_etf_constituents    qxi_fnd_get_etf_components     -
py_qxi_fnd_get_portfolio           qxi_fnd_get_portfolio          -
py_qxi_fnd_get_net_value           qxi_fnd_get_net_value          -
py_qxi_fnd_get_adj_factor          qxi_fnd_get_adj_factor         -
py_qxi_fnd_get_dividend            qxi_fnd_get_dividend           -
py_qxi_fnd_get_split               qxi_fnd_get_split              -
py_qxi_fnd_get_share               qxi_fnd_get_share              -
py_qxi_bnd_get_conversion_price    qxi_bnd_get_conversion_price   -
py_qxi_bnd_get_call_info           qxi_bnd_get_call_info          -
py_qxi_bnd_get_put_info            qxi_bnd_get_put_info           -
py_qxi_bnd_get_amount_change       qxi_bnd_get_amount_change      -
py_qxi_get_convertible_bond_call_info qxi_get_convertible_bond_call_info -
py_qxi_bnd_get_analysis            qxi_bnd_get_analysis           -
py_qxi_raw_func                    qxi_raw_func_pb                A
py_qxi_place_order                 qxi_place_order_pb             A
py_qxi_get_unfinished_orders       qxi_get_unfinished_orders_pb   A
py_qxi_get_orders                  qxi_get_orders_pb              A
py_qxi_cancel_all_orders           qxi_cancel_all_orders_pb       A  req:r                      status
py_qxi_close_all_positions         qxi_close_all_positions_pb     A
py_qxi_get_execution_reports       qxi_get_execution_reports_pb   A
py_qxi_cancel_order                qxi_cancel_orders_pb           A  req:r                      status
py_qxi_get_cash                    qxi_get_cash_pb                A
py_qxi_get_positions               qxi_get_positions_pb           A
py_qxi_get_accounts                qxi_get_account_info_pb        -  -                          pair
py_qxi_get_account_status          qxi_get_account_status_pb      A
py_qxi_get_entrustable_volume_by_symbol_pb qxi_get_entrustable_volume_by_symbol_pb A
py_qxi_get_cash_pb_v2              qxi_get_cash_pb_v2             -
py_qxi_get_positions_pb_v2         qxi_get_positions_pb_v2        -
py_qxi_repay_cash_directly_pb      qxi_repay_cash_directly_pb     A
py_qxi_get_collateral_instruments_pb qxi_get_collateral_instruments_pb A
py_qxi_get_borrowable_instruments_pb qxi_get_borrowable_instruments_pb A
py_qxi_get_borrowable_instruments_positions_pb qxi_get_borrowable_instruments_positions_pb A
py_qxi_get_credit_contracts_pb     qxi_get_credit_contracts_pb    A
py_qxi_get_credit_cash_pb          qxi_get_credit_cash_pb         A
py_qxi_get_ipo_quota_pb            qxi_get_ipo_quota_pb           A
py_qxi_get_ipo_instruments_pb      qxi_get_ipo_instruments_pb     A
py_qxi_get_ipo_match_number_pb     qxi_get_ipo_match_number_pb    A
py_qxi_get_ipo_lot_info_pb         qxi_get_ipo_lot_info_pb        A
py_qxi_place_algo_orders           qxi_place_algo_orders_pb       A
py_qxi_algo_order_batch            qxi_algo_order_batch_pb        A  req:r,algo_name:t,algo_params:t pair
py_qxi_cancel_algo_orders          qxi_cancel_algo_orders_pb      A  req:r                      status
py_qxi_pause_algo_orders           qxi_pause_algo_orders_pb       A  req:r                      status
py_qxi_get_algo_orders             qxi_get_algo_orders_pb         A
py_qxi_get_child_orders            qxi_get_child_orders_pb        A  account_id:t,algo_id:t     pair
py_qxi_smart_reorder               qxi_smart_reorder              A  symbol:t,price:d,volume:i,side:i,order_type:i,position_effect:i,repeat_n:i,max_price_offset:i,time_out:i,time_wait:i,account:t status
py_qxi_smart_reorder_cancel        qxi_smart_reorder_cancel       A  reorder_id:i               status
py_qxi_option_comb_entrust_pb      qxi_option_comb_entrust_pb     -
py_qxi_option_sep_entrust_pb       qxi_option_sep_entrust_pb      -
py_qxi_get_option_combinable_pb    qxi_get_option_combinable_pb   -
py_qxi_get_option_comb_position_pb qxi_get_option_comb_position_pb -
py_qxi_get_instrument_pool_by_name_pb qxi_get_instrument_pool_by_name_pb -
py_qxi_get_instrument_pools_pb     qxi_get_instrument_pools_pb    -
py_qxi_set_instrument_pool_symbols_pb qxi_set_instrument_pool_symbols_pb - req:r              status
py_qxi_del_instrument_pool_by_name_pb qxi_del_instrument_pool_by_name_pb - req:r              status
"""

# Direct bindings: bytes only, __name__ "wrap", docstring = signature.
_DIRECT = """
qxi_add_bus_topic       topic:t                             none    wrap(topic: 'const char *') -> 'void'
qxi_get_c_version       -                                   text    wrap() -> 'const char *'
qxi_get_encrypted_token -                                   text    wrap() -> 'const char *'
qxi_get_ext_errormsg    -                                   text    wrap() -> 'const char *'
qxi_get_orgcode         -                                   text    wrap() -> 'const char *'
qxi_init                -                                   status  wrap() -> 'int'
qxi_now                 -                                   int64   wrap() -> 'long long'
qxi_now_plus            -                                   double  wrap() -> float
qxi_poll                -                                   status  wrap() -> 'int'
qxi_send_msg_to_bus     topic:t,msg:t                       status  wrap(topic: 'const char *', msg: 'const char *') -> 'int'
qxi_set_bus_info        server_addr:t,user_name:t,password:t none   wrap(server_addr: 'const char *', user_name: 'const char *', password: 'const char *') -> 'void'
qxi_set_mode            mode:i                              none    wrap(mode: 'int') -> 'void'
qxi_strerror            errorno:i                           text    wrap(errorno: 'int') -> 'const char *'
"""

# Engine argument order where it differs from the Python order (Python positions).
ENGINE_ORDER = {"py_qxi_current": (0, 2, 1)}


class Row(NamedTuple):
    name: str
    engine: str
    adapted: bool
    params: Tuple[Tuple[str, str], ...]  # (name, kind) in Python order
    result: str
    doc: str = ""


def _params(params_text: str) -> Tuple[Tuple[str, str], ...]:
    if params_text == "-":
        return ()
    return tuple(tuple(p.split(":")) for p in params_text.split(","))  # type: ignore[misc]


def wrappers() -> List[Row]:
    rows = []
    for line in _TABLE.strip().splitlines():
        parts = line.split()
        name, engine, adapted = parts[:3]
        params, result = (parts[3], parts[4]) if len(parts) > 3 else ("req:r", "pair")
        rows.append(Row(name, engine, adapted == "A", _params(params), result))
    return rows


def direct() -> List[Row]:
    rows = []
    for line in _DIRECT.strip().splitlines():
        name, params, result, doc = line.split(None, 3)
        rows.append(Row(name, name, False, _params(params), result, doc))
    return rows
