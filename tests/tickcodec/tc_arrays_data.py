"""Random tick and bar lists for the arrays tests: absent fields and timestamps, 0 to 10
levels, elements written as two messages back to back. Their fields come from the schemas."""
import random

from tc_random import rand_fill

SECONDS = (-62135596800 - 8 * 3600, 253402300799 - 8 * 3600)  # years 1 to 9999 at +08:00


def rand_price(rng):
    return rng.choice([round(rng.uniform(0, 5000), rng.randint(0, 4)), rng.uniform(0, 1),
                       rng.uniform(1e6, 1e9), -rng.uniform(0, 100), float("nan"), 10.1])


def rand_time(rng, ts):
    if rng.random() < 0.75:
        ts.seconds = rng.randint(*SECONDS)
        ts.nanos = rng.randint(0, 999_999_999)
        if rng.random() < 0.1:
            ts.seconds = ts.nanos = 0  # present but empty: the epoch, not NaT
            ts.SetInParent()


# Each field set with probability 0.7, the others absent; 0 to 10 levels.
def rand_tick(rng, pb):
    return rand_fill(rng, pb.Tick(), rand_price, rand_time, presence=0.7, levels=range(11),
                     volumes=(0, 3))


def rand_bar(rng, pb):
    return rand_fill(rng, pb.Bar(), rand_price, rand_time, presence=0.7)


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


def random_lists(pb, seed, n=300):
    """A serialized tick list and a bar list of n random records each, by kind."""
    rng = random.Random(seed)
    return {"ticks": serialize_list(rng, [rand_tick(rng, pb) for _ in range(n)]),
            "bars": serialize_list(rng, [rand_bar(rng, pb) for _ in range(n)])}


def varint(v):
    out = bytearray()
    while True:
        out.append(v & 0x7F | (0x80 if v > 0x7F else 0))
        v >>= 7
        if not v:
            return bytes(out)


