"""examples/archive_to_parquet.py on a small generated archive with a two-worker local Dask
cluster: the dataset reads back as the dict path's records, and a second run resumes."""
import pathlib
import random
import subprocess
import sys

import pytest

import tickcodec

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "tickcodec"))
import tc_schemas  # noqa: E402
from tc_arrays_data import rand_tick, serialize_list  # noqa: E402

for name in ("pyarrow", "dask.distributed"):
    pytest.importorskip(name, reason="%s cannot be imported here (no wheel for this interpreter, or the sanitizer run)" % name)
import pyarrow.dataset as ds  # noqa: E402

SYMBOLS = ["SHSE.600000", "SZSE.000001"]
DATES = ["2025-12-10", "2025-12-11", "2025-12-12"]


def run(*args):
    return subprocess.run([sys.executable, str(REPO / "examples" / "archive_to_parquet.py"),
                           *map(str, args), "--workers", "2"],
                          capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return tc_schemas.load(tmp_path_factory.mktemp("pb2"))


def test_archive_to_parquet(pb, tmp_path):
    rng = random.Random(11)
    archive, out = tmp_path / "archive", tmp_path / "out"
    archive.mkdir()
    want = {}
    for symbol in SYMBOLS:
        for date in DATES:
            ticks = [rand_tick(rng, pb) for _ in range(rng.randint(1, 30))]
            for t in ticks:
                t.symbol = symbol
                t.created_at.seconds = 1_765_000_000 + rng.randrange(86400)
            payload = serialize_list(rng, ticks)
            (archive / ("%s_%s.ticks" % (symbol, date))).write_bytes(payload)
            records = []
            assert tickcodec.to_ticks(payload, len(payload), "price,cum_volume", records) == 0
            want[symbol, date] = [(r["price"], r["cum_volume"]) for r in records]
    (archive / "SHSE.600000_2025-12-13.ticks").write_bytes(b"\x0a\x05")  # damaged

    first = run(archive, out)
    assert first.returncode == 1, first.stderr  # the damaged file fails, the others land
    assert "7 files, 0 done already, 7 to convert" in first.stdout
    assert "SHSE.600000_2025-12-13.ticks: failed" in first.stdout

    table = ds.dataset(out, format="parquet", partitioning="hive").to_table()
    got = {}
    for row in table.select(["symbol", "date", "price", "cum_volume"]).to_pylist():
        got.setdefault((row["symbol"], str(row["date"])), []).append(
            (row["price"], row["cum_volume"]))
    assert sorted(got) == sorted(want)
    for key, rows in want.items():
        assert [repr(r) for r in got[key]] == [repr(r) for r in rows], key  # NaN prices too
    assert table.schema.field("created_at").type.tz == "Asia/Shanghai"

    (out / "symbol=SZSE.000001" / "date=2025-12-11" / "ticks.parquet").unlink()
    second = run(archive, out)
    assert "7 files, 5 done already, 2 to convert" in second.stdout, second.stdout
    assert "SZSE.000001_2025-12-11.ticks: " in second.stdout
