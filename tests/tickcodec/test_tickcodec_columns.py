"""Column conversion and key selection over lists of record dicts."""
import pytest

import tc_keys
import tickcodec

TICK_COLUMNS = list(tc_keys.TICK_COLUMNS)
BAR_COLUMNS = list(tc_keys.BAR_COLUMNS)
QUOTE_COLUMNS = tc_keys.QUOTE_COLUMNS
PLAIN = [c for c in TICK_COLUMNS if c not in QUOTE_COLUMNS]


def tick(i, levels=2):
    d = {"symbol": "S", "open": 1.0, "price": 10.0 + i}
    if levels is not None:
        d["quotes"] = [{"bid_p": 9.5 + i, "bid_v": 100 + i, "ask_p": 10.5 + i, "ask_v": 200 + i,
                        "bid_q": {}} for _ in range(levels)]
    d.update({k: object() for k in PLAIN if k != "price"})
    return d


def test_ticks_to_column_places_values_by_reference():
    ticks = [tick(0), tick(1, levels=0), tick(2, levels=None)]
    ticks[0]["quotes"].append({"bid_p": "deeper level ignored"})
    result = {"other": 1, "price": "replaced"}
    assert tickcodec.ticks_to_column("SHSE.1", None, ticks, result) == 0
    assert list(result) == ["other", "price", "symbol"] + TICK_COLUMNS[1:]
    assert result["other"] == 1 and result["symbol"] == "SHSE.1"
    for col in PLAIN:
        assert all(result[col][i] is ticks[i][col] for i in range(3)), col
    q = ticks[0]["quotes"][0]
    for col in QUOTE_COLUMNS:
        assert result[col][0] is q[col]
        assert result[col][1] == 0 and type(result[col][1]) is int  # empty "quotes"
        assert result[col][2] is None                                 # no "quotes" key


def test_ticks_to_column_from_decoded_records(pb):
    msg = pb.Ticks(data=[pb.Tick(price=1.5, cum_volume=3), pb.Tick(price=2.5)])
    msg.data[0].quotes.add(bid_p=1.25, ask_v=7)
    b = msg.SerializeToString()
    recs = []
    assert tickcodec.to_ticks(b, len(b), None, recs) == 0
    result = {}
    assert tickcodec.ticks_to_column(b"X", "price,bid_p,ask_v,created_at", recs, result) == 0
    assert list(result) == ["symbol", "price", "bid_p", "ask_v", "created_at"]
    assert result["price"] == [1.5, 2.5]
    assert result["bid_p"] == [1.25, None] and result["ask_v"] == [7, None]
    assert result["created_at"][1] is recs[1]["created_at"]


@pytest.mark.parametrize("symbol, fields, columns", [
    ("X", None, TICK_COLUMNS), ("X", "", TICK_COLUMNS), (None, "price,open", ["price"]),
    ("X", "quotes,symbol,flag", []), ("X", "bid_v, iopv", ["bid_v", "iopv"]),
])
def test_ticks_to_column_selection(symbol, fields, columns):
    result = {}
    assert tickcodec.ticks_to_column(symbol, fields, [], result) == 0
    assert result == dict({"symbol": symbol}, **{c: [] for c in columns})
    assert list(result) == ["symbol"] + columns


@pytest.mark.parametrize("ticks, fields", [
    ([tick(0), {"quotes": [{"bid_p": 1, "bid_v": 2, "ask_p": 3}]}, tick(2)], None),  # no ask_v
    ([tick(0), 5, tick(2)], "price"),                     # element cannot be made a dict
    ([tick(0), {1: 2}, tick(2)], "price"),                # key neither str nor bytes
    ([tick(0), {"quotes": 3}, tick(2)], "price"),         # quotes not a sequence
    ([tick(0), {"quotes": [7]}, tick(2)], "price"),       # first level not a dict
])
def test_ticks_to_column_bad_record_returns_minus_one(ticks, fields):
    result = {}
    assert tickcodec.ticks_to_column("X", fields, ticks, result) == -1
    assert result["symbol"] == "X"
    assert result["price"][0] is ticks[0]["price"] and result["price"][2] is None


def test_records_may_be_converted_and_keys_may_be_bytes():
    records = [[("price", 1.0), ("quotes", ({"bid_p": 2.0},))], {b"price": 3.0, b"quotes": []}]
    result = {}
    assert tickcodec.ticks_to_column(None, "price,bid_p", records, result) == 0
    assert result == {"symbol": None, "price": [1.0, 3.0], "bid_p": [2.0, 0]}


def test_bars_to_column():
    bars = [{"symbol": "S", "eob": object(), "open": object(), "pre_close": 1},
            {"close": object(), b"volume": object()}]
    result = {}
    assert tickcodec.bars_to_column("S", "60s", None, bars, result) == 0
    assert list(result) == ["symbol", "frequency"] + BAR_COLUMNS
    assert (result["symbol"], result["frequency"]) == ("S", "60s")
    assert result["open"][0] is bars[0]["open"] and result["open"][1] is None
    assert result["close"][1] is bars[1]["close"] and result["volume"][1] is bars[1][b"volume"]
    assert result["eob"][0] is bars[0]["eob"]
    result = {}
    assert tickcodec.bars_to_column(None, None, "pre_close", bars, result) == 0
    assert result == {"symbol": None, "frequency": None, "close": [None, bars[1]["close"]]}
    assert tickcodec.bars_to_column("S", "1d", None, [bars[0], 1], {}) == -1


