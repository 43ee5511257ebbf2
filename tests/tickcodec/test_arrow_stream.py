"""The lazy stream under hostile use: a source that reads or closes the reader it feeds,
threads sharing one reader, payloads that change while they are read, an interrupt in the
source, cycles through the stream, a schema capsule alone. Each case that once crashed runs
in a child process."""
import gc
import os
import sys
import threading
import weakref

import pytest

import tc_arrow
import tickcodec
from tc_arrays_data import rand_bar, serialize_list

import random


@pytest.fixture(scope="module")
def bars(pb):
    rng = random.Random(5)
    return serialize_list(rng, [rand_bar(rng, pb) for _ in range(50)])


def pyarrow_or_skip():
    return pytest.importorskip("pyarrow", reason="pyarrow cannot be imported here (no wheel for this interpreter, or the sanitizer run)")


@pytest.mark.parametrize("how", ["generator", "filter", "close"])
def test_a_source_that_reads_or_closes_its_own_reader(bars, how):
    pyarrow_or_skip()
    code = """
import pyarrow as pa
reader = None
def generator():
    yield bars
    reader.read_next_batch()   # the reader this source feeds
    yield bars
class Closing:
    def __iter__(self):
        return self
    def __next__(self):
        reader.close()
        return bars
sources = {
    "generator": generator,
    "filter": lambda: filter(lambda p: reader.read_next_batch() is None, iter([bars, bars])),
    "close": Closing,
}
reader = pa.RecordBatchReader.from_stream(tickcodec.bars_stream(sources[HOW]()))
got = []
try:
    while True:
        got.append(reader.read_next_batch())
except StopIteration:
    print("end", len(got))
except Exception as e:
    print("error", len(got), str(e).replace("\\n", " "))
del reader
gc.collect()
""".replace("HOW", repr(how))
    out = tc_arrow.run_child(code, bars=bars)
    if how == "close":
        # A closed reader gives an error, never a batch decoded from freed state.
        assert out.startswith("error 0"), out
    else:
        assert out.startswith("error"), out
        assert "read from inside its own source" in out, out


def test_threads_share_one_reader_and_one_closes_it(bars):
    pyarrow_or_skip()
    code = """
import pyarrow as pa
def source(n):
    for _ in range(n):
        time.sleep(0)  # lets the other readers in
        yield bars
for round in range(200):
    n = 1 + round % 7
    reader = pa.RecordBatchReader.from_stream(tickcodec.bars_stream(source(n)))
    counts, errors = [], []
    def read():
        k = 0
        try:
            for batch in reader:
                assert batch.num_rows == 50
                k += 1
        except Exception as e:
            errors.append(str(e))
        counts.append(k)
    threads = [threading.Thread(target=read) for _ in range(3)]
    for t in threads:
        t.start()
    closing = round % 2 == 1
    if closing:
        reader.close()
    for t in threads:
        t.join()
    if not closing:
        assert sum(counts) == n and not errors, (counts, errors)
print("ok")
"""
    assert tc_arrow.run_child(code, bars=bars) == "ok"


def test_our_own_reader_from_two_threads(bars):
    """Without pyarrow: get_next from two threads at once on one stream, through ctypes."""
    code = """
cap = tickcodec.bars_stream(bars for _ in range(200)).__arrow_c_stream__()
st = tc_arrow.from_capsule(cap, tc_arrow.ArrowArrayStream, b"arrow_array_stream")
counts = []
def read():
    n = 0
    while True:
        a = tc_arrow.ArrowArray()
        rc = st.get_next(ctypes.byref(st), ctypes.byref(a))
        assert rc == 0, st.get_last_error(ctypes.byref(st))
        if not a.release:
            break
        assert a.length == 50
        a.release(ctypes.byref(a))
        n += 1
    counts.append(n)
threads = [threading.Thread(target=read) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert sum(counts) == 200, counts
print("ok")
"""
    assert tc_arrow.run_child(code, bars=bars) == "ok"


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ of a bytes subclass counts from 3.12")
def test_a_bytes_subclass_is_copied_before_the_walk(pb):
    """A bytes subclass whose buffer is a bytearray another thread rewrites: every batch is
    one payload or the other, never a mix."""
    a = pb.Bars(data=[pb.Bar(symbol="A" * 20, close=1.0)] * 2000).SerializeToString()
    b = pb.Bars(data=[pb.Bar(symbol="B" * 20, close=2.0)] * 2000).SerializeToString()
    assert len(a) == len(b)
    shared = bytearray(a)

    class Shifty(bytes):
        def __buffer__(self, flags):
            return memoryview(shared)

    stop = threading.Event()

    def flip():
        while not stop.is_set():
            shared[:] = b
            shared[:] = a

    t = threading.Thread(target=flip)
    t.start()
    try:
        payload = Shifty(a)
        for _ in range(100):
            _, rows = tc_arrow.read_batch(tickcodec.bars_to_arrow(payload, len(payload), "symbol,close"))
            assert len({(r["symbol"], r["close"]) for r in rows}) == 1
            streamed = tc_arrow.read_stream(tickcodec.bars_stream([payload], "symbol,close"))[1][0]
            assert len({(r["symbol"], r["close"]) for r in streamed}) == 1
    finally:
        stop.set()
        t.join()


