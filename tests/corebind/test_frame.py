"""Module frame: import sequence, globals, utility functions, conversions and
error paths shared by all wrappers."""
import builtins
import copy
import pathlib
import pickle
import logging
import subprocess
import sys
import textwrap
import traceback

import pytest

import corebind
import qx.constant
import qx.utils
import wrapper_table


def run_python(code, **kw):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, **kw)


def test_globals_are_defined_in_import_order():
    names = [n for n in vars(corebind) if n != "f"]  # f appears on registration
    order = ["functools", "platform", "VAVE_OPERATE_SUCCESS", "qxsdklogger", "IS_PY2", "IS_PY3",
             "QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2", "ObjectLikeDict2",
             "is_windows", "is_linux", "adapt_to_python3", "c_status_ok", "c_status_fail",
             "py_qxi_set_token", "py_qxi_del_instrument_pool_by_name_pb"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    direct = [n for n in names if n.startswith("qxi_")]
    assert direct == sorted(r.name for r in wrapper_table.direct())
    assert names[-len(direct):] == direct  # bound last
    assert corebind.functools is sys.modules["functools"]
    assert corebind.platform is sys.modules["platform"]
    assert corebind.VAVE_OPERATE_SUCCESS == qx.constant.VAVE_OPERATE_SUCCESS
    assert corebind.qxsdklogger is qx.utils.qxsdklogger
    assert corebind.IS_PY2 is False and corebind.IS_PY3 is True
    assert not hasattr(corebind, "f") or callable(corebind.f)


def test_utility_docstrings():
    assert corebind.c_status_ok.__doc__ == "\n    c api 调用返回值status是否ok\n    "
    assert corebind.c_status_fail.__doc__ == "\n    c api 调用返回值status是否fail\n    "
    assert "Python3" in corebind.adapt_to_python3.__doc__
    assert corebind.is_windows.__doc__ is None and corebind.is_linux.__doc__ is None


@pytest.mark.parametrize("system, windows, linux", [
    ("Linux", False, True), ("Windows", True, False), ("Darwin", False, False)])
def test_platform_checks(monkeypatch, system, windows, linux):
    class FakePlatform:
        @staticmethod
        def uname():
            return (system, "host", "1", "v", "x86_64", "")
    monkeypatch.setattr(corebind, "platform", FakePlatform)
    assert (corebind.is_windows(), corebind.is_linux()) == (windows, linux)


@pytest.mark.parametrize("status, cfunname, message", [
    (0, "qxi_run", None),
    (7, "qxi_run", "invoke c fun=qxi_run error code=7, error info=error 7"),
    (7, "", "invoke c fun error code=7, error info=error 7"),
    (-2, None, "invoke c fun error code=-2, error info=error -2"),
])
def test_c_status_fail_logs_failures(engine, caplog, status, cfunname, message):
    caplog.set_level(logging.DEBUG, logger=qx.utils.qxsdklogger.name)
    args = (status,) if cfunname is None else (status, cfunname)
    assert corebind.c_status_fail(*args) is (message is not None)
    assert corebind.c_status_ok(status) is (message is None)
    assert [r.getMessage() for r in caplog.records] == ([message] if message else [])
    assert all(r.levelno == logging.DEBUG for r in caplog.records)


def test_c_status_fail_keywords_and_errors(engine):
    assert corebind.c_status_fail(cfunname="x", status=0) is False
    with pytest.raises(TypeError, match="takes at least 1 positional argument"):
        corebind.c_status_fail()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        corebind.c_status_fail(1, bogus=2)
    engine.set_text("qxi_strerror", b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        corebind.c_status_fail(3)


def test_success_value_is_read_at_call_time(engine, monkeypatch):
    engine.set_status("qxi_get_orders_pb", 9)
    engine.set_reply("qxi_get_orders_pb", b"data")
    assert corebind.py_qxi_get_orders(b"") == (9, None)
    monkeypatch.setattr(corebind, "VAVE_OPERATE_SUCCESS", 9)
    assert corebind.py_qxi_get_orders(b"") == (9, b"data")
    assert corebind.c_status_ok(9) is True
    engine.set_status("qxi_get_orders_pb", 0)
    assert corebind.py_qxi_get_orders(b"") == (0, None)


def test_missing_success_value_raises_after_the_engine_call(engine, monkeypatch):
    monkeypatch.delattr(corebind, "VAVE_OPERATE_SUCCESS")
    with pytest.raises(NameError, match="name 'VAVE_OPERATE_SUCCESS' is not defined") as info:
        corebind.py_qxi_place_order(b"order")
    assert engine.calls() == [("qxi_place_order_pb", (b"order",))]
    assert "corebind.py_qxi_place_order" in [f.name for f in traceback.extract_tb(info.tb)]
    monkeypatch.setattr(builtins, "VAVE_OPERATE_SUCCESS", 0, raising=False)
    assert corebind.py_qxi_place_order(b"order") == (0, b"")  # builtins are the fallback


def test_rebinding_in_builtins_or_the_module_takes_effect_at_the_next_call(engine, monkeypatch):
    engine.set_reply("qxi_get_orders_pb", b"data")
    monkeypatch.delattr(corebind, "VAVE_OPERATE_SUCCESS")
    monkeypatch.setattr(builtins, "VAVE_OPERATE_SUCCESS", 0, raising=False)
    assert corebind.py_qxi_get_orders(b"") == (0, b"data")
    builtins.VAVE_OPERATE_SUCCESS = 9
    assert corebind.py_qxi_get_orders(b"") == (0, None)
    vars(corebind)["VAVE_OPERATE_SUCCESS"] = 0  # the module's own value comes first
    assert corebind.py_qxi_get_orders(b"") == (0, b"data")
    exec("del VAVE_OPERATE_SUCCESS", vars(corebind))
    assert corebind.py_qxi_get_orders(b"") == (0, None)


def test_traceback_names_the_wrapper(engine):
    with pytest.raises(TypeError) as info:
        corebind.py_qxi_history_ticks_pb("abc")
    entry = traceback.extract_tb(info.tb)[-1]
    assert (entry.name, entry.filename, entry.lineno) == (
        "corebind.py_qxi_history_ticks_pb", "corebind.cpp", 1)
    with pytest.raises(UnicodeEncodeError) as info:
        corebind.py_qxi_place_order("\u20ac")
    assert traceback.extract_tb(info.tb)[-1].name == "corebind.adapt_to_python3.<locals>.wrapper"
    assert engine.calls() == []


@pytest.mark.parametrize("value, expected", [
    (True, 1), (False, 0), (-2**31, -2**31), (2**31 - 1, 2**31 - 1), (-3.9, -3)])
def test_int_conversion(engine, value, expected):
    corebind.py_qxi_set_timer(value)
    assert engine.calls() == [("qxi_set_timer", (expected,))]


@pytest.mark.parametrize("value, error, text", [
    (2**31, OverflowError, ""), (-2**31 - 1, OverflowError, ""), (10**30, OverflowError, ""),
    (None, TypeError, "an integer is required"), (b"1", TypeError, "an integer is required")])
def test_int_conversion_errors(engine, value, error, text):
    with pytest.raises(error, match=text):
        corebind.py_qxi_set_timer(value)
    assert engine.calls() == []


def test_int_conversion_uses_dunder_int(engine):
    class Five:
        def __int__(self):
            return 5
    corebind.py_qxi_set_max_wait_time(Five())
    assert engine.calls() == [("qxi_set_max_wait_time", (5,))]


@pytest.mark.parametrize("flag, expected", [
    (0, False), ([], False), (None, False), ("x", True), (2, True)])
def test_bool_by_truth_value(engine, flag, expected):
    corebind.py_qxi_subscribe("SHSE.600000", "tick", flag)
    assert engine.calls() == [("qxi_subscribe", (b"SHSE.600000", b"tick", expected))]


def test_text_parameters(engine):
    corebind.py_qxi_set_account_id(bytearray())  # empty bytearray: an empty string
    corebind.py_qxi_set_account_id(bytearray(b"acc"))
    corebind.py_qxi_set_account_id(b"a\x00b")  # the engine reads up to the NUL
    assert engine.calls() == [("qxi_set_account_id", (b"",)), ("qxi_set_account_id", (b"acc",)),
                              ("qxi_set_account_id", (b"a",))]
    with pytest.raises(TypeError):
        corebind.py_qxi_set_account_id(memoryview(b"x"))


def test_requests_of_2gib_or_more_are_refused(engine):
    class Huge(bytes):
        def __len__(self):
            return 2**31
    with pytest.raises(OverflowError):
        corebind.py_qxi_log(Huge(b"abc"))
    big = bytearray(2**31)
    with pytest.raises(OverflowError):
        corebind.py_qxi_get_parameters(big)
    del big
    assert engine.calls() == []


def test_request_length_cannot_exceed_the_buffer(engine):
    class Liar(bytes):
        def __len__(self):
            return 100
    with pytest.raises(ValueError):
        corebind.py_qxi_log(Liar(b"abc"))
    assert engine.calls() == []


def test_request_without_length(engine):
    with pytest.raises(TypeError, match="has no len"):
        corebind.py_qxi_log(None)
    corebind.py_qxi_log(b"")
    assert engine.calls() == [("qxi_log_pb", (b"",))]


@pytest.mark.parametrize("name, engine_fn", [
    ("py_qxi_get_orgcode", "qxi_get_orgcode"), ("qxi_get_c_version", "qxi_get_c_version"),
    ("py_qxi_get_serv_addr", "qxi_get_serv_addr")])
def test_null_text_from_the_engine_raises(engine, name, engine_fn):
    engine.set_text(engine_fn, None)
    args = (b"svc",) if name == "py_qxi_get_serv_addr" else ()
    with pytest.raises(RuntimeError, match=engine_fn):
        getattr(corebind, name)(*args)


def test_strerror_twins_agree(engine):
    for s in (0, 1, -5, 2**31 - 1):
        assert corebind.py_qxi_strerror(s) == corebind.qxi_strerror(s) == b"error %d" % s


def test_is_py2_turns_the_adaptation_off(engine, monkeypatch):
    monkeypatch.setattr(corebind, "IS_PY2", True)
    with pytest.raises(TypeError):  # the str reaches the bytes-only function unchanged
        corebind.py_qxi_set_token("abc")
    monkeypatch.delattr(corebind, "IS_PY2")
    with pytest.raises(NameError, match="IS_PY2"):
        corebind.py_qxi_set_token("abc")
    assert engine.calls() == []


def test_adapt_to_python3_on_any_callable():
    seen = []
    wrapped = corebind.adapt_to_python3(lambda *a, **k: seen.append((a, k)) or "result")
    assert wrapped("a", b"b", 3, None, key="v", other=b"w") == "result"
    assert seen == [((b"a", b"b", 3, None), {"key": b"v", "other": b"w"})]

    class Shouty(str):
        def encode(self, encoding):
            return b"ENC:" + str(self).encode(encoding)
    wrapped(Shouty("x"))
    assert seen[-1] == ((b"ENC:x",), {})


@pytest.mark.parametrize("nargs", [2, 20])  # few arguments, and more than fit on the stack
def test_adapted_call_releases_its_encodings_on_every_path(nargs):
    token = b"encoded-token"

    class Encodes(str):
        def encode(self, encoding):
            return token

    class Fails(str):
        def encode(self, encoding):
            raise LookupError(encoding)
    seen = []
    wrapped = corebind.adapt_to_python3(lambda *a, **k: seen.append(a + tuple(k.values())))
    first = [Encodes("a")] * (nargs - 1)
    before = sys.getrefcount(token)
    for _ in range(50):
        wrapped(*first, Encodes("b"), key=Encodes("c"))
        with pytest.raises(LookupError):
            wrapped(*first, Fails("b"), key=Encodes("c"))
        with pytest.raises(LookupError):
            wrapped(*first, key=Fails("c"))
    assert seen == [(token,) * (nargs + 1)] * 50
    seen.clear()
    assert sys.getrefcount(token) <= before  # a leak on any path would add 50 or more


def test_import_fails_cleanly_without_qx(tmp_path):
    (tmp_path / "qx").mkdir()
    (tmp_path / "qx" / "__init__.py").write_text("")
    (tmp_path / "qx" / "constant.py").write_text("OTHER = 1\n")
    r = run_python("""
        import sys
        sys.path.insert(0, sys.argv[1] if len(sys.argv) > 1 else '')
        try:
            import corebind
        except ImportError as e:
            import traceback
            print(type(e).__name__, e)
            print([f.name for f in traceback.extract_tb(e.__traceback__)])
            print('corebind' in sys.modules)
    """.replace("sys.argv[1] if len(sys.argv) > 1 else ''", repr(str(tmp_path))))
    assert "ImportError cannot import name 'VAVE_OPERATE_SUCCESS'" in r.stdout, r.stderr
    assert "'init corebind'" in r.stdout
    assert r.stdout.strip().endswith("False")


def test_one_interpreter_per_process(tmp_path):
    out = tmp_path / "out"
    sub = "try:\n    import corebind\nexcept ImportError as e:\n    open(%r, 'w').write(str(e))\n" % str(out)
    r = run_python("import corebind, _testcapi\n_testcapi.run_in_subinterp(%r)\n" % sub)
    assert r.returncode == 0, r.stderr
    assert out.read_text() == ("Interpreter change detected - this module can only be loaded "
                               "into one interpreter per process.")


def test_no_version_warning_on_the_interpreter_it_was_built_for():
    r = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", "import corebind"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("name, value, call, result, engine_args", [
    ("VAVE_OPERATE_SUCCESS", 0, "cb.py_qxi_get_orders(b'x')", (0, b""), (b"x",)),
    ("IS_PY2", False, "cb.py_qxi_set_token('abc')", 0, (b"abc",)),
])
def test_globals_fall_back_to_the_interpreters_builtins(engine, monkeypatch, name, value, call,
                                                       result, engine_args):
    monkeypatch.delattr(corebind, name)
    monkeypatch.setattr(builtins, name, value, raising=False)
    # The calling frame's own builtins (none, or a decoy) play no part.
    for frame_builtins in ({}, {name: "decoy"}):
        assert eval(call, {"cb": corebind, "__builtins__": frame_builtins}) == result
    assert [args for _, args in engine.calls()] == [engine_args, engine_args]


