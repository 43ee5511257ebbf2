"""examples/archive_to_parquet.py on Dask against a plain one-process loop doing the same
per-file work (read, decode, check, write Parquet under a hidden name, rename), wall time,
over one archive of 144 files of 4,800 ten-level ticks (a symbol's trading day, 1.5 MB each).

The pipeline side is the example's own run_jobs on a local cluster of 1 or 2 single-threaded
worker processes, started once before the rounds (its start-up, a second or two once per
run, is printed, not counted), with progress as plain lines into nothing. Where the time of
one file goes is printed beside the targets: per file CPU of the loop's steps, and the CPU
the client (with the scheduler) and the workers spent in one pipeline round.
"""
import io
import os
import pathlib
import resource
import shutil
import sys
import tempfile
import time

from common import REPO, ROUNDS, alternate, faster

sys.path.insert(0, str(REPO / "tests" / "examples"))
sys.path.insert(0, str(REPO / "tests" / "tickcodec"))
import tc_schemas  # noqa: E402
import tick_archive  # noqa: E402

SYMBOLS = ["SHSE.6000%02d" % i for i in range(24)]
DATES = ["2025-12-%02d" % d for d in range(8, 14)]
TICKS = 4800


def cpu_of(pids) -> float:
    """User and system CPU seconds of the given processes so far."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for pid in pids:
        fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / tick
    return total


def self_cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def steps(ex, jobs, fs):
    """Per-file CPU milliseconds of each step of a conversion, best of 3."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    import tickcodec

    payloads = [open(job.source, "rb").read() for job in jobs]
    batches = [tickcodec.ticks_to_arrow(p, len(p)) for p in payloads]
    tables = [pa.table(b) for b in batches]
    ready = [t.drop(["symbol"]) for t in tables]

    def best(fn):
        out = float("inf")
        for _ in range(3):
            t0 = time.process_time()
            fn()
            out = min(out, time.process_time() - t0)
        return out / len(jobs) * 1e3

    return [
        ("read the file", best(lambda: [fs.open_input_file(j.source).read() for j in jobs])),
        ("decode (ticks_to_arrow)",
         best(lambda: [tickcodec.ticks_to_arrow(p, len(p)) for p in payloads])),
        ("Arrow import (pa.table)", best(lambda: [pa.table(b) for b in batches])),
        ("checks", best(lambda: [ex.check(t, j, False) for t, j in zip(tables, jobs)])),
        ("Parquet encoding",
         best(lambda: [pq.write_table(t, io.BytesIO(), **ex.PARQUET) for t in ready])),
    ]


def run():
    try:
        import dask.distributed  # noqa: F401
        import pyarrow.fs as pafs
    except ImportError as e:
        print("  (the pipeline targets are left out: %s)" % e)
        return []
    # The workers get this path too (spawned processes start with the parent's sys.path),
    # and import the example by name, as the tasks refer to it.
    sys.path.insert(0, str(REPO / "examples"))
    import archive_to_parquet as ex
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="bench-pipeline-"))
    try:
        (tmp / "pb2").mkdir()
        pb = tc_schemas.load(tmp / "pb2")
        tick_archive.write(pb, tmp / "archive", SYMBOLS, DATES, TICKS)
        fs = pafs.LocalFileSystem()
        out = str(tmp / "out")
        jobs, failed = ex.plan(fs, str(tmp / "archive"), fs, out)
        assert len(jobs) == len(SYMBOLS) * len(DATES) and not failed
        size = sum(j.size for j in jobs)

        def fresh():
            shutil.rmtree(out, ignore_errors=True)

        def loop():
            fresh()
            t0 = time.perf_counter()
            for job in jobs:
                outcome = ex.convert(job, fs, fs)
                assert outcome.error is None, outcome
            return time.perf_counter() - t0

        rows = []
        targets = []
        usage = []
        for n in (1, 2):
            from dask.distributed import Client

            t0 = time.perf_counter()
            cluster = ex.local_cluster(n)
            client = Client(cluster)
            started = time.perf_counter() - t0
            pids = list(client.run(os.getpid).values())

            def pipeline():
                fresh()
                progress = ex.Progress(len(jobs), size, False, open(os.devnull, "w"))
                failed = []
                t0 = time.perf_counter()
                ex.run_jobs(client, jobs, fs, fs, False, progress, failed, ex.Interrupt())
                took = time.perf_counter() - t0
                assert not failed and progress.converted == len(jobs), failed
                return took

            try:
                pair = alternate(pipeline, loop, rounds=ROUNDS)
                c0, w0 = self_cpu(), cpu_of(pids)
                pipeline()
                usage.append((n, self_cpu() - c0, cpu_of(pids) - w0, started))
            finally:
                client.close()
                cluster.close()
            rows.append(("%d worker%s" % (n, "s" if n > 1 else ""), pair))
            targets.append(faster("pipeline_%dw_vs_loop" % n, pair, 0.9 if n == 1 else 1.6))
        loop_cpu = self_cpu()
        loop()
        loop_cpu = self_cpu() - loop_cpu
        parts = steps(ex, jobs, fs)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    from statistics import median
    print("== archive_to_parquet: %d files, %.1f MB, %d ticks (%s)" % (
        len(jobs), size / 1e6, len(jobs) * TICKS, sys.version.split()[0]))
    for label, pair in rows:
        print("  %-9s pipeline %.2f s, loop %.2f s (median wall of %d rounds)" % (
            label, median(pair.ours), median(pair.theirs), len(pair.ours)))
    print("  per file, CPU ms of the loop's steps (one process, best of 3):")
    for label, ms in parts:
        print("    %-28s %6.2f" % (label, ms))
    print("    %-28s %6.2f" % ("the whole loop, per file", loop_cpu / len(jobs) * 1e3))
    for n, client_cpu, worker_cpu, started in usage:
        print("  %d worker%s, one round: workers %.2f s CPU, client and scheduler %.2f s "
              "(loop %.2f s); cluster start %.1f s" % (n, "s" if n > 1 else "", worker_cpu,
                                                        client_cpu, loop_cpu, started))
    print("  load average %.1f" % os.getloadavg()[0])
    return targets
