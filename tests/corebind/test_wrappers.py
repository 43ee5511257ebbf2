"""Every wrapper and direct binding, driven from one table and checked through
the stand-in engine's call log: the right engine function, once, with the
converted arguments; bad arguments stop before the engine; result conventions."""
import inspect
import typing

import pytest

import corebind
from wrapper_table import ENGINE_ORDER, direct, wrappers

WRAPPERS = wrappers()
DIRECT = direct()
ALL = WRAPPERS + DIRECT

# Python value passed for each parameter kind, and what the engine must receive.
GOOD = {
    "t": (b"txt", b"txt"),
    "r": (b"r\x00q", b"r\x00q"),
    "i": (3.9, 3),
    "d": (2, 2.0),
    "b": ([1], True),
    "c": (print, None),
}
# A value each kind must refuse before the engine is reached.
BAD = {"t": 1.5, "r": 7, "i": "7", "d": "x"}


def args_for(row, kinds=GOOD):
    return [kinds[k][0] for _, k in row.params]


def engine_args(row):
    received = [GOOD[k][1] for _, k in row.params]
    order = ENGINE_ORDER.get(row.name)
    return tuple(received[i] for i in order) if order else tuple(received)


def ids(rows):
    return [r.name + ("" if r in WRAPPERS else "[direct]") for r in rows]


def expect_result(row, engine, result):
    """Checks the result convention after a call under a scripted success."""
    if row.result == "none":
        assert result is None
    elif row.result == "status":
        assert result == 5 and type(result) is int
    elif row.result == "pair":
        assert result == (0, b"re\x00ply")
    elif row.result == "text":
        assert result == b"some text"
    elif row.result == "servaddr":
        assert result == b"some text"
    elif row.result == "int64":
        assert result == 2**40
    elif row.result == "double":
        assert result == 1.25
    elif row.result == "callback":
        assert result is None and corebind.f is print
    else:
        raise AssertionError(row.result)


def script_success(row, engine):
    if row.result == "status":
        engine.set_status(row.engine, 5)
    elif row.result == "int64":
        engine.set_status(row.engine, 2**40)
    elif row.result == "double":
        engine.set_number(row.engine, 1.25)
    engine.set_reply(row.engine, b"re\x00ply")
    engine.set_text(row.engine, b"some text")


@pytest.mark.parametrize("row", ALL, ids=ids(ALL))
def test_reaches_its_engine_function_once(row, engine):
    script_success(row, engine)
    result = getattr(corebind, row.name)(*args_for(row))
    calls = engine.calls()
    if row.result == "callback":  # the argument is the callback's address
        assert [c[0] for c in calls] == [row.engine] and calls[0][1][0] != 0
    else:
        assert calls == [(row.engine, engine_args(row))]
    expect_result(row, engine, result)


@pytest.mark.parametrize("row", [r for r in ALL if len(r.params) > 1], ids=ids([r for r in ALL if len(r.params) > 1]))
def test_keywords_in_any_order(row, engine):
    kwargs = dict(zip([n for n, _ in row.params], args_for(row)))
    getattr(corebind, row.name)(**dict(reversed(list(kwargs.items()))))
    assert engine.calls() == [(row.engine, engine_args(row))]


@pytest.mark.parametrize("row", ALL, ids=ids(ALL))
def test_bad_arguments_never_reach_the_engine(row, engine):
    fn = getattr(corebind, row.name)
    good = args_for(row)
    with pytest.raises(TypeError):
        fn(*good, b"extra")
    if row.params:
        with pytest.raises(TypeError):
            fn(*good[:-1])
    for i, (_, kind) in enumerate(row.params):
        if kind in BAD:
            bad = list(good)
            bad[i] = BAD[kind]
            with pytest.raises(TypeError):
                fn(*bad)
    assert engine.calls() == []


