"""A small reader of the Arrow C data interface through ctypes, written from the format's
documentation: the consumer the tests and the fuzz harness use where no Arrow library is
installed (and a second one beside pyarrow where it is).

Also: the rows the dict path implies for a batch, to compare a batch with to_ticks/to_bars.
"""
import ctypes
import datetime
import json
import os
import struct
import subprocess
import sys

import tc_keys


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))),
    ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))),
    ("private_data", ctypes.c_void_p)]
ArrowArrayStream._fields_ = [
    ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                                    ctypes.POINTER(ArrowSchema))),
    ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                                  ctypes.POINTER(ArrowArray))),
    ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(ArrowArrayStream))),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))),
    ("private_data", ctypes.c_void_p)]

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def from_capsule(capsule, struct_type, name):
    """The struct a capsule holds (valid while the capsule lives)."""
    return struct_type.from_address(_get_pointer(capsule, name))


def move_array(address):
    """Moves the array at address into a new struct, as a consumer takes ownership: the
    source is marked released."""
    moved = ArrowArray()
    ctypes.memmove(ctypes.addressof(moved), address, ctypes.sizeof(moved))
    ctypes.c_void_p.from_address(address + ArrowArray.release.offset).value = None
    return moved


def schema_tree(s):
    """(name, format, nullable, [children]) of a schema."""
    return (s.name.decode(), s.format.decode(), bool(s.flags & 2),
            [schema_tree(s.children[i][0]) for i in range(s.n_children)])


def _bit(buf, i):
    return ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8))[i >> 3] >> (i & 7) & 1


def values(s, a):
    """The Python values of one array: float, int (timestamps as microseconds), str, list,
    dict for structs, None for nulls."""
    fmt = s.format.decode()
    n, off, bufs = a.length, a.offset, a.buffers
    if fmt in ("g", "l") or fmt.startswith("ts"):
        ctype = ctypes.c_double if fmt == "g" else ctypes.c_int64
        data = ctypes.cast(bufs[1], ctypes.POINTER(ctype))
        out = [data[off + i] for i in range(n)]
    elif fmt in ("u", "+l"):
        offs = ctypes.cast(bufs[1], ctypes.POINTER(ctypes.c_int32))
        if fmt == "u":
            out = [ctypes.string_at(bufs[2] + offs[off + i], offs[off + i + 1] - offs[off + i])
                   .decode() if offs[off + i + 1] > offs[off + i] else ""
                   for i in range(n)]
        else:
            items = values(s.children[0][0], a.children[0][0])
            out = [items[offs[off + i]:offs[off + i + 1]] for i in range(n)]
    elif fmt == "+s":
        cols = [(s.children[k][0].name.decode(), values(s.children[k][0], a.children[k][0]))
                for k in range(s.n_children)]
        out = [{name: col[i] for name, col in cols} for i in range(n)]
    else:
        raise AssertionError("unexpected format %r" % fmt)
    assert a.null_count == sum(1 for i in range(n) if bufs[0] and not _bit(bufs[0], off + i))
    if bufs[0]:
        out = [v if _bit(bufs[0], off + i) else None for i, v in enumerate(out)]
    return out


