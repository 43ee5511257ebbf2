"""ticks_to_arrow, bars_to_arrow and the streams: held to the dict path row by row, through
our own reader of the C data interface (always) and through pyarrow, polars, DuckDB and
pandas where they have wheels; the ownership rules of the interface; the lazy stream."""
import ctypes
import gc
import mmap
import pathlib
import random
import sys
import threading

import pytest

import tc_arrow
import tickcodec

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fuzz"))
from tickcodec_harness import check_arrow  # noqa: E402
from tc_arrays_data import rand_bar, rand_tick, random_lists, serialize_list  # noqa: E402

FIELDS = [None, "", "price", "bid_p,ask_v,created_at", b"created_at, iopv", "quotes",
          "symbol,quotes,bid_v", "pre_close", "bob,volume,", "frequency,symbol", "nothing"]


def consumer(name):
    return pytest.importorskip(name, reason="%s cannot be imported here (no wheel for this interpreter, or the sanitizer run)" % name)


@pytest.fixture(scope="module")
def lists(pb):
    return random_lists(pb, 2727)


@pytest.mark.parametrize("kind", ["ticks", "bars"])
@pytest.mark.parametrize("fields", FIELDS, ids=repr)
def test_rows_equal_the_dict_path(lists, kind, fields):
    payload = lists[kind]
    check_arrow(kind == "ticks", payload, len(payload), fields)


@pytest.mark.parametrize("kind", ["ticks", "bars"])
@pytest.mark.parametrize("fields", [None, "symbol,quotes,bid_p,created_at"], ids=repr)
def test_pyarrow_rows_equal_the_dict_path(lists, kind, fields):
    pa = consumer("pyarrow")
    payload = lists[kind]
    check_arrow(kind == "ticks", payload, len(payload), fields,
                consumer=lambda b: pa.table(b).to_pylist())
    check_arrow(kind == "ticks", payload, len(payload), fields,
                consumer=lambda b: pa.record_batch(b).to_pylist())


def shaped(pb, ticks, fill):
    """A tick list of `ticks` ticks, each made by fill(tick, i)."""
    out = []
    for i in range(ticks):
        t = pb.Tick()
        fill(t, i)
        out.append(t)
    return serialize_list(random.Random(ticks), out)


def bare(t, i):
    t.price = i + 0.5


def small_levels(t, i):
    for k in range(50 + i % 7):
        t.quotes.add(bid_v=k + 1)


def packed_volumes(t, i):
    q = t.quotes.add()
    q.bid_q.queue_volumes.extend(range(1, 120 + i % 5))
    if i % 3:
        q.ask_q.queue_volumes.extend(range(1, 60))


def long_texts(t, i):
    t.symbol = "S%d." % i + "x" * (200 + i % 9)


def one_level(t, i):
    t.quotes.add(bid_p=i)


# (what teaches the buffers their first size, what then outgrows it)
OUTGROWN = {
    "texts": (bare, long_texts),
    "levels": (bare, small_levels),
    "volumes": (one_level, packed_volumes),
    "rows": (long_texts, bare),
}


@pytest.mark.parametrize("what", OUTGROWN)
@pytest.mark.parametrize("ticks", [1, 40, 700])
def test_columns_outgrowing_their_first_size(pb, what, ticks):
    """The buffers start at what the last batch held per record (or per payload byte):
    rows, texts, levels or volumes that outgrow that room move to bigger buffers, several
    times over, and the values are the dict path's."""
    teach, fill = OUTGROWN[what]
    before = shaped(pb, 300, teach)
    payload = shaped(pb, ticks, fill)
    for fields in [None, "symbol,quotes,bid_p"]:
        tickcodec.ticks_to_arrow(before, len(before), fields)
        check_arrow(True, payload, len(payload), fields)


