"""examples/archive_to_parquet.py on small generated archives: against a scheduler and two
workers started here on 127.0.0.1 in another folder (relative paths, a file:// URL, kills
of the client and of a worker, then a resume), and on its own local cluster (bad inputs,
Ctrl-C). Every dataset is read back through pyarrow, polars and DuckDB: every tick once."""
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "archive_to_parquet.py"
sys.path.insert(0, str(REPO / "tests" / "tickcodec"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tc_schemas  # noqa: E402
import tick_archive  # noqa: E402
from tc_arrays_data import rand_bar, serialize_list  # noqa: E402

for name in ("pyarrow", "dask.distributed"):
    pytest.importorskip(name, reason="%s cannot be imported here (no wheel for this interpreter, or the sanitizer run)" % name)
import pyarrow.dataset as ds  # noqa: E402

SYMBOLS = ["SHSE.60000%d" % i for i in range(4)]
DATES = ["2025-12-%02d" % d for d in range(8, 14)]
PROGRESS = re.compile(r"^\[\d+:\d\d:\d\d\] (\d+)/(\d+) files, [\d,]+ ticks, [\d.]+ MB, "
                      r"[\d.]+ MB/s(, about \d+:\d\d:\d\d left)?$")
TIMEOUT = 180


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    return tc_schemas.load(tmp_path_factory.mktemp("pb2"))


def stop(procs):
    """Ends each process group, SIGKILL where SIGTERM is not enough."""
    for p in procs:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=20)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two single-threaded workers in their own folder, on ports the system
    chooses; yields the scheduler's address and the workers' commands."""
    where = tmp_path_factory.mktemp("cluster")
    info = where / "scheduler.json"
    procs = []
    log = open(where / "cluster.log", "w")
    try:
        procs.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", "0", "--no-dashboard", "--scheduler-file", str(info)],
            cwd=where, stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        deadline = time.monotonic() + 60
        while not info.exists():
            assert time.monotonic() < deadline and procs[0].poll() is None, "no scheduler"
            time.sleep(0.1)
        time.sleep(0.2)  # the file is written whole, but give it the moment
        address = json.loads(info.read_text())["address"]
        for _ in range(2):
            procs.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--host",
                 "127.0.0.1", "--nthreads", "1", "--no-dashboard"],
                cwd=where, stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        from dask.distributed import Client

        with Client(address, timeout=60) as client:
            client.wait_for_workers(2, timeout=90)
        yield address, procs[1:]
    finally:
        stop(procs)
        log.close()


def example(*args, cwd, **kw):
    return subprocess.Popen([sys.executable, str(EXAMPLE), *map(str, args)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True, **kw)


def finish(proc):
    try:
        out, _ = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        stop([proc])
        raise
    return proc.returncode, out


def worker_pids(procs):
    """The worker processes under each nanny."""
    pids = []
    for p in procs:
        children = pathlib.Path("/proc/%d/task/%d/children" % (p.pid, p.pid)).read_text()
        pids += [int(c) for c in children.split()]
    return [pid for pid in pids if "multiprocessing" in
            pathlib.Path("/proc/%d/cmdline" % pid).read_bytes().decode(errors="replace")]


def every_tick_once(out, counts):
    """The dataset through pyarrow, polars and DuckDB: exactly the archive's ticks, each once
    (a tick is its symbol, date and cum_volume)."""
    want = sum(counts.values())
    table = ds.dataset(out, format="parquet", partitioning="hive").to_table(
        columns=["symbol", "date", "cum_volume"])
    keys = [(r["symbol"], str(r["date"]), r["cum_volume"]) for r in table.to_pylist()]
    assert len(keys) == len(set(keys)) == want
    got = {}
    for symbol, date, _ in keys:
        got[symbol, date] = got.get((symbol, date), 0) + 1
    assert got == {k: v for k, v in counts.items() if v}
    pl = pytest.importorskip("polars")
    frame = pl.scan_parquet(str(out) + "/**/*.parquet", hive_partitioning=True).select(
        ["symbol", "date", "cum_volume"]).collect()
    assert frame.height == frame.unique().height == want
    duckdb = pytest.importorskip("duckdb")
    rows = duckdb.sql("select count(*), count(distinct (symbol, date, cum_volume)) from "
                      "read_parquet('%s/**/*.parquet', hive_partitioning = true)" % out).fetchall()
    assert rows == [(want, want)]


def hidden(out):
    return sorted(p.name for p in pathlib.Path(out).rglob(".*"))


def kill_after(proc, lines_seen, kill, lines):
    """Reads proc's output; at the given count of progress lines calls kill. The run may end
    first (its work all landed): nothing is killed then."""
    seen = 0
    for line in proc.stdout:
        lines.append(line)
        if PROGRESS.match(line.rstrip("\n")):
            seen += 1
            if seen == lines_seen:
                kill()
                return


def test_cluster_paths_kills_and_resume(pb, cluster, tmp_path):
    """Relative paths and a file:// URL against the separately started cluster; the client
    killed at two points and a worker killed during a third run; the resume completes the
    dataset."""
    address, workers = cluster
    counts = tick_archive.write(pb, tmp_path / "archive", SYMBOLS, DATES, 1200)
    out = tmp_path / "out"
    url = out.as_uri()
    lines = []
    for stop_after in (1, 3):  # progress lines seen before the SIGKILL
        run = example("archive", url, "--scheduler", address, cwd=tmp_path)
        kill_after(run, stop_after, lambda: os.killpg(run.pid, signal.SIGKILL), lines)
        finish(run)
    # A third run, with work to do, loses a worker mid-way: its task runs again elsewhere,
    # nothing fails.
    for symbol in SYMBOLS[:3]:
        if (out / ("symbol=" + symbol)).exists():
            (out / ("symbol=" + symbol)).rename(tmp_path / symbol)
    run = example("archive", url, "--scheduler", address, cwd=tmp_path)
    kill_after(run, 1, lambda: os.kill(worker_pids(workers)[0], signal.SIGKILL), lines)
    code, text = finish(run)
    text = "".join(lines) + text
    assert code == 0, text
    assert "0 failed" in text, text
    progress = [ln for ln in text.splitlines() if ln.startswith("[")]
    assert progress and all(PROGRESS.match(ln) for ln in progress), text
    assert hidden(out) == []
    every_tick_once(out, counts)

    code, text = finish(example(tmp_path / "archive", out, "--scheduler", address, cwd=REPO))
    assert code == 0, text
    assert text.startswith("%d files, %d done already, 0 to convert\n" % (len(counts),
                                                                         len(counts))), text


def bar_list(pb, rng):
    bars = [rand_bar(rng, pb) for _ in range(20)]
    for b in bars:
        b.symbol = SYMBOLS[0]
    return serialize_list(rng, bars)


def good(pb, symbol="SHSE.600009"):
    return tick_archive.day_ticks(pb, symbol, DATES[0], 50, random.Random(3)).SerializeToString()


# name, how the file is made, what the failure says
BAD = [
    ("truncated", lambda pb, rng, p: p.write_bytes(good(pb)[:-7]), "not a tick list"),
    ("random", lambda pb, rng, p: p.write_bytes(bytes(rng.randrange(256) for _ in range(999))),
     "not a tick list"),
    ("empty", lambda pb, rng, p: p.write_bytes(b""), "no ticks (--allow-empty"),
    ("bars", lambda pb, rng, p: p.write_bytes(bar_list(pb, rng)),
     "not a tick list: 20 of 20 ticks have no created_at"),
    ("other symbol", lambda pb, rng, p: p.write_bytes(good(pb, "SZSE.000001")),
     "ticks of another symbol: 'SZSE.000001'"),
    ("dangling link", lambda pb, rng, p: p.symlink_to(p.with_name("gone")), "cannot read: No such file"),
    ("looped link", lambda pb, rng, p: p.symlink_to(p), "cannot read: Too many levels"),
    ("folder", lambda pb, rng, p: p.mkdir(), "cannot read: not a file"),
    ("pipe", lambda pb, rng, p: os.mkfifo(p), "cannot read: not a file"),
]


def test_bad_inputs_fail_by_name(pb, tmp_path):
    """Each bad file fails by name with its reason and writes nothing; a stale partition of
    a bad file and a torn one are removed; the one good file lands. With --allow-empty the
    empty file becomes an empty partition. On the local cluster, output not a terminal."""
    rng = random.Random(5)
    archive, out = tmp_path / "archive", tmp_path / "out"
    archive.mkdir()
    bad = {}
    for i, (case, make, reason) in enumerate(BAD):
        name = "%s_2025-12-%02d.ticks" % (SYMBOLS[0], 10 + i)
        make(pb, rng, archive / name)
        bad[name] = (case, reason)
    (archive / "SHSE.600009_2025-12-08.ticks").write_bytes(good(pb))
    (archive / "SHSE.600009_2025-13-45.ticks").write_bytes(good(pb))
    (archive / "notes.txt").write_text("not part of the archive")
    bad["SHSE.600009_2025-13-45.ticks"] = ("bad date", "no such date: 2025-13-45")
    # Left by an earlier run: a bad file's partition, and a torn partition and a hidden
    # partial of the good one.
    stale = out / ("symbol=%s" % SYMBOLS[0]) / "date=2025-12-13" / "ticks.parquet"
    torn = out / "symbol=SHSE.600009" / "date=2025-12-08" / "ticks.parquet"
    for p in (stale, torn):
        p.parent.mkdir(parents=True)
        p.write_bytes(b"PAR1" + b"\0" * 64)
    (torn.parent / ".ticks.parquet.0123").write_bytes(b"PAR1")

    code, text = finish(example(archive, out, "--workers", "2", cwd=tmp_path))
    assert code == 1, text
    assert "11 files, 0 done already, 11 to convert; removed 3 left by stopped runs" in text
    summary = text[text.index(" ticks written from 1 files in "):]
    assert "1 of 11 files done, 10 failed" in summary, text
    for name, (case, reason) in bad.items():
        assert re.search(r"^  %s: %s" % (re.escape(name), re.escape(reason)), summary,
                         re.M), (case, text)
    written = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert written == ["symbol=SHSE.600009/date=2025-12-08/ticks.parquet"], written
    assert [ln for ln in text.splitlines() if PROGRESS.match(ln)], text

    code, text = finish(example(archive, out, "--workers", "1", "--allow-empty", cwd=tmp_path))
    assert code == 1 and "2 of 11 files done" in text, text
    assert "no ticks" not in text, text
    assert ds.dataset(out, format="parquet", partitioning="hive").count_rows() == 50


def test_ctrl_c_stops_cleanly(pb, tmp_path):
    """SIGINT to the process group, as a terminal sends it: the run says how far it got and
    exits 130; what it wrote reads whole, and the next run finishes the rest."""
    counts = tick_archive.write(pb, tmp_path / "archive", SYMBOLS, DATES, 2000)
    run = example("archive", "out", "--workers", "1", cwd=tmp_path)
    lines = []
    kill_after(run, 1, lambda: os.killpg(run.pid, signal.SIGINT), lines)
    code, rest = finish(run)
    text = "".join(lines) + rest
    assert code == 130, text
    m = re.search(r"^interrupted: (\d+) of %d files done; run again to resume$" % len(counts),
                  text, re.M)
    assert m and 0 < int(m[1]) < len(counts), text
    assert "Traceback" not in text, text
    assert hidden(tmp_path / "out") == []
    landed = len(list((tmp_path / "out").rglob("ticks.parquet")))
    assert landed >= int(m[1])  # a task may land after the count, never one that is torn

    code, text = finish(example("archive", "out", "--workers", "2", cwd=tmp_path))
    assert code == 0, text
    assert "%d done already, %d to convert" % (landed, len(counts) - landed) in text
    every_tick_once(tmp_path / "out", counts)
