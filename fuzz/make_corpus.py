"""Writes the seed corpus of a fuzz target in its harness's layout.

tickcodec: valid messages, also large and deep ones (long repeated fields, nested unknown
groups) past the sizes random mutation reaches. corebind: every binding with plain
arguments, by position and by keyword, with a bytearray that a later argument's conversion
or an event inside the call tries to resize, record-class operations with deep chains and
records that reach themselves, calls into the half-built module, global reads while the
dict watcher is removed, and Python code at the module's reads of its globals.

Usage: make_corpus.py DIR [tickcodec|corebind] (run with the project's venv; protoc must be
installed for tickcodec).
"""
import hashlib
import importlib.util
import pathlib
import sys
import tempfile
import types

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tests" / "tickcodec"), str(REPO / "tests" / "corebind")]
import tc_schemas  # noqa: E402
import wrapper_table  # noqa: E402


def _operations():
    """The harness's operation codes, read without loading the module it drives (which may
    be an instrumented build that cannot load in this interpreter)."""
    saved = sys.modules.get("tickcodec")
    sys.modules["tickcodec"] = saved or types.ModuleType("tickcodec")
    try:
        found = importlib.util.spec_from_file_location(
            "_tickcodec_harness_ops", REPO / "fuzz" / "tickcodec_harness.py")
        mod = importlib.util.module_from_spec(found)
        found.loader.exec_module(mod)
    finally:
        if saved is None:
            del sys.modules["tickcodec"]
    return mod.OPERATIONS


OPERATIONS = _operations()


def messages(pb):
    t = pb.Tick(symbol="SHSE.600000", open=10.1, high=10.5, low=9.9, price=10.2, cum_volume=5,
                cum_amount=51.0, iopv=1.5, last_amount=2.5, last_volume=3, cum_position=7,
                trade_type=1, flag=2)
    t.created_at.seconds, t.created_at.nanos = 1_700_000_000, 123_456_789
    q = t.quotes.add(bid_p=10.1, bid_v=100, ask_p=10.2, ask_v=200)
    q.bid_q.total_orders = 3
    q.bid_q.queue_volumes.extend([1, 2, 3])
    q.ask_q.queue_volumes.extend([4])
    t.quotes.add(bid_p=10.0, bid_v=1)
    bare = pb.Tick(symbol="X")
    b = pb.Bar(symbol="SZSE.000001", frequency="60s", open=1.5, close=1.6, high=1.7, low=1.4,
               amount=10.0, volume=9, position=2, pre_close=1.45)
    b.bob.seconds, b.eob.seconds = 1_700_000_000, 1_700_000_060
    ticks = pb.Ticks(data=[t, bare, t]).SerializeToString()
    bars = pb.Bars(data=[b, b]).SerializeToString()
    return {"to_tick": [t.SerializeToString(), bare.SerializeToString()],
            "to_bar": [b.SerializeToString()],
            "to_ticks": [ticks], "to_bars": [bars],
            "ticks_to_column": [ticks], "bars_to_column": [bars],
            "select_column": [ticks, bars],
            "ticks_to_arrays": [ticks], "bars_to_arrays": [bars],
            "ticks_to_arrow": [ticks], "bars_to_arrow": [bars]}