@pytest.mark.parametrize("kind", ["ticks", "bars"])
def test_damaged_lists_get_the_dict_paths_verdict(pb, kind):
    rng = random.Random(99)
    make = rand_tick if kind == "ticks" else rand_bar
    body = serialize_list(rng, [make(rng, pb) for _ in range(4)])
    for i in range(600):
        b = bytearray(body)
        for _ in range(rng.randint(1, 3)):
            b[rng.randrange(len(b))] = rng.choice([rng.randrange(256), 0x80, 0xFF, 0x00])
        b = bytes(b[:rng.choice([len(b), rng.randrange(len(b) + 1)])])
        check_arrow(kind == "ticks", b, len(b), FIELDS[i % len(FIELDS)])


@pytest.fixture
def small(pb):
    """Three ticks: levels with queues on both sides, on one side only, none; an absent and
    a present-but-zero timestamp."""
    t1 = pb.Tick(symbol="SHSE.600000", price=10.1)
    t1.created_at.seconds, t1.created_at.nanos = 1_700_000_000, 123_456_789
    q = t1.quotes.add(bid_p=12345.678, bid_v=7, ask_p=1234567.5, ask_v=8)
    q.bid_q.total_orders = 2
    q.bid_q.queue_volumes.extend([1, 2])
    q.ask_q.queue_volumes.extend([3])
    t1.quotes.add(bid_p=1.0).bid_q.queue_volumes.extend([9])  # one side: no queues
    t2 = pb.Tick(symbol="\u00e9\u4e2d")
    t2.created_at.SetInParent()
    t3 = pb.Tick()
    return pb.Ticks(data=[t1, t2, t3]).SerializeToString()


def test_types_nulls_and_values_without_a_consumer(small):
    batch = tickcodec.ticks_to_arrow(small, len(small), "symbol,quotes,created_at,bid_p")
    assert len(batch) == 3
    tree, rows = tc_arrow.read_batch(batch)
    queue = [("total_orders", "l", True, []),
             ("queue_volumes", "+l", True, [("item", "l", True, [])])]
    level = [("bid_p", "g", True, []), ("bid_v", "l", True, []), ("ask_p", "g", True, []),
             ("ask_v", "l", True, []), ("bid_q", "+s", True, queue),
             ("ask_q", "+s", True, queue)]
    assert tree == ("", "+s", False, [
        ("symbol", "u", True, []), ("quotes", "+l", True, [("item", "+s", True, level)]),
        ("created_at", "tsu:Asia/Shanghai", True, []), ("bid_p", "g", True, [])])
    assert [r["symbol"] for r in rows] == ["SHSE.600000", "\u00e9\u4e2d", ""]
    assert [r["created_at"] for r in rows] == [1_700_000_000_123_456, 0, None]
    assert [r["bid_p"] for r in rows] == [12345.68, 0.0, 0.0]
    assert rows[1]["quotes"] is None and rows[2]["quotes"] is None
    first, second = rows[0]["quotes"]
    assert first == {"bid_p": 12345.68, "bid_v": 7, "ask_p": 1234568.0, "ask_v": 8,
                     "bid_q": {"total_orders": 2, "queue_volumes": [1, 2]},
                     "ask_q": {"total_orders": 0, "queue_volumes": [3]}}
    # Unlike the dict path's both-sides rule, a side with volumes is kept on its own.
    assert second["bid_q"] == {"total_orders": 0, "queue_volumes": [9]}
    assert second["ask_q"] is None


def test_pyarrow_schema_and_zone(small):
    pa = consumer("pyarrow")
    t = pa.table(tickcodec.ticks_to_arrow(small, len(small), "quotes,created_at"))
    assert t.schema.field("created_at").type == pa.timestamp("us", tz="Asia/Shanghai")
    level = t.schema.field("quotes").type.value_type
    assert level.field("bid_q").type == pa.struct(
        [("total_orders", pa.int64()), ("queue_volumes", pa.list_(pa.int64()))])
    assert str(t.column("created_at")[0]) == "2023-11-15 06:13:20.123456+08:00"
    assert t.column("created_at").null_count == 1


