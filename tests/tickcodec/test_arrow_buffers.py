"""The cache of Arrow buffers: released batches' memory serves later batches, a column a
consumer keeps is never handed out again, threads share the cache, and its bounds (bytes,
idle time) and emptying hold."""
import ctypes
import gc
import os
import random
import subprocess
import sys
import threading
import time
import warnings

import pytest

import tc_arrow
import tickcodec
from tc_arrays_data import rand_tick, serialize_list

# Enough ticks that every column's buffer comes from the cache (a page or more).
TICKS = 700
FIELDS = "symbol,price,created_at,quotes,bid_v"


@pytest.fixture(scope="module")
def payloads(pb):
    """Distinct tick lists, each with the rows our reader sees in a batch of it (in a form
    where NaN equals NaN)."""
    out = []
    for seed in range(6):
        rng = random.Random(seed)
        p = serialize_list(rng, [rand_tick(rng, pb) for _ in range(TICKS + seed)])
        rows = tc_arrow.read_batch(tickcodec.ticks_to_arrow(p, len(p), FIELDS))[1]
        out.append((p, tc_arrow._same(rows)))
    return out


@pytest.fixture
def limits():
    """Restores the cache's bounds after a test that changes them."""
    before = tickcodec.arrow_buffer_cache()
    yield
    tickcodec.arrow_buffer_cache(before["max_bytes"], before["idle_seconds"])


class Kept:
    """A batch's array moved out of its capsule, as a consumer holding a column keeps it
    after the batch object is gone."""

    def __init__(self, payload):
        batch = tickcodec.ticks_to_arrow(payload, len(payload), FIELDS)
        schema_cap, array_cap = batch.__arrow_c_array__()
        self.schema = tc_arrow.from_capsule(schema_cap, tc_arrow.ArrowSchema, b"arrow_schema")
        self.array = tc_arrow.move_array(tc_arrow._get_pointer(array_cap, b"arrow_array"))
        self._caps = schema_cap  # the schema's texts

    def rows(self):
        return tc_arrow._same(tc_arrow.values(self.schema, self.array))

    def release(self):
        """Releases the array and the schema, each of which holds the batch."""
        self.array.release(ctypes.byref(self.array))
        del self.schema, self._caps


def churn(payloads, rng, rounds, kept, check):
    """Decodes payloads in random order, keeping one batch in three and releasing the rest
    (some read first, so that a block handed out twice would show in either)."""
    for _ in range(rounds):
        i = rng.randrange(len(payloads))
        k = Kept(payloads[i][0])
        if rng.random() < 1 / 3:
            kept.append((i, k))
        else:
            if check:
                assert k.rows() == payloads[i][1]
            k.release()


def test_kept_columns_survive_later_batches(payloads):
    before = tickcodec.arrow_buffer_cache()["reused"]
    kept = []
    churn(payloads, random.Random(1), 60, kept, check=True)
    for i, k in kept:
        assert k.rows() == payloads[i][1]
        k.release()
    assert tickcodec.arrow_buffer_cache()["reused"] > before, "no block was reused"


def test_threads_share_the_cache(payloads):
    kept, errors = [], []

    def work(seed):
        mine = []
        try:
            churn(payloads, random.Random(seed), 40, mine, check=seed % 2 == 0)
        except Exception as e:  # reported below: an assert in a thread does not fail the test
            errors.append(e)
        kept.extend(mine)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for i, k in kept:
        assert k.rows() == payloads[i][1]
        k.release()


def test_empty_gives_back_every_cached_block_and_spares_kept_ones(payloads):
    p, want = payloads[0]
    keep = Kept(p)
    Kept(payloads[1][0]).release()
    cached = tickcodec.arrow_buffer_cache()["cached_bytes"]
    assert cached > 0
    assert tickcodec.empty_arrow_buffer_cache() == cached
    state = tickcodec.arrow_buffer_cache()
    assert state["cached_bytes"] == 0 and state["cached_blocks"] == 0
    assert tickcodec.empty_arrow_buffer_cache() == 0
    assert keep.rows() == want
    keep.release()
    assert tickcodec.arrow_buffer_cache()["cached_bytes"] > 0