def buffer_spans(s, a):
    """(address, size) of every buffer of an array and its children, dictionary included:
    the bytes a consumer reads, as its length and offsets imply (a bitmap to its last byte)."""
    fmt = s.format.decode()
    n, bufs = a.length + a.offset, a.buffers

    def at(i, size):
        return [(bufs[i], size)] if bufs[i] and size else []

    def last(i, ctype):
        return ctypes.cast(bufs[i], ctypes.POINTER(ctype))[n]

    out = at(0, (n + 7) // 8)
    if fmt in ("u", "+l"):
        out += at(1, (n + 1) * 4)
        if fmt == "u":
            out += at(2, last(1, ctypes.c_int32))
    elif fmt == "U":
        out += at(1, (n + 1) * 8) + at(2, last(1, ctypes.c_int64))
    elif fmt == "vu":
        sizes = ctypes.cast(bufs[a.n_buffers - 1], ctypes.POINTER(ctypes.c_int64))
        out += at(1, n * 16)
        for k in range(a.n_buffers - 3):
            out += at(2 + k, sizes[k])
    elif fmt == "i":
        out += at(1, n * 4)
    elif fmt != "+s":
        out += at(1, n * 8)
    for k in range(s.n_children):
        out += buffer_spans(s.children[k][0], a.children[k][0])
    if a.dictionary:
        out += buffer_spans(s.dictionary[0], a.dictionary[0])
    return out


def read_batch(obj):
    """(schema tree, rows) of an object's __arrow_c_array__, read without any Arrow library."""
    schema_cap, array_cap = obj.__arrow_c_array__()
    s = from_capsule(schema_cap, ArrowSchema, b"arrow_schema")
    a = from_capsule(array_cap, ArrowArray, b"arrow_array")
    return schema_tree(s), values(s, a)


class StreamError(Exception):
    pass


def read_stream(obj, requested=None):
    """(schema tree, [rows of each batch]) of an object's __arrow_c_stream__; StreamError with
    the stream's last error when get_next fails."""
    cap = obj.__arrow_c_stream__() if requested is None else obj.__arrow_c_stream__(requested)
    st = from_capsule(cap, ArrowArrayStream, b"arrow_array_stream")
    s = ArrowSchema()
    assert st.get_schema(ctypes.byref(st), ctypes.byref(s)) == 0
    try:
        tree, batches = schema_tree(s), []
        while True:
            a = ArrowArray()
            rc = st.get_next(ctypes.byref(st), ctypes.byref(a))
            if rc:
                raise StreamError(st.get_last_error(ctypes.byref(st)).decode())
            if not a.release:
                return tree, batches
            try:
                batches.append(values(s, a))
            finally:
                a.release(ctypes.byref(a))
    finally:
        s.release(ctypes.byref(s))


# ---- the dict path's rows ----------------------------------------------------------------

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
TIME_KEYS = ("created_at", "bob", "eob")


def selected(ticks, fields):
    """The columns of ticks_to_arrow / bars_to_arrow for a fields text, in order."""
    if isinstance(fields, bytes):
        fields = fields.split(b"\0")[0].decode("utf-8", "replace")
    elif isinstance(fields, str):
        fields = fields.split("\0")[0]
    keys = tc_keys.TICK_KEYS if ticks else tc_keys.BAR_KEYS
    if not fields:
        return list(keys)
    hay = fields if fields.endswith(",") else fields + ","
    names = keys + (tc_keys.QUOTE_COLUMNS if ticks else [])
    return [k for k in names if k + "," in hay]


def unselecting(ticks, fields):
    """The first comma-separated part of a fields text that no selectable name ends (blank
    parts aside), which the Arrow and array functions refuse; None when there is none."""
    if isinstance(fields, bytes):
        fields = fields.split(b"\0")[0].decode("utf-8", "replace")
    elif isinstance(fields, str):
        fields = fields.split("\0")[0]
    else:
        return None
    names = (tc_keys.TICK_KEYS + tc_keys.QUOTE_COLUMNS) if ticks else tc_keys.BAR_KEYS
    for part in fields.split(","):
        if part.strip(" \t\r\n") and not any(part.endswith(n) for n in names):
            return part
    return None


def _same(v):
    """A value in a form that compares exactly: floats by their bits (NaN equals NaN),
    datetimes as microseconds since 1970."""
    if isinstance(v, float):
        return ("float", struct.pack("<d", v))
    if isinstance(v, datetime.datetime):
        return ("time", (v - EPOCH) // datetime.timedelta(microseconds=1))
    if isinstance(v, dict):
        return {k: _same(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_same(x) for x in v]
    return v


def dict_rows(records, columns):
    """The rows a batch must hold for the dict path's records: a key the dict path does not
    write is null, the first-level columns hold the first level's values (0 without one)."""
    rows = []
    for rec in records:
        row = {}
        for name in columns:
            if name in tc_keys.QUOTE_COLUMNS:
                q = rec.get("quotes")
                row[name] = q[0][name] if q else (0.0 if name.endswith("_p") else 0)
            elif name == "quotes":
                q = rec.get("quotes")
                row[name] = [{k: lv.get(k) for k in tc_keys.QUOTE_KEYS} for lv in q] \
                    if q is not None else None
            else:
                row[name] = rec[name]
        rows.append(_same(row))
    return rows


def _dict_rule(levels):
    """A batch keeps each queue side where it carries volumes; a dict holds both sides or
    neither. Seen through the dict's rule, a level with one side keeps none."""
    if levels is None:
        return None
    out = []
    for lv in levels:
        lv = dict(lv)
        if lv.get("bid_q") is None or lv.get("ask_q") is None:
            lv["bid_q"] = lv["ask_q"] = None
        out.append(lv)
    return out


def batch_rows(rows):
    """A batch's rows (from pyarrow's to_pylist or from values()) in the same form; a null
    timestamp is the dict path's 1970 for an absent one, and the order queues follow the
    dict's both-sides rule."""
    out = []
    for row in rows:
        r = {}
        for k, v in row.items():
            if k == "quotes":
                v = _dict_rule(v)
            if k in TIME_KEYS:
                v = 0 if v is None else v
                r[k] = ("time", v) if isinstance(v, int) else _same(v)
            else:
                r[k] = _same(v)
        out.append(r)
    return out


# ---- a child process, for cases that crashed once --------------------------------------------

_PRELUDE = """
import ctypes, gc, json, sys, threading, time
sys.path.insert(0, %r)
import tc_arrow
import tickcodec
globals().update({k: bytes.fromhex(v) for k, v in json.loads(sys.stdin.read()).items()})
""" % os.path.dirname(os.path.abspath(__file__))


def run_child(code, timeout=300, env=None, **payloads):
    """Runs code in a new interpreter with tickcodec, tc_arrow and the payloads (bytes) as
    globals of their names; its stdout, stripped. A crash or a failed assertion fails with
    the child's exit status and output."""
    r = subprocess.run([sys.executable, "-c", _PRELUDE + code],
                       input=json.dumps({k: v.hex() for k, v in payloads.items()}),
                       capture_output=True, text=True, timeout=timeout,
                       env=None if env is None else dict(os.environ, **env))
    assert r.returncode == 0, (r.returncode, r.stdout[-2000:], r.stderr[-4000:])
    return r.stdout.strip()
