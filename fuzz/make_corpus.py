"""Writes the seed corpus of the tickcodec fuzz target: valid messages in the harness layout.

Usage: make_corpus.py DIR (run with the project's venv; protoc must be installed).
"""
import hashlib
import importlib.util
import pathlib
import sys
import tempfile
import types

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "tickcodec"))
import tc_schemas  # noqa: E402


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
            "ticks_to_arrays": [ticks], "bars_to_arrays": [bars]}


def seeds(pb):
    for op, payloads in messages(pb).items():
        code = bytes([OPERATIONS.index(op)])
        for i, payload in enumerate(payloads):
            if op in ("to_tick", "to_bar"):
                head = b"\x00" + b"\x00\x00\x00"            # fresh dict; bytes, exact length
            elif op in ("to_ticks", "to_bars"):
                yield code + b"\x00\x00\x00\x00\x00" + payload  # all fields
                head = b"\x02\x03\x04\x00\x0c\x00\x00" + b"\x00\x00\x00\x00"  # three names
            elif op in ("ticks_to_arrays", "bars_to_arrays"):
                yield code + b"\x00" + b"\x00\x00\x00" + payload  # all columns
                head = b"\x02\x03\x04\x0f\x0b\x00\x00" + b"\x00\x00\x00"  # three names
            elif op == "select_column":
                head = bytes([i & 1 ^ 1]) + b"\x00\x00\x02\x02\x00\x04\x00\x00"
            else:
                head = b"\x00\x00\x00\x00"
            yield code + head + payload


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        pb = tc_schemas.load(pathlib.Path(tmp))
        n = 0
        for seed in seeds(pb):
            (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
            n += 1
    print("corpus: %d seeds in %s" % (n, out))


if __name__ == "__main__":
    main()