@pytest.mark.parametrize("row", ALL, ids=ids(ALL))
def test_str_arguments_follow_the_adaptation(row, engine):
    text_params = [i for i, (_, k) in enumerate(row.params) if k in "tr"]
    if not text_params:
        pytest.skip("no text parameter")
    fn = getattr(corebind, row.name)
    as_str = list(args_for(row))
    for i in text_params:
        as_str[i] = as_str[i].decode("ascii")
    if row.adapted:
        fn(*as_str)
        assert engine.calls() == [(row.engine, engine_args(row))]
        non_ascii = list(args_for(row))
        non_ascii[text_params[0]] = "caf\u00e9"
        engine.clear_calls()
        with pytest.raises(UnicodeEncodeError):
            fn(*non_ascii)
    else:
        with pytest.raises(TypeError):
            fn(*as_str)
    if row.adapted:
        assert len(engine.calls()) == 0


@pytest.mark.parametrize("row", [r for r in ALL if r.result in ("pair", "servaddr")],
                         ids=ids([r for r in ALL if r.result in ("pair", "servaddr")]))
def test_failure_status_gives_no_payload(row, engine):
    engine.set_status(row.engine, 17)
    engine.set_reply(row.engine, b"written anyway")
    engine.set_text(row.engine, b"written anyway")
    result = getattr(corebind, row.name)(*args_for(row))
    assert result == ((17, None) if row.result == "pair" else None)


def table_differences(table, listed, found, where):
    """One line per name on one side of a table only, saying what to add where."""
    return (["%s has no row for %s, which %s has: add one" % (table, n, where)
             for n in sorted(set(found) - set(listed))]
            + ["%s row %s: %s has none (add it there, or remove the row)" % (table, n, where)
               for n in sorted(set(listed) - set(found))]
            + ["%s row %s appears twice" % (table, n)
               for n in sorted({n for n in listed if listed.count(n) > 1})])


def test_table_covers_the_module_and_the_engine(engine):
    # The test table is the one list of the wrappers; each side checked against it.
    table = "tests/corebind/wrapper_table.py"
    on_module = [n for n in dir(corebind) if n.startswith(("py_qxi_", "py_stk_", "py_get_"))]
    direct_on_module = [n for n in dir(corebind) if n.startswith("qxi_")]
    exported = [name for name, _ in engine.functions()]
    problems = (
        table_differences(table + " (wrappers)", [r.name for r in WRAPPERS], on_module,
                          "corebind (kWrappers in corebind/wrappers.cpp)")
        + table_differences(table + " (direct bindings)", [r.name for r in DIRECT],
                            direct_on_module, "corebind (kDirect in corebind/wrappers.cpp)")
        + table_differences(table + " (engine functions)",
                            list(dict.fromkeys(r.engine for r in ALL)), exported,
                            "the engine (standins/dazer/include/dazer_functions.def)"))
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("row", ALL, ids=ids(ALL))
def test_function_identity(row):
    fn = getattr(corebind, row.name)
    assert fn.__module__ == "corebind"
    if row in DIRECT:
        assert (fn.__name__, fn.__doc__) == ("wrap", row.doc)
        return
    if row.adapted:
        assert fn.__name__ == "wrapper"
        assert fn.__qualname__ == "adapt_to_python3.<locals>.wrapper"
        assert repr(fn).startswith("<function adapt_to_python3.<locals>.wrapper at ")
        assert typing.get_type_hints(fn) == {}
    else:
        assert fn.__name__ == row.name
        assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__doc__ is None
    # The signature tools read: the Python names, one parameter positional-only.
    kind = (inspect.Parameter.POSITIONAL_ONLY if len(row.params) == 1
            else inspect.Parameter.POSITIONAL_OR_KEYWORD)
    assert [(p.name, p.kind) for p in inspect.signature(fn).parameters.values()] == [
        (name, kind) for name, _ in row.params]


def test_adapted_wrapper_is_function_like():
    seen = []
    wrapped = corebind.adapt_to_python3(lambda *a: seen.append(a))
    assert str(inspect.signature(wrapped)) == "(*a)"  # the target's

    class Strategy:
        method = wrapped  # binds like a function
    s = Strategy()
    s.method("x")
    Strategy.method("y")
    assert seen == [(s, b"x"), (b"y",)]