def fake_qx(root, constant):
    """A `qx` package whose `constant` module runs `constant` while corebind initialises."""
    (root / "qx").mkdir()
    (root / "qx" / "__init__.py").write_text("")
    (root / "qx" / "utils.py").write_text("import logging\nqxsdklogger = logging.getLogger('q')\n")
    (root / "qx" / "constant.py").write_text(textwrap.dedent(constant))
    return "import sys\nsys.path[:0] = [%r, %r]\n" % (str(root), str(TESTS))


TESTS = pathlib.Path(__file__).parent

# The last attribute set while corebind initialises fails: the namespace holds a key that
# hashes as its name and whose first comparison raises.
LATE_FAILURE = """
    import sys
    VAVE_OPERATE_SUCCESS = 0
    half = sys.modules["corebind"]

    class Collides:
        compared = False

        def __hash__(self):
            return hash("qxi_strerror")

        def __eq__(self, other):
            if not Collides.compared:
                Collides.compared = True
                raise LookupError("late set-up failure")
            return False

    vars(half)[Collides()] = None
"""

CALL_EVERY_FUNCTION = """
    import wrapper_table
    try:
        import corebind
    except LookupError:
        pass
    import qx.constant
    half = qx.constant.half
    if RETRY:
        import corebind as live
        assert live is not half and live.c_status_ok(0) is True
        assert live.py_qxi_get_parameters(b"") == (0, b"")
    rows = wrapper_table.wrappers() + wrapper_table.direct()
    calls = [(row.name, len(row.params)) for row in rows]
    calls += [("is_windows", 0), ("is_linux", 0), ("adapt_to_python3", 1), ("c_status_ok", 1),
              ("c_status_fail", 1)]
    for name, nargs in calls:
        if name not in vars(half):
            print(name, "not defined")
            continue
        try:
            result = getattr(half, name)(*["caf\u00e9"] * nargs)  # not even encoded
            print(name, "returned", result)
        except Exception as e:
            print(name, type(e).__name__, e)
"""


