"""Random messages whose fields come from the schemas' descriptors: a field added to
data.proto gets random values in the differential tests without an edit."""
from google.protobuf.descriptor import FieldDescriptor as FD

INT_RANGES = {
    FD.TYPE_INT32: (-2**31, 2**31 - 1),
    FD.TYPE_INT64: (-2**63, 2**63 - 1),
}


def rand_text(rng):
    return "".join(rng.choice("ABCxyz.09é中") for _ in range(rng.randint(0, 12)))


def rand_scalar(rng, field, price):
    if field.type == FD.TYPE_STRING:
        return rand_text(rng)
    if field.type in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE):
        return price(rng)
    if field.type == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if field.type in INT_RANGES:
        return rng.randint(*INT_RANGES[field.type])
    raise AssertionError("%s: no random values for its type (%d); add them to rand_scalar in %s"
                         % (field.full_name, field.type, __file__))


def rand_fill(rng, msg, price, time, presence=1.0, levels=(0, 1, 5, 10), volumes=(0, 0, 1, 4)):
    """Fills every field of msg that the schema gives it, each with probability `presence`
    (the others stay absent): `price(rng)` for floats and doubles, `time(rng, ts)` for
    timestamps, `levels` and `volumes` the lengths to choose from for repeated messages and
    repeated numbers. Nested messages are filled the same way. Returns msg."""
    for field in msg.DESCRIPTOR.fields:
        if presence < 1.0 and rng.random() >= presence:
            continue
        value = getattr(msg, field.name)
        if field.label == FD.LABEL_REPEATED:
            n = rng.choice(levels if field.type == FD.TYPE_MESSAGE else volumes)
            if field.type == FD.TYPE_MESSAGE:
                for _ in range(n):
                    rand_fill(rng, value.add(), price, time, presence, levels, volumes)
            else:
                value.extend(rand_scalar(rng, field, price) for _ in range(n))
        elif field.message_type is not None:
            if field.message_type.full_name == "google.protobuf.Timestamp":
                time(rng, value)
            else:
                rand_fill(rng, value, price, time, presence, levels, volumes)
        else:
            setattr(msg, field.name, rand_scalar(rng, field, price))
    return msg