def large_messages(pb):
    """Past the sizes random mutation reaches: hundreds of elements, a tick with long
    repeated fields, unknown groups nested inside an element (field 15: tags 0x7b, 0x7c)."""
    t = pb.Tick(symbol="SHSE.600000", price=10.2)
    t.created_at.seconds = 1_700_000_000
    t.quotes.add(bid_p=10.1, bid_v=100).ask_q.queue_volumes.extend([4, 5])
    b = pb.Bar(symbol="SZSE.000001", frequency="60s", open=1.5, volume=9)
    deep = pb.Tick(symbol="D")
    for i in range(300):
        deep.quotes.add(bid_p=i, ask_v=i).bid_q.queue_volumes.extend(range(20))
    many_ticks = pb.Ticks(data=[t] * 400).SerializeToString()
    many_bars = pb.Bars(data=[b] * 500).SerializeToString()
    bare = pb.Tick(symbol="X").SerializeToString()
    groups = [bare + b"\x7b" * n + b"\x7c" * n for n in (30, 99, 100, 101)]
    nested = b"".join(b"\x0a" + _varint(len(g)) + g for g in groups)
    return {"to_tick": [deep.SerializeToString(), groups[1]],
            "to_ticks": [many_ticks, nested], "to_bars": [many_bars],
            "ticks_to_column": [many_ticks], "bars_to_column": [many_bars],
            "ticks_to_arrays": [many_ticks, nested], "bars_to_arrays": [many_bars],
            "ticks_to_arrow": [many_ticks, nested], "bars_to_arrow": [many_bars]}


def _varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def seeds(pb, source=messages):
    for op, payloads in source(pb).items():
        code = bytes([OPERATIONS.index(op)])
        for i, payload in enumerate(payloads):
            if op in ("to_tick", "to_bar"):
                head = b"\x00\x00" + b"\x00\x00\x00"        # fresh plain dict; bytes, exact length
                # an output dict calling the function again, 3 deep, then without end
                yield code + b"\x00\x02\x03" + b"\x00\x00\x00" + payload
                yield code + b"\x00\x03" + b"\x00\x00\x00" + payload
            elif op in ("to_ticks", "to_bars"):
                yield code + b"\x00\x00\x00\x00\x00" + payload  # all fields
                head = b"\x02\x03\x04\x00\x0c\x00\x00" + b"\x00\x00\x00\x00"  # three names
            elif op in ("ticks_to_arrays", "bars_to_arrays", "ticks_to_arrow", "bars_to_arrow"):
                yield code + b"\x00" + b"\x00\x00\x00" + payload  # all columns
                head = b"\x02\x03\x04\x0f\x0b\x00\x00" + b"\x00\x00\x00"  # three names
            elif op == "select_column":
                head = bytes([i & 1 ^ 1]) + b"\x00\x00\x02\x02\x00\x04\x00\x00"
            else:  # the column operations: texts, seeded, output dict
                head = b"\x00\x00\x00\x00\x00"
                yield code + b"\x00\x00\x00\x00\x03" + payload  # calling again without end
            yield code + head + payload
    if source is messages:  # first uses with an import hook: function, hook's call, how
        code = bytes([OPERATIONS.index("first_use")])
        for name in range(4):
            for how in range(3):
                yield code + bytes([name, name ^ 1 if how == 2 else name, how])


# ---- corebind: choices in the order corebind_harness.py takes them --------------------------

PLAIN = {"t": b"\x00\x03abc", "r": b"\x00\x04r\x00eq", "i": b"\x00\x03", "d": b"\x00\x02",
         "b": b"\x00\x01", "c": b"\x00\x00"}
ARRAY = b"\x04\x08SHSE.600"  # a bytearray of 8 bytes
# An argument whose conversion resizes the first bytearray (plan code 12: disturb 1).
RESIZING = {"i": b"\x0c\x0c\x03", "d": b"\x0d\x0c\x02", "b": b"\x0e\x0c\x01",
            "t": b"\x09\x00\x0c\x01", "r": b"\x0a\x03abc\x0c\x02", "c": b"\x00\x00"}
NO_EVENTS = b"\x00\x00\x03rep\x00\x00"  # status, number, reply, text, no events
# (Each event: a kind byte below 240 and its payload; then four bytes of the callable's plan.)
# Two events inside the call; the callable resizes, changes in place, re-enters, raises.
EVENTS = b"\x00\x00\x03rep\x00\x02\x00\x01x\x00\x01y" + bytes([1, 3, 4, 6])