@pytest.mark.parametrize("retry", [False, True], ids=["failed", "failed-then-imported"])
def test_functions_of_a_module_whose_set_up_failed_raise(tmp_path, retry):
    code = fake_qx(tmp_path, LATE_FAILURE) + "RETRY = %r\n" % retry
    r = run_python(code + textwrap.dedent(CALL_EVERY_FUNCTION))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    message = ("RuntimeError init corebind failed: this corebind module object cannot be used; "
               "import corebind again")
    # Every function but the last direct binding, whose setting failed, was defined.
    assert [line for line in lines if not line.endswith(message)] == [
        wrapper_table.direct()[-1].name + " not defined"]


# While corebind initialises, code it imports initialises the extension again.
REENTRANT = """
    import _imp
    import sys
    module_spec = sys.modules["corebind"].__spec__
    target = _imp.create_dynamic(module_spec) if ANOTHER else sys.modules["corebind"]
    try:
        _imp.exec_dynamic(target)
        error = None
    except RuntimeError as e:
        error = str(e)
    VAVE_OPERATE_SUCCESS = 0
"""


@pytest.mark.parametrize("another, error", [
    (True, "Module 'corebind' has already been imported. Re-initialisation is not supported."),
    (False, None),  # the same module object: nothing to do
], ids=["another-module", "same-module"])
def test_initialisation_while_the_first_is_in_progress(tmp_path, another, error):
    code = fake_qx(tmp_path, "ANOTHER = %r\n" % another + textwrap.dedent(REENTRANT)) + """
import corebind, qx.constant
print(repr(qx.constant.error))
corebind.VAVE_OPERATE_SUCCESS = 5  # the wrappers read this module's namespace
print(corebind.c_status_ok(5), corebind.py_qxi_get_parameters(b""))
corebind.py_qxi_set_data_callback(print)
print("f" in vars(corebind))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [repr(error), "True (0, None)", "True"]


def test_wrappers_are_functions_of_the_module():
    import wrapper_table
    rows = [row for row in wrapper_table.wrappers() + wrapper_table.direct() if not row.adapted]
    for name in [row.name for row in rows] + ["is_windows", "is_linux", "c_status_ok"]:
        fn = getattr(corebind, name)
        assert fn.__self__ is corebind and copy.deepcopy(fn) is fn, name
        if fn.__name__ == name:  # the direct bindings are all named "wrap"
            assert pickle.loads(pickle.dumps(fn)) is fn, name


WATCHERS = {
    # Every dict watcher id taken before the import: the globals are looked up at each call.
    "no-free-id": """
        import _testcapi
        while True:
            try:
                _testcapi.add_dict_watcher(0)
            except RuntimeError:
                break
        import corebind
        corebind.c_status_ok(0)
    """,
    # Someone else removes the watcher that the cache relies on; the cached value is then the
    # namespace's only former reference.
    "removed": """
        import _testcapi, builtins
        ours = _testcapi.add_dict_watcher(0)  # the id corebind is about to take
        _testcapi.clear_dict_watcher(ours)
        import corebind

        class Old:
            def __eq__(self, other):
                return "old value"

        corebind.VAVE_OPERATE_SUCCESS = Old()
        corebind.c_status_ok(0)
        for namespace in (vars(corebind), vars(builtins)):
            _testcapi.unwatch_dict(ours, namespace)
    """,
}


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the globals are cached from 3.12 on")
@pytest.mark.parametrize("case", list(WATCHERS))
def test_rebinding_a_global_is_seen_whatever_happens_to_the_watchers(case):
    r = run_python(WATCHERS[case] + """
        class Freed:  # what reuses the memory of a value released too early
            def __eq__(self, other):
                return "freed memory"

        corebind.VAVE_OPERATE_SUCCESS = 7
        junk = [Freed() for _ in range(10000)]
        print(corebind.c_status_ok(7), corebind.py_qxi_get_parameters(b""))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "True (0, None)\n"
