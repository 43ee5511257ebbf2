"""The record keys tickcodec must write, written from the record tables and kept apart
from the module's own tables: the key order of each kind of dict, the names a fields text
selects, and the columns with the kind of their arrays.

Imported by the decode, column and array tests, the fuzz harness and the benchmark.
"""

TICK_KEYS = ["symbol", "open", "high", "low", "price", "quotes", "cum_volume", "cum_amount",
             "iopv", "last_amount", "last_volume", "cum_position", "trade_type", "flag",
             "created_at"]
QUOTE_KEYS = ["bid_p", "bid_v", "ask_p", "ask_v", "bid_q", "ask_q"]
BAR_KEYS = ["symbol", "frequency", "open", "high", "low", "close", "volume", "amount",
            "pre_close", "position", "bob", "eob"]

# Columns in their order, each with the kind of its array: "float", "int" or "time".
TICK_COLUMNS = {"price": "float", "cum_volume": "int", "cum_amount": "float",
                "cum_position": "int", "trade_type": "int", "last_volume": "int",
                "last_amount": "float", "bid_p": "float", "bid_v": "int", "ask_p": "float",
                "ask_v": "int", "iopv": "float", "created_at": "time"}
BAR_COLUMNS = {"open": "float", "close": "float", "high": "float", "low": "float",
               "amount": "float", "volume": "int", "position": "int", "bob": "time",
               "eob": "time"}
# The tick columns taken from the first quote level; the others hold the record's value.
QUOTE_COLUMNS = [k for k in TICK_COLUMNS if k in QUOTE_KEYS]

# What a fields text can select: every tick or bar key, and every column.
TICK_NAMES = TICK_KEYS + QUOTE_COLUMNS
BAR_NAMES = BAR_KEYS