def corebind_seeds():
    rows = wrapper_table.wrappers() + wrapper_table.direct()
    for op, row in enumerate(rows):
        kinds = [k for _, k in row.params]
        code = bytes([op, 0])  # operation, module globals as they are
        plain = b"".join(PLAIN[k] for k in kinds)
        yield code + plain + b"\x00" + NO_EVENTS
        yield code + plain + b"\x01\x00" + EVENTS  # all by keyword
        yield bytes([op, 251 + op % 3]) + plain + b"\x00" + NO_EVENTS  # IS_PY2, VAVE_...
        texts = [i for i, k in enumerate(kinds) if k in "tr"]
        if texts:
            first = texts[0]
            with_array = [PLAIN[k] for k in kinds]
            with_array[first] = ARRAY
            yield code + b"".join(with_array) + b"\x00" + EVENTS
            if first + 1 < len(kinds):
                with_array[-1] = RESIZING[kinds[-1]]
                yield code + b"".join(with_array) + b"\x00" + NO_EVENTS
    record = bytes([len(rows)])
    for cls in range(6):
        for op in range(16):
            # class, a dict of 3 names, by position, name, value, operation, depth
            yield record + bytes([cls, 0, 3, 1, 2, 3, 1, 0, 0, op, 255])
            # a misbehaving mapping (plan 7 * 256 + 11) that the record links back to
            yield record + bytes([cls, 2, 7, 11, 0, 1, 1, 0, op, 40])
    for cls in range(6):
        for op in range(9):
            # a record reaching itself through 0 to 2 other records (some through a
            # forwarding mapping), then a chain past the recursion limit
            yield record + bytes([cls, 0, 0, 1, 0, 0, 16, 2, 1, 0, op & 1, 0, 0, op])
            yield record + bytes([cls, 0, 0, 1, 0, 0, 17, op & 1, cls, 3, op])
    for op in range(5):
        yield bytes([len(rows) + 1, op, op, op, 1, op])
    for i in range(8):  # a function of the half-built module, given 0 to 3 arguments
        yield bytes([len(rows) + 2, i * 7, i % 4]) + PLAIN["t"] * 3
    # globals rebound, collected and read while the module's dict watcher is removed
    yield bytes([len(rows) + 3, 3, 0, 1, 2, 3])
    yield bytes([len(rows) + 3, 3, 1, 0, 3, 2, 1])
    # Python code at the reads of a global: global (0 VAVE_OPERATE_SUCCESS, 1 IS_PY2, 2 f),
    # one buffer or not, the value's plan (5 rebinds the global, 9 reads it again, 13 runs the
    # engine), a colliding key or not (then how often it acts), calls, then each read's choices.
    ns = len(rows) + 4
    for reader in range(4):  # the success value rebinds itself in its own comparison
        yield bytes([ns, 0, 0, 0, 5, 0, 0, reader, 0, 0])
    for reader in range(2):  # the other operand rebinds it
        yield bytes([ns, 0, 0, 0, 0, 0, 0, reader, 5, 2])
    for one_buffer in range(2):
        # IS_PY2's truth test runs the engine; a key colliding with IS_PY2 or f does
        yield bytes([ns, 1, one_buffer, 13, 0, 0, 1])
        yield bytes([ns, 1, one_buffer, 0, 1, 0, 0, 1, 3])
        yield bytes([ns, 2, one_buffer, 1, 0, 0, 3])
    # a key colliding with the global reads it again, inside the lookup
    yield bytes([ns, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0])
    yield bytes([ns, 1, 0, 0, 1, 0, 0, 0, 2, 0])
    yield bytes([ns, 2, 0, 1, 0, 0, 2])


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    target = sys.argv[2] if len(sys.argv) > 2 else "tickcodec"
    out.mkdir(parents=True, exist_ok=True)
    if target == "corebind":
        made = list(corebind_seeds())
    else:
        with tempfile.TemporaryDirectory() as tmp:
            pb = tc_schemas.load(pathlib.Path(tmp))
            made = list(seeds(pb)) + list(seeds(pb, large_messages))
    for seed in made:
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
    print("corpus: %d %s seeds in %s (largest %d bytes)"
          % (len(made), target, out, max(map(len, made))))


if __name__ == "__main__":
    main()
