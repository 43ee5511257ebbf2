import pytest

import tc_schemas


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """The data.api message classes (protobuf Python) generated from tickcodec/proto."""
    return tc_schemas.load(tmp_path_factory.mktemp("pb2"))


@pytest.fixture(scope="session")
def runtime_parses(build_dir):
    """verdicts(payloads) -> [(parses as Ticks, parses as Bars)] by the protobuf C++ runtime
    that the module links, through the test oracle built beside it."""
    import subprocess

    exe = build_dir / "tickcodec" / "tickcodec_parse_check"
    assert exe.exists(), "build the tree first (make build): %s is missing" % exe

    def verdicts(payloads):
        proc = subprocess.run([str(exe)], input="".join(p.hex() + "\n" for p in payloads),
                              capture_output=True, text=True, timeout=120, check=True)
        return [tuple(v == "1" for v in line.split()) for line in proc.stdout.splitlines()]

    return verdicts


@pytest.fixture(scope="session")
def field_table(build_dir):
    """tickcodec/fields.h as compiled: (message, field, number, "decoded" or "left-out") rows,
    printed by the test oracle built beside the module."""
    import subprocess

    exe = build_dir / "tickcodec" / "tickcodec_parse_check"
    assert exe.exists(), "build the tree first (make build): %s is missing" % exe
    out = subprocess.run([str(exe), "--fields"], capture_output=True, text=True, timeout=60,
                         check=True).stdout
    return [(m, name, int(number), use) for m, name, number, use in
            (line.split() for line in out.splitlines())]