def test_buffers_outlive_the_object_and_export_twice(small):
    batch = tickcodec.ticks_to_arrow(small, len(small), "symbol,quotes")
    want = tc_arrow.read_batch(batch)
    assert tc_arrow.read_batch(batch) == want  # a second export
    # A consumer moves the array out of its capsule, then the object and capsules go.
    schema_cap, array_cap = batch.__arrow_c_array__()
    moved = tc_arrow.move_array(tc_arrow._get_pointer(array_cap, b"arrow_array"))
    # A child moved out on its own too: the parent's release must skip it.
    child = tc_arrow.move_array(ctypes.addressof(moved.children[0][0]))
    schema = tc_arrow.from_capsule(schema_cap, tc_arrow.ArrowSchema, b"arrow_schema")
    symbols = tc_arrow.values(schema.children[0][0], child)
    del batch, array_cap
    gc.collect()
    assert tc_arrow.values(schema, moved) == want[1]
    moved.release(ctypes.byref(moved))
    assert symbols == [r["symbol"] for r in want[1]]
    child.release(ctypes.byref(child))


def test_pyarrow_columns_outlive_the_object(small):
    pa = consumer("pyarrow")
    batch = tickcodec.ticks_to_arrow(small, len(small))
    want = pa.table(batch).to_pylist()
    col = pa.record_batch(batch).column("quotes")
    del batch
    gc.collect()
    assert col.to_pylist() == [r["quotes"] for r in want]


def test_requested_schema(small):
    batch = tickcodec.ticks_to_arrow(small, len(small), "symbol,price,quotes")
    want = tc_arrow.read_batch(batch)
    # Our own schema, and any other representation than a text one we provide: our own.
    for requested in (batch.__arrow_c_schema__(),
                      tickcodec.ticks_to_arrow(small, len(small), "symbol,price,quotes")
                      .__arrow_c_schema__()):
        schema_cap, array_cap = batch.__arrow_c_array__(requested)
        schema = tc_arrow.from_capsule(schema_cap, tc_arrow.ArrowSchema, b"arrow_schema")
        assert tc_arrow.schema_tree(schema) == want[0]
        assert tc_arrow.read_stream(batch, requested) == (want[0], [want[1]])
    # Other names, or the same in another order, are refused with the difference named.
    cases = [("open,price,quotes", "column 0 is 'open', the batch's is 'symbol'"),
             ("symbol,price", "requested_schema has 2 columns, the batch has 3"),
             ("symbol,price,cum_volume", "column 2 is 'cum_volume', the batch's is 'quotes'")]
    for fields, message in cases:
        other = tickcodec.ticks_to_arrow(small, len(small), fields).__arrow_c_schema__()
        with pytest.raises(ValueError, match=message):
            batch.__arrow_c_array__(other)
        with pytest.raises(ValueError, match=message):
            batch.__arrow_c_stream__(other)
    with pytest.raises((TypeError, ValueError)):
        batch.__arrow_c_array__(object())


@pytest.mark.parametrize("kind", ["ticks", "bars"])
def test_pyarrow_requests_text_representations(lists, kind):
    pa = consumer("pyarrow")
    payload = lists[kind]
    fn = tickcodec.ticks_to_arrow if kind == "ticks" else tickcodec.bars_to_arrow
    stream = tickcodec.ticks_stream if kind == "ticks" else tickcodec.bars_stream
    batch = fn(payload, len(payload))
    own = pa.schema(batch)
    want = pa.table(batch).to_pylist()
    texts = [f.name for f in own if f.type == pa.string()]
    assert texts == (["symbol"] if kind == "ticks" else ["symbol", "frequency"])
    for text_type in (pa.large_string(), pa.string_view(), pa.dictionary(pa.int32(), pa.string())):
        schema = pa.schema([f.with_type(text_type) if f.name in texts else f for f in own])
        for source in (batch, stream([payload, payload])):
            reader = pa.RecordBatchReader.from_stream(source, schema=schema)
            assert reader.schema == schema
            table = reader.read_all()
            table.validate(full=True)
            rows = want * (1 if source is batch else 2)
            assert tc_arrow.batch_rows(table.cast(own).to_pylist()) == tc_arrow.batch_rows(rows)
        rb = pa.record_batch(batch, schema=schema)
        assert rb.schema == schema
        assert tc_arrow.batch_rows(rb.to_pylist()) == tc_arrow.batch_rows(want)
    # Another representation of a number is answered with our own schema, which pyarrow then
    # refuses to cast on its own (its own rule), and another order of names is refused here.
    other = pa.schema([f.with_type(pa.float32()) if f.name == "open" else f for f in own])
    assert pa.Schema._import_from_c_capsule(
        batch.__arrow_c_array__(other.__arrow_c_schema__())[0]) == own
    swapped = pa.schema([own.field(1), own.field(0)] + list(own)[2:])
    with pytest.raises(ValueError, match="column 0 is '%s', the batch's is 'symbol'" % own.field(1).name):
        pa.RecordBatchReader.from_stream(batch, schema=swapped)


