"""Random tick and bar lists for the arrays tests: absent fields and timestamps, 0 to 10
levels, elements written as two messages back to back."""

SECONDS = (-62135596800 - 8 * 3600, 253402300799 - 8 * 3600)  # years 1 to 9999 at +08:00


def rand_price(rng):
    return rng.choice([round(rng.uniform(0, 5000), rng.randint(0, 4)), rng.uniform(0, 1),
                       rng.uniform(1e6, 1e9), -rng.uniform(0, 100), float("nan"), 10.1])


def maybe(rng, msg, **values):
    """Sets each field with probability 0.7: the others stay absent."""
    for k, v in values.items():
        if rng.random() < 0.7:
            setattr(msg, k, v)


def rand_time(rng, ts):
    if rng.random() < 0.75:
        ts.seconds = rng.randint(*SECONDS)
        ts.nanos = rng.randint(0, 999_999_999)
        if rng.random() < 0.1:
            ts.seconds = ts.nanos = 0  # present but empty: the epoch, not NaT
            ts.SetInParent()


def rand_tick(rng, pb):
    t = pb.Tick()
    maybe(rng, t, symbol=rng.choice(["SHSE.600000", "\u00e9\u4e2d", ""]), open=rand_price(rng),
          price=rand_price(rng), cum_volume=rng.randint(-2**63, 2**63 - 1),
          cum_amount=rng.uniform(-1e12, 1e12), cum_position=rng.randint(0, 10**9),
          last_amount=rng.random() * 1e6, last_volume=rng.randint(-2**31, 2**31 - 1),
          trade_type=rng.randint(-3, 9), flag=1, iopv=rand_price(rng))
    rand_time(rng, t.created_at)
    for _ in range(rng.randint(0, 10)):
        q = t.quotes.add()
        maybe(rng, q, bid_p=rand_price(rng), bid_v=rng.randint(-5, 10**12),
              ask_p=rand_price(rng), ask_v=rng.randint(0, 10**7))
        for side in (q.bid_q, q.ask_q):
            if rng.random() < 0.3:
                side.total_orders = rng.randint(0, 50)
                side.queue_volumes.extend(rng.randint(-2**31, 2**31 - 1) for _ in range(3))
    return t


def rand_bar(rng, pb):
    b = pb.Bar()
    maybe(rng, b, symbol="SZSE.000001", frequency=rng.choice(["60s", "1d"]),
          open=rand_price(rng), high=rand_price(rng), low=rand_price(rng),
          close=rand_price(rng), volume=rng.randint(0, 2**40), amount=rng.uniform(0, 1e10),
          position=rng.randint(-5, 10**6), pre_close=rand_price(rng))
    rand_time(rng, b.bob)
    rand_time(rng, b.eob)
    return b


def serialize_list(rng, records):
    """The list message, with some elements written as two messages back to back: the
    parser merges them (scalars: last wins; timestamps merge; levels add up)."""
    out = bytearray()
    for i, r in enumerate(records):
        body = r.SerializeToString()
        if rng.random() < 0.1 and i:
            body = records[i - 1].SerializeToString() + body
        out += b"\x0a" + varint(len(body)) + body
    return bytes(out)


def varint(v):
    out = bytearray()
    while True:
        out.append(v & 0x7F | (0x80 if v > 0x7F else 0))
        v >>= 7
        if not v:
            return bytes(out)