def test_an_interrupt_in_the_source_reaches_the_consumer(bars):
    pyarrow_or_skip()
    code = """
import pyarrow as pa
def source():
    yield bars
    raise KeyboardInterrupt
reader = pa.RecordBatchReader.from_stream(tickcodec.bars_stream(source()))
try:
    try:
        reader.read_all()
    except Exception as e:
        print("error", type(e).__name__)
    for _ in range(100000):
        pass
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
"""
    out = tc_arrow.run_child(code, bars=bars)
    assert out.splitlines()[-1] == "interrupted", out


def test_the_source_is_iterated_once(bars):
    class OneShot:
        calls = 0

        def __iter__(self):
            OneShot.calls += 1
            if OneShot.calls > 1:
                raise RuntimeError("iterated twice")
            return iter([bars, bars])

    _, batches = tc_arrow.read_stream(tickcodec.bars_stream(OneShot(), "symbol"))
    assert len(batches) == 2 and OneShot.calls == 1


def test_cycles_through_a_stream_are_collected(bars, cmake_cache):
    class Source:
        def __iter__(self):
            return self

        def __next__(self):
            raise StopIteration

    def left(link):
        gc.collect()
        refs = []
        for _ in range(100):
            src = Source()
            link(src, tickcodec.bars_stream(src))
            refs.append(weakref.ref(src))
            del src
        gc.collect()
        return sum(r() is not None for r in refs)

    assert left(lambda src, stream: setattr(src, "stream", stream)) == 0
    # The exported capsule is traversed where the interpreter lets a capsule take part, through
    # an entry the public-API-only build leaves out.
    if sys.version_info >= (3, 13) and cmake_cache("QX_PUBLIC_API_ONLY") != "ON":
        assert left(lambda src, stream: setattr(src, "capsule", stream.__arrow_c_stream__())) == 0


def test_a_schema_capsule_alone_keeps_no_buffers(pb):
    """With only the schema capsule alive, the batch's buffers are freed."""
    rng = random.Random(3)
    payload = serialize_list(rng, [pb.Bar(symbol="SHSE.%06d" % i, frequency="60s", close=i)
                                   for i in range(200000)])
    code = """
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
base = rss()
batch = tickcodec.bars_to_arrow(payload, len(payload))
grown = rss() - base
schema = batch.__arrow_c_schema__()
del batch
gc.collect()
tickcodec.empty_arrow_buffer_cache()  # released buffers wait there for the next batch
left = rss() - base
assert grown > 10e6 and left < grown / 4, (grown, left)
s = tc_arrow.from_capsule(schema, tc_arrow.ArrowSchema, b"arrow_schema")
assert tc_arrow.schema_tree(s)[3][0][0] == "symbol"
print("ok")
"""
    # A fixed threshold: every large buffer is a mapping of its own, unmapped when freed.
    assert tc_arrow.run_child(code, env={"MALLOC_MMAP_THRESHOLD_": "131072"},
                              payload=payload) == "ok"


def _available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.mark.skipif(_available_memory() < 12 << 30, reason="needs about 8 GB of free memory")
def test_text_past_32_bit_offsets_in_one_batch_raises_naming_the_column():
    code = """
def field(number, data):
    n, out = len(data), bytearray([number << 3 | 2])
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out) + data
tick = field(1, b"A" * (1100 << 20))  # a symbol of 1.1 GiB
payload = field(1, tick) * 2
del tick
try:
    tc_arrow.read_stream(tickcodec.ticks_stream([payload], "symbol"))
except tc_arrow.StreamError as e:
    print(e)
"""
    out = tc_arrow.run_child(code, timeout=600)
    assert "payload 0 (counting from 0): column 'symbol' has 2306867200 bytes of text" in out, out