def test_a_released_requested_schema_is_refused(small):
    """A schema a consumer imported (and so released) is refused, not read."""
    code = """
batch = tickcodec.ticks_to_arrow(small, len(small), "symbol,price")
stream = tickcodec.ticks_stream([small], "symbol,price")
cap = batch.__arrow_c_schema__()
s = tc_arrow.from_capsule(cap, tc_arrow.ArrowSchema, b"arrow_schema")
s.release(ctypes.byref(s))
for call in (batch.__arrow_c_array__, batch.__arrow_c_stream__, stream.__arrow_c_stream__):
    try:
        call(cap)
    except ValueError as e:
        assert "released" in str(e), e
    else:
        raise AssertionError("took a released schema")
print("ok")
"""
    assert tc_arrow.run_child(code, small=small) == "ok"


@pytest.mark.parametrize("make", [bytearray, lambda b: memoryview(bytearray(b)),
                                  lambda b: memoryview(b), lambda b: b.decode("latin-1")],
                         ids=["bytearray", "writable memoryview", "memoryview", "str"])
def test_bytes_like_payloads(pb, make):
    t = pb.Tick(symbol="AB", cum_volume=65)
    raw = pb.Ticks(data=[t, t]).SerializeToString()
    assert raw.isascii()  # the same bytes as a str
    payload = make(raw)
    batch = tickcodec.ticks_to_arrow(payload, len(raw), "symbol,cum_volume")
    if not isinstance(payload, str) and not memoryview(payload).readonly:
        payload[:] = bytes(len(raw))  # the batch holds a copy, not the caller's bytes
    assert tc_arrow.read_batch(batch)[1] == [{"symbol": "AB", "cum_volume": 65}] * 2


def test_mmap_payload(pb, tmp_path):
    raw = pb.Bars(data=[pb.Bar(symbol="X", close=2.0)]).SerializeToString()
    path = tmp_path / "bars.bin"
    path.write_bytes(raw)
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        rows = tc_arrow.read_batch(tickcodec.bars_to_arrow(m, len(m), "symbol,close"))[1]
    assert rows == [{"symbol": "X", "close": 2.0}]


def test_refused_arguments(small):
    with pytest.raises(TypeError, match="bytes-like"):
        tickcodec.ticks_to_arrow(5, 0)
    with pytest.raises(ValueError, match="exceeds"):
        tickcodec.ticks_to_arrow(small, len(small) + 1)
    with pytest.raises(ValueError, match="not a valid serialized tick list"):
        tickcodec.ticks_to_arrow(b"\x0a\x05", 2)
    with pytest.raises(TypeError):
        tickcodec.ArrowBatch()


def test_a_timestamp_the_dict_path_cannot_show_raises(pb):
    t = pb.Tick()
    t.created_at.nanos = -1
    raw = pb.Ticks(data=[pb.Tick(), t]).SerializeToString()
    with pytest.raises(ValueError, match="nanos"):
        tickcodec.ticks_to_arrow(raw, len(raw))
    assert len(tickcodec.ticks_to_arrow(raw, len(raw), "price")) == 2  # not selected


