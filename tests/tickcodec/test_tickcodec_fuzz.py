"""Random and mutated payloads through every decoder, in a child process: it must not crash."""
import subprocess
import sys
import textwrap

SMOKE = textwrap.dedent("""
    import random, sys, time
    import tickcodec
    seeds = [bytes.fromhex(h) for h in sys.argv[1:]]
    rng = random.Random(7)
    deadline = time.monotonic() + 20
    calls = 0
    for i in range(30000):
        if time.monotonic() > deadline:
            break
        if seeds and i % 2:
            b = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 4)):
                b[rng.randrange(len(b))] = rng.randrange(256)
            b = bytes(b[:rng.randint(0, len(b))])
        else:
            b = bytes(rng.randrange(256) for _ in range(rng.randint(0, 64)))
        n = rng.randint(0, len(b))
        for call in (lambda: tickcodec.to_tick(b, n, {}), lambda: tickcodec.to_bar(b, n, {}),
                     lambda: tickcodec.to_ticks(b, n, None, []),
                     lambda: tickcodec.to_bars(b, n, "bob,eob", [])):
            try:
                assert call() in (0, -1)
            except (ValueError, OverflowError):
                pass  # out-of-range times
            calls += 1
    print("calls", calls)
""")


def test_random_payloads_never_crash(pb):
    t = pb.Tick(symbol="SHSE.600000", price=10.5, cum_volume=5)
    t.created_at.seconds = 1_700_000_000
    q = t.quotes.add(bid_p=1.0, ask_v=3)
    q.bid_q.queue_volumes.extend([1, 2])
    q.ask_q.queue_volumes.extend([3])
    b = pb.Bar(symbol="X", frequency="1d", close=2.0)
    b.eob.seconds = 1_700_000_000
    seeds = [t.SerializeToString(), pb.Ticks(data=[t, t]).SerializeToString(),
             b.SerializeToString(), pb.Bars(data=[b]).SerializeToString()]
    proc = subprocess.run([sys.executable, "-c", SMOKE] + [s.hex() for s in seeds],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("calls ")