def test_callbacks_mutating_the_inputs_are_survived():
    ticks = [tick(0), tick(1), tick(2)]
    kept = list(ticks)
    result = {}
    seen = []

    class Levels:  # a sequence that is not a list: converting it runs this code
        def __iter__(self):
            seen.append(sorted(result))  # no half-filled column is visible yet
            ticks.clear()  # the walk goes on over the records it started with
            kept[2].clear()
            return iter([{"bid_p": 1, "bid_v": 2, "ask_p": 3, "ask_v": 4}])

    kept[1]["quotes"] = Levels()
    assert tickcodec.ticks_to_column("X", None, ticks, result) == 0
    assert seen == [["symbol"]]
    assert result["price"] == [kept[0]["price"], kept[1]["price"], None]
    assert result["bid_v"] == [100, 2, None]


REC = {"symbol": "A", "price": 1.5, "": "empty key", "volume": 7}


@pytest.mark.parametrize("fields, want", [
    ("symbol,price", {"symbol": "A", "price": 1.5}),
    ("price,symbol", {"price": 1.5, "symbol": "A"}),
    ("price,,", {"price": 1.5, "": "empty key"}),
    (",volume", {"": "empty key", "volume": 7}),
    ("symbol, price", {"symbol": "A"}),  # tokens are not trimmed
    ("nope,other,", {}),
    (b"volume", {"volume": 7}),
])
def test_select_column_tokens(fields, want):
    records = [REC, {}]
    out = ["kept"]
    assert tickcodec.select_column(fields, records, out) == 0
    assert out == ["kept", want, {}]
    assert list(out[1]) == list(want)
    assert all(out[1][k] is REC[k] for k in want)


@pytest.mark.parametrize("fields", [None, "", b""])
def test_select_column_without_fields_appends_the_records(fields):
    records = [REC, {"x": 1}]
    out = []
    assert tickcodec.select_column(fields, records, out) == 0
    assert out[0] is REC and out[1] is records[1]


@pytest.mark.parametrize("fields, grown", [(None, 4), ("price", 4)])
def test_select_column_on_its_own_list_terminates(fields, grown):
    records = [dict(REC), {"price": 2}]
    assert tickcodec.select_column(fields, records, records) == 0
    assert len(records) == grown


def test_select_column_errors_propagate_and_keep_earlier_dicts():
    out = []
    with pytest.raises(TypeError):
        tickcodec.select_column("price", [REC, 5, REC], out)
    assert out == [{"price": 1.5}]
    with pytest.raises(UnicodeDecodeError):
        tickcodec.select_column(b"\xff", [REC], out)


def test_select_column_converts_non_dict_records():
    out = []
    assert tickcodec.select_column("b", [[("a", 1), ("b", 2)]], out) == 0
    assert out == [{"b": 2}]


def _decoded_ticks(pb, n=6):
    msg = pb.Ticks()
    for i in range(n):
        t = msg.data.add(symbol="S", price=10 + i, cum_volume=i, iopv=0.5 * i)
        for _ in range(2):
            t.quotes.add(bid_p=9, bid_v=i, ask_p=11, ask_v=2 * i)
    b = msg.SerializeToString()
    recs = []
    assert tickcodec.to_ticks(b, len(b), None, recs) == 0
    return recs


def _plain_copy(value):
    """The same data in dicts built key by key (no shared key table)."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out[k] = _plain_copy(v)
        return out
    if isinstance(value, list):
        return [_plain_copy(v) for v in value]
    return value


@pytest.mark.parametrize("change", [
    "none", "quotes_not_a_sequence", "level_without_ask_v", "new_str_key", "new_bytes_key",
    "key_without_utf8", "deleted_key", "value_rebound", "empty_quotes",
])
def test_decoded_records_convert_like_plain_dicts(pb, change):
    """Decoded records share key tables; the result, success or -1 and what was filled
    up to the failure, is the same as for the same data in plain dicts."""
    recs = _decoded_ticks(pb)
    r = recs[3]
    if change == "quotes_not_a_sequence":
        r["quotes"] = 5
    elif change == "level_without_ask_v":
        r["quotes"] = [{"bid_p": 1, "bid_v": 2, "ask_p": 3}]
    elif change == "new_str_key":
        r["zz_extra"] = 1
        r["iopv"] = "after the extra key"
    elif change == "new_bytes_key":
        r[b"price"] = "bytes key"
    elif change == "key_without_utf8":
        r["\ud800"] = 1
    elif change == "deleted_key":
        del r["price"]
    elif change == "value_rebound":
        r["cum_volume"] = "rebound"
    elif change == "empty_quotes":
        r["quotes"] = []
    plain = _plain_copy(recs)
    for fields in (None, "price,bid_p,ask_v", "cum_volume,iopv"):
        got, want = {}, {}
        rc = tickcodec.ticks_to_column("S", fields, recs, got)
        assert rc == tickcodec.ticks_to_column("S", fields, plain, want)
        assert got == want, (change, fields)