def test_threads_decode_at_once(pb, lists):
    """The walks run without the interpreter lock: threads decoding together, payloads of
    other shapes too (the buffers' first sizes are learnt from whichever batch came last),
    get what one thread gets."""
    payloads = [lists["ticks"], shaped(pb, 500, long_texts), shaped(pb, 30, small_levels),
                shaped(pb, 900, bare)]
    bars = lists["bars"]

    def rows(p):
        return tc_arrow.batch_rows(tc_arrow.read_batch(tickcodec.ticks_to_arrow(p, len(p)))[1])

    want = [rows(p) for p in payloads]
    want_arrays = tickcodec.bars_to_arrays(bars, len(bars), "volume,eob")
    got = []

    def work(k):
        for i in range(8):
            j = (i + k) % len(payloads)
            got.append((j, rows(payloads[j]), tickcodec.bars_to_arrays(bars, len(bars), "volume,eob")))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 32
    for j, batch_rows, arrays in got:
        assert batch_rows == want[j]
        assert all(arrays[k].view("int64").tolist() == want_arrays[k].view("int64").tolist()
                   for k in want_arrays)


# ---- streams -----------------------------------------------------------------------------

def day_lists(pb, days=3):
    rng = random.Random(5)
    return [serialize_list(rng, [rand_bar(rng, pb) for _ in range(rng.randint(0, 20))])
            for _ in range(days)]


def test_stream_is_one_batch_per_payload_decoded_lazily(pb):
    payloads = day_lists(pb)
    taken = []

    def source():
        for i, p in enumerate(payloads):
            taken.append(i)
            yield p

    stream = tickcodec.bars_stream(source(), "symbol,close,bob")
    assert taken == []
    cap = stream.__arrow_c_stream__()
    st = tc_arrow.from_capsule(cap, tc_arrow.ArrowArrayStream, b"arrow_array_stream")
    a = tc_arrow.ArrowArray()
    assert st.get_next(ctypes.byref(st), ctypes.byref(a)) == 0
    assert taken == [0]
    a.release(ctypes.byref(a))
    del cap
    with pytest.raises(RuntimeError, match="exported already"):
        stream.__arrow_c_stream__()
    tree, batches = tc_arrow.read_stream(tickcodec.bars_stream(payloads, "symbol,close,bob"))
    assert [c[0] for c in tree[3]] == ["symbol", "close", "bob"]
    for p, rows in zip(payloads, batches):
        assert tc_arrow.batch_rows(rows) == tc_arrow.batch_rows(tc_arrow.read_batch(
            tickcodec.bars_to_arrow(p, len(p), "symbol,close,bob"))[1])
    assert len(batches) == len(payloads)


def test_stream_error_names_the_payload(pb):
    good = day_lists(pb, 1)[0]
    payloads = [good, bytearray(good), b"\x0a\x05", good]
    with pytest.raises(tc_arrow.StreamError, match=r"payload 2 \(counting from 0\): payload is not a valid serialized bar list "
                       r"\(stopped at record 0, counting from 0, at byte offset 0\)"):
        tc_arrow.read_stream(tickcodec.bars_stream(payloads))

    def failing():
        yield good
        raise KeyError("gone")

    with pytest.raises(tc_arrow.StreamError, match=r"payload 1 \(counting from 0\): KeyError"):
        tc_arrow.read_stream(tickcodec.bars_stream(failing()))
    with pytest.raises(tc_arrow.StreamError, match=r"payload 0 \(counting from 0\): TypeError"):
        tc_arrow.read_stream(tickcodec.bars_stream([3]))


def test_pyarrow_reads_the_stream(pb):
    pa = consumer("pyarrow")
    payloads = day_lists(pb, 4)
    reader = pa.RecordBatchReader.from_stream(tickcodec.bars_stream(payloads))
    batches = list(reader)
    assert [b.num_rows for b in batches] == [len(tickcodec.bars_to_arrow(p, len(p)))
                                             for p in payloads]
    with pytest.raises(Exception, match="payload 1"):
        pa.table(tickcodec.bars_stream([payloads[0], b"\xff"]))