def test_byte_bound(payloads, limits):
    tickcodec.empty_arrow_buffer_cache()
    Kept(payloads[0][0]).release()
    one_batch = tickcodec.arrow_buffer_cache()["cached_bytes"]
    for bound in (0, one_batch // 3, one_batch * 2):
        tickcodec.empty_arrow_buffer_cache()
        tickcodec.arrow_buffer_cache(bound)
        for p, want in payloads[:4]:
            k = Kept(p)
            assert k.rows() == want
            k.release()
        state = tickcodec.arrow_buffer_cache()
        assert state["max_bytes"] == bound
        assert 0 < state["cached_bytes"] <= bound or bound == 0 == state["cached_bytes"]
    # Lowering the bound gives back what is over it at once.
    tickcodec.arrow_buffer_cache(one_batch // 5)
    assert tickcodec.arrow_buffer_cache()["cached_bytes"] <= one_batch // 5


def test_idle_blocks_go_back_at_the_next_collection_or_use(payloads, limits):
    """No thread of ours watches the time: a collection, or the cache's next use, gives
    back what waited past the idle bound."""
    tickcodec.arrow_buffer_cache(None, 0.5)  # long enough for a busy machine
    Kept(payloads[0][0]).release()
    assert tickcodec.arrow_buffer_cache()["cached_bytes"] > 0
    time.sleep(0.6)
    gc.collect()
    assert tickcodec.arrow_buffer_cache()["cached_bytes"] == 0

    Kept(payloads[0][0]).release()
    time.sleep(0.6)
    before = tickcodec.arrow_buffer_cache()
    k = Kept(payloads[0][0])  # the same sizes: only the idle blocks could serve it
    after = tickcodec.arrow_buffer_cache()
    assert after["reused"] == before["reused"] and after["fresh"] > before["fresh"]
    assert after["cached_bytes"] == 0
    k.release()


def test_an_endless_idle_bound_keeps_blocks(payloads, limits):
    tickcodec.arrow_buffer_cache(None, float("inf"))
    Kept(payloads[0][0]).release()
    gc.collect()
    before = tickcodec.arrow_buffer_cache()
    assert before["cached_bytes"] > 0 and before["idle_seconds"] >= 1e9
    k = Kept(payloads[0][0])
    assert tickcodec.arrow_buffer_cache()["reused"] > before["reused"]
    assert k.rows() == payloads[0][1]
    k.release()


THREADS_CHILD = """
import os, sys
import tickcodec
def threads():
    return len(os.listdir("/proc/self/task"))
payload = open(sys.argv[1], "rb").read()
alone = threads()
tickcodec.ticks_to_arrow(payload, len(payload))  # made and released: its blocks are cached
assert tickcodec.arrow_buffer_cache()["cached_blocks"] > 0
assert threads() == alone, "a thread of the module"
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="threads counted in /proc")
def test_the_module_starts_no_thread(payloads, tmp_path):
    """A fork is safe at any time (from 3.12 a fork with threads warns)."""
    path = tmp_path / "ticks.bin"
    path.write_bytes(payloads[0][0])
    subprocess.run([sys.executable, "-c", THREADS_CHILD, str(path)], check=True, timeout=120)


@pytest.mark.parametrize("args, error", [
    ((-1,), ValueError), ((None, -0.5), ValueError), (("1",), TypeError),
    ((None, float("nan")), ValueError)])
def test_refused_bounds(args, error, limits):
    with pytest.raises(error):
        tickcodec.arrow_buffer_cache(*args)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_decodes_with_the_inherited_cache(payloads):
    p, want = payloads[2]
    keep = Kept(p)
    Kept(payloads[3][0]).release()  # something cached when the process forks
    with warnings.catch_warnings():
        # pyarrow's pool threads, not ours: 3.12 on warns at any fork with threads.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child: exit status 0 only when both batches read right
        ok = False
        try:
            k = Kept(payloads[3][0])
            ok = keep.rows() == want and k.rows() == payloads[3][1]
            k.release()
            Kept(p).release()
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    keep.release()


def requested_texts(text_type):
    """A requested schema with the text columns in another representation (None: our own)."""
    if text_type is None:
        return None
    pa = pytest.importorskip("pyarrow", reason="pyarrow cannot be imported here")
    texts = {"large_string": pa.large_string(), "string_view": pa.string_view(),
             "dictionary": pa.dictionary(pa.int32(), pa.string())}[text_type]
    own = pa.schema(tickcodec.ticks_to_arrow(b"", 0, FIELDS))
    return pa.schema([f.with_type(texts) if f.type == pa.string() else f
                      for f in own]).__arrow_c_schema__()


def export(payload, requested):
    """(schema, array moved out) of a batch; release the array when done."""
    batch = tickcodec.ticks_to_arrow(payload, len(payload), FIELDS)
    caps = batch.__arrow_c_array__(requested)
    schema = tc_arrow.from_capsule(caps[0], tc_arrow.ArrowSchema, b"arrow_schema")
    return caps[0], schema, tc_arrow.move_array(tc_arrow._get_pointer(caps[1], b"arrow_array"))


def buffer_bytes(payload, requested):
    """The bytes of every buffer of a batch, as a consumer reads them."""
    _caps, schema, array = export(payload, requested)
    out = [ctypes.string_at(p, n) for p, n in tc_arrow.buffer_spans(schema, array)]
    array.release(ctypes.byref(array))
    return out


def scribble(payload, requested):
    """Decodes a payload, sets every byte a consumer could read to 0xFF and releases it: the
    cache then holds blocks with bytes that no fresh page has."""
    _caps, schema, array = export(payload, requested)
    for p, n in tc_arrow.buffer_spans(schema, array):
        ctypes.memset(p, 0xFF, n)
    array.release(ctypes.byref(array))


@pytest.mark.parametrize("text_type", [None, "large_string", "string_view", "dictionary"])
@pytest.mark.parametrize("before, after", [(0, 0), (1, 0), (3, 2)])
def test_reused_blocks_do_not_show_in_a_batch(payloads, text_type, before, after):
    """A batch's bytes, under nulls and past a short text's view included, are the same
    whatever its reused blocks held: payload `after` decoded on blocks of `before` (as
    large or larger) against the same decoded with the cache emptied."""
    requested = requested_texts(text_type)
    p = payloads[after][0]
    tickcodec.empty_arrow_buffer_cache()
    fresh = buffer_bytes(p, requested)
    tickcodec.empty_arrow_buffer_cache()
    scribble(payloads[before][0], requested)
    reused = tickcodec.arrow_buffer_cache()["reused"]
    assert buffer_bytes(p, requested) == fresh
    assert tickcodec.arrow_buffer_cache()["reused"] > reused