# ---- consumers ---------------------------------------------------------------------------

def test_polars(lists):
    pl = consumer("polars")
    payload = lists["ticks"]
    df = pl.DataFrame(tickcodec.ticks_to_arrow(payload, len(payload)))
    records = []
    tickcodec.to_ticks(payload, len(payload), None, records)
    assert df.columns == list(records[0]) if "quotes" in records[0] else True
    assert df.height == len(records)
    assert str(df.schema["created_at"]) == "Datetime(time_unit='us', time_zone='Asia/Shanghai')"
    assert df["price"].to_list() == [r["price"] for r in records] or any(
        r["price"] != r["price"] for r in records)  # NaN
    assert df["symbol"].to_list() == [r["symbol"] for r in records]


def test_duckdb(lists):
    duckdb = consumer("duckdb")
    payload = lists["bars"]
    bars = tickcodec.bars_to_arrow(payload, len(payload), "symbol,volume")  # noqa: F841
    got = duckdb.sql("select symbol, sum(volume) from bars group by symbol order by 1").fetchall()
    records = []
    tickcodec.to_bars(payload, len(payload), "symbol,volume", records)
    want = {}
    for r in records:
        want[r["symbol"]] = want.get(r["symbol"], 0) + r["volume"]
    assert got == sorted(want.items())


def test_pandas(lists):
    pd = consumer("pandas")
    payload = lists["bars"]
    batch = tickcodec.bars_to_arrow(payload, len(payload), "close,eob")
    if hasattr(pd.DataFrame, "from_arrow"):
        df = pd.DataFrame.from_arrow(batch)
    else:  # pandas 2
        df = consumer("pyarrow").table(batch).to_pandas()
    records = []
    tickcodec.to_bars(payload, len(payload), "close,eob", records)
    assert list(df.columns) == ["close", "eob"] and len(df) == len(records)
    assert str(df["eob"].dtype).startswith("datetime64[us, Asia/Shanghai]")


def test_refusals_say_where_the_walk_stopped(pb):
    good = pb.Tick(symbol="A", price=1.0).SerializeToString()
    item = b"\x0a" + bytes([len(good)]) + good
    # (payload, record, offset): a damaged third record is named with its start; a damaged
    # list framing after two records with where the third would start; an element longer
    # than the payload fails the framing before the element is entered.
    cases = [(item * 2 + b"\x0a\x02\xff\xff", 2, 2 * len(item) + 2),
             (item * 2 + b"\xff", 2, 2 * len(item)),
             (b"\x0a\x05" + good[:3], 0, 0)]
    calls = [lambda p, f: tickcodec.ticks_to_arrow(p, len(p), f),
             lambda p, f: tickcodec.ticks_to_arrays(p, len(p), f)]
    for payload, record, offset in cases:
        for call in calls:
            for fields in ("price", "symbol,quotes"):
                with pytest.raises(ValueError) as e:
                    call(payload, fields)
                assert str(e.value) == (
                    "payload is not a valid serialized tick list (stopped at record %d, "
                    "counting from 0, at byte offset %d)" % (record, offset)), fields


@pytest.mark.parametrize("fn", [tickcodec.ticks_to_arrow, tickcodec.ticks_to_arrays,
                                tickcodec.bars_to_arrow, tickcodec.bars_to_arrays])
def test_a_fields_name_that_selects_nothing_is_refused(fn):
    ticks = fn in (tickcodec.ticks_to_arrow, tickcodec.ticks_to_arrays)
    with pytest.raises(ValueError, match="fields names 'prise', which selects no column"):
        fn(b"", 0, "symbol,prise")
    with pytest.raises(ValueError, match="fields names ' bid_x'"):
        fn(b"", 0, "open, bid_x,")
    fn(b"", 0, "open, \tclose,," if not ticks else "open, \tbid_p,,")  # blanks name nothing
    stream = tickcodec.ticks_stream if ticks else tickcodec.bars_stream
    with pytest.raises(ValueError, match="'prise'"):
        stream([], "prise")
