"""Turn an archive of serialized tick lists into a Parquet dataset, in parallel on Dask.

The archive is a folder of files named SYMBOL_YYYY-MM-DD.ticks, each a serialized tick list
(a history reply as the engine returns it). The dataset is partitioned by symbol and date
(OUT/symbol=SHSE.600000/date=2025-12-11/ticks.parquet); pyarrow, polars and DuckDB read it
back with hive partitioning. Each file becomes an Arrow table through tickcodec.ticks_to_arrow
and is written with pyarrow on a worker of Dask's distributed scheduler: a local cluster by
default, or a running one with --scheduler ADDRESS.

ARCHIVE and OUT are local paths (made absolute here, before any work is sent) or filesystem
URLs (file:///data/archive, s3://bucket/archive, ...); with --scheduler every worker must
reach the same path or URL.

What a file must be: a tick list that decodes, holds at least one tick (--allow-empty
accepts an empty one), and whose every tick carries created_at and the symbol of the file
name. A file that is not fails by name with the reason and writes nothing.

Each partition is written under a hidden name (readers skip names that begin with "."),
then renamed into place, and carries its source's size and modification time in its footer; a run first
removes hidden leftovers of killed runs and partitions whose footer does not read or names
another source, then converts what is not done. A stopped or killed run resumes where it
stopped.

    python examples/archive_to_parquet.py ARCHIVE OUT [--workers N] [--scheduler ADDRESS]
        [--allow-empty]
"""
import argparse
import datetime
import os
import re
import signal
import sys
import time
import uuid
from dataclasses import dataclass
from typing import List, Optional, Tuple

SUFFIX = ".ticks"
NAME = re.compile(r"^(?P<symbol>[^/=]+)_(?P<date>\d{4}-\d{2}-\d{2})" + re.escape(SUFFIX) + "$")
TARGET = "ticks.parquet"
HIDDEN = "." + TARGET + "."  # prefix of files being written; no reader picks them up
SOURCE = b"archive_to_parquet.source"  # the source's size and modification time
# Chosen by measuring write and read-back together on 10-level ticks with order queues: the
# nested quote column is most of the cost whatever the settings; snappy writes and reads
# fastest of the codecs (zstd writes 15 % slower for a 13 % smaller file); dictionary pages
# halve the file for about 1 ms a file; statistics cost nothing measurable and let readers
# skip by created_at; a file is one day of one symbol, so one row group.
PARQUET = dict(compression="snappy", use_dictionary=True, write_statistics=True)


@dataclass(frozen=True)
class Job:
    """One archive file and the partition it becomes."""
    name: str
    symbol: str
    source: str  # path within the archive's filesystem
    size: int
    stamp: bytes  # size and modification time: which version of the source
    folder: str  # the partition's folder within the output's filesystem

    @property
    def target(self) -> str:
        return self.folder + "/" + TARGET


@dataclass(frozen=True)
class Outcome:
    name: str
    ticks: int = 0
    size: int = 0
    error: Optional[str] = None


def locate(where: str):
    """A filesystem and a path in it: a URL through pyarrow's filesystems (fsspec's where
    pyarrow does not know the scheme), anything else a local path made absolute here, on the
    client, so that workers elsewhere get the same place."""
    import pyarrow.fs as pafs

    if "://" not in where:
        return pafs.LocalFileSystem(), os.path.abspath(os.path.expanduser(where))
    try:
        fs, path = pafs.FileSystem.from_uri(where)
    except (pafs.ArrowInvalid, pafs.ArrowNotImplementedError) as e:
        try:
            import fsspec
        except ImportError:
            raise SystemExit("%s: %s" % (where, e))
        handler, path = fsspec.core.url_to_fs(where)
        fs = pafs.PyFileSystem(pafs.FSSpecHandler(handler))
    return fs, path.rstrip("/") or "/"


def plan(in_fs, archive: str, out_fs, out: str) -> Tuple[List[Job], List[Outcome]]:
    """The archive's files as jobs, and the files that fail by their name or kind alone."""
    import pyarrow.fs as pafs

    jobs, failed = [], []
    listed = in_fs.get_file_info(pafs.FileSelector(archive))
    if isinstance(in_fs, pafs.LocalFileSystem):
        # The listing leaves out links that lead nowhere; they fail here instead.
        seen = {info.base_name for info in listed}
        for name in sorted(set(os.listdir(archive)) - seen):
            if name.endswith(SUFFIX):
                try:
                    os.stat(os.path.join(archive, name))
                    why = "not listed"
                except OSError as e:
                    why = e.strerror
                failed.append(Outcome(name, error="cannot read: %s" % why))
    for info in sorted(listed, key=lambda i: i.path):
        name = info.base_name
        if not name.endswith(SUFFIX):
            continue
        m = NAME.match(name)
        if m is None:
            failed.append(Outcome(name, error="name is not SYMBOL_YYYY-MM-DD%s" % SUFFIX))
            continue
        try:
            datetime.date.fromisoformat(m["date"])
        except ValueError:
            failed.append(Outcome(name, error="no such date: %s" % m["date"]))
            continue
        if info.type != pafs.FileType.File:
            failed.append(Outcome(name, error="cannot read: not a file (%s)" % info.type.name))
            continue
        folder = "%s/symbol=%s/date=%s" % (out, m["symbol"], m["date"])
        stamp = ("%d %d" % (info.size, info.mtime_ns or 0)).encode()
        jobs.append(Job(name, m["symbol"], info.path, info.size, stamp, folder))
    return jobs, failed


def sweep(out_fs, out: str, jobs: List[Job]) -> Tuple[List[Job], int]:
    """Removes what killed runs left (hidden files being written) and partitions that are not
    whole or come from another version of their source; returns the jobs still to do and the count removed."""
    import pyarrow.fs as pafs
    import pyarrow.parquet as pq

    if out_fs.get_file_info(out).type == pafs.FileType.NotFound:
        return list(jobs), 0
    removed = 0
    present = set()
    for info in out_fs.get_file_info(pafs.FileSelector(out, recursive=True)):
        if info.type != pafs.FileType.File:
            continue
        if info.base_name.startswith(HIDDEN):
            out_fs.delete_file(info.path)
            removed += 1
        elif info.base_name == TARGET:
            present.add(info.path)
    todo = []
    for job in jobs:
        if job.target not in present:
            todo.append(job)
            continue
        try:
            with out_fs.open_input_file(job.target) as f:
                meta = pq.ParquetFile(f).metadata.metadata or {}
            whole = meta.get(SOURCE) == job.stamp
        except (OSError, ValueError):  # torn, or not Parquet at all
            whole = False
        if not whole:
            out_fs.delete_file(job.target)
            removed += 1
            todo.append(job)
    return todo, removed


def check(table, job: Job, allow_empty: bool) -> Optional[str]:
    """Why the decoded table is not a tick list of the file's symbol, or None."""
    import pyarrow.compute as pc

    if table.num_rows == 0:
        return None if allow_empty else "no ticks (--allow-empty accepts an empty file)"
    missing = table.column("created_at").null_count
    if missing:
        return "not a tick list: %d of %d ticks have no created_at" % (missing, table.num_rows)
    symbols = table.column("symbol")
    if not pc.all(pc.equal(symbols, job.symbol)).as_py():
        other = next(s for s in pc.unique(symbols).to_pylist() if s != job.symbol)
        return "ticks of another symbol: %r" % other
    return None


def convert(job: Job, in_fs, out_fs, allow_empty: bool = False) -> Outcome:
    """One archive file into its partition. Runs on a worker; every failure comes back as an
    Outcome that names the file and says why, and leaves no partition behind."""
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
        import tickcodec

        try:
            with in_fs.open_input_file(job.source) as f:
                payload = f.read()
        except OSError as e:
            return Outcome(job.name, error="cannot read: %s" % e)
        try:
            table = pa.table(tickcodec.ticks_to_arrow(payload, len(payload)))
        except ValueError as e:
            return Outcome(job.name, error="not a tick list: %s" % e)
        why = check(table, job, allow_empty) if len(payload) == job.size else \
            "changed while this run read it"
        if why is not None:
            return Outcome(job.name, error=why)
        table = table.drop(["symbol"]).replace_schema_metadata(
            {SOURCE: job.stamp})
        out_fs.create_dir(job.folder, recursive=True)
        partial = job.folder + "/" + HIDDEN + uuid.uuid4().hex
        try:
            with out_fs.open_output_stream(partial) as f:
                pq.write_table(table, f, **PARQUET)
            out_fs.move(partial, job.target)
        except BaseException:
            try:
                out_fs.delete_file(partial)
            except OSError:
                pass
            raise
        return Outcome(job.name, table.num_rows, len(payload))
    except Exception as e:  # anything else still names the file
        return Outcome(job.name, error="%s: %s" % (type(e).__name__, e))


class Progress:
    """A live bar on a terminal (tqdm), plain lines otherwise: one at each tenth of the files
    and at least one a minute."""

    def __init__(self, files: int, size: int, bar: bool, stream=sys.stdout):
        self.files, self.size, self.stream = files, size, stream
        self.done = self.converted = self.ticks = self.bytes = 0
        self.start = self.last = time.monotonic()
        self.bar = None
        if bar:
            from tqdm import tqdm

            self.bar = tqdm(total=size, unit="B", unit_scale=True, unit_divisor=1024,
                            file=stream, dynamic_ncols=True, desc=self._files())

    def begin(self) -> None:
        """Rates and estimates count from here, once the cluster is up."""
        self.start = self.last = time.monotonic()
        if self.bar is not None:
            self.bar.reset(total=self.size)

    def _files(self) -> str:
        return "%d/%d files" % (self.done, self.files)

    def say(self, line: str) -> None:
        if self.bar is not None:
            self.bar.write(line, file=self.stream)
        else:
            print(line, file=self.stream, flush=True)

    def add(self, outcome: Outcome) -> None:
        step = max(1, self.files // 10)
        self.done += 1
        self.ticks += outcome.ticks
        self.bytes += outcome.size
        if outcome.error is None:
            self.converted += 1
        else:
            self.say("failed: %s: %s" % (outcome.name, outcome.error))
        now = time.monotonic()
        if self.bar is not None:
            self.bar.set_description(self._files(), refresh=False)
            self.bar.set_postfix_str("%s ticks" % format(self.ticks, ","), refresh=False)
            self.bar.update(outcome.size if outcome.error is None else 0)
            return
        if self.done % step == 0 or self.done == self.files or now - self.last >= 60:
            self.last = now
            elapsed = now - self.start
            rate = self.bytes / elapsed if elapsed > 0 else 0.0
            left = (self.size - self.bytes) / rate if rate > 0 else None
            self.say("[%s] %s, %s ticks, %.1f MB, %.1f MB/s%s" % (
                clock(elapsed), self._files(), format(self.ticks, ","), self.bytes / 1e6,
                rate / 1e6, ", about %s left" % clock(left) if left is not None and
                self.done < self.files else ""))

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def clock(seconds: float) -> str:
    return str(datetime.timedelta(seconds=int(seconds)))


# A worker preload (the text of a script).
IGNORE_SIGINT = "import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n"


def local_cluster(workers: Optional[int]):
    """A cluster of single-threaded worker processes, set for short tasks of C work:
    - their nannies would set MALLOC_TRIM_THRESHOLD_, which makes every large buffer of a
      conversion a fresh mapping (about a tenth of the work in page faults); these workers
      keep the allocator's default;
    - no statistical profiler: in each worker, nanny and the scheduler it samples the event
      loop's stack a hundred times a second, more CPU than the scheduling itself;
    - the event loops' health tick once a second, not fifty times, and the system monitor
      every 2 s: an idle worker then costs a third of what it did.
    They ignore SIGINT: Ctrl-C on a terminal reaches the whole process group, and it is for
    this process to stop them. They inherit that from here while they start (so a Ctrl-C
    then is lost: this process ignores it too), and the preload keeps it for workers that
    a nanny starts again later. Their logs say critical errors only: a failure
    comes back named by its file, and stopping while a task runs is no error."""
    import logging

    import dask
    from dask.distributed import LocalCluster

    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    settings = {"distributed.nanny.pre-spawn-environ": environ,
                "distributed.worker.profile.enabled": False,
                "distributed.admin.tick.interval": "1s",
                "distributed.admin.system-monitor.interval": "2s",
                "distributed.worker.preload": [IGNORE_SIGINT]}
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with dask.config.set(settings):
            return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                dashboard_address=None, silence_logs=logging.CRITICAL,
                                # its HTTP routes still listen: on a free local port
                                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    finally:
        signal.signal(signal.SIGINT, handler)


def reachable(client, fs, path: str) -> None:
    """Fails at once, naming the worker, when a worker cannot see the archive."""
    import pyarrow.fs as pafs

    def kind():
        return fs.get_file_info(path).type.name

    for worker, seen in client.run(kind).items():
        if seen != pafs.FileType.Directory.name:
            raise SystemExit("worker %s cannot see the archive %s (%s): give a path or URL "
                             "that every worker reaches" % (worker, path, seen))


class Interrupt:
    """Ctrl-C as a flag, raised as KeyboardInterrupt only where this program waits for the
    next result: a KeyboardInterrupt inside one of Dask's own calls can leave its event loop
    a callback that fails noisily, and a run interrupted while it starts stops once it has
    started."""

    def __init__(self):
        self.pending = self.waiting = False
        self.previous = signal.signal(signal.SIGINT, self._handle)

    def _handle(self, signum, frame):
        self.pending = True
        if self.waiting:
            self.waiting = False
            raise KeyboardInterrupt

    def check(self) -> None:
        if self.pending:
            raise KeyboardInterrupt

    def restore(self) -> None:
        signal.signal(signal.SIGINT, self.previous)


def convert_all(jobs: List[Job], in_fs, out_fs, allow_empty: bool) -> List[Outcome]:
    """A task: several files one after the other, so that scheduling costs little beside
    the work."""
    return [convert(job, in_fs, out_fs, allow_empty) for job in jobs]


def chunks(jobs: List[Job], threads: int) -> List[List[Job]]:
    """The jobs in tasks: about eight per worker thread, so the last tasks still spread
    over every thread, and at most 16 files in one (a few tenths of a second of work)."""
    size = max(1, min(16, len(jobs) // (8 * max(1, threads))))
    return [jobs[i:i + size] for i in range(0, len(jobs), size)]


def run_jobs(client, jobs: List[Job], in_fs, out_fs, allow_empty: bool, progress: Progress,
             failed: List[Outcome], interrupt: Interrupt) -> None:
    """Converts the jobs on the cluster; the outcomes go to progress as they land."""
    from dask.distributed import as_completed

    token = uuid.uuid4().hex[:8]
    progress.begin()
    tasks = chunks(jobs, sum(client.nthreads().values()))
    keys = ["to-parquet %s %s" % (" ".join(job.name for job in task), token) for task in tasks]
    futures = client.map(convert_all, tasks, in_fs=in_fs, out_fs=out_fs,
                         allow_empty=allow_empty, key=keys, pure=False)
    names = {f.key: [job.name for job in task] for f, task in zip(futures, tasks)}
    landed = iter(as_completed(futures))
    try:
        while True:
            interrupt.check()
            interrupt.waiting = True
            try:
                future = next(landed)
            except StopIteration:
                break
            finally:
                interrupt.waiting = False
            try:
                outcomes = future.result()
            except Exception as e:  # the worker died or the task could not run
                why = "worker failed on it%s: %s: %s" % (
                    " or a file converted with it" if len(names[future.key]) > 1 else "",
                    type(e).__name__, e)
                outcomes = [Outcome(name, error=why) for name in names[future.key]]
            for outcome in outcomes:
                if outcome.error is not None:
                    failed.append(outcome)
                progress.add(outcome)
            future.release()
    finally:
        client.cancel(futures)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("archive", help="folder of SYMBOL_YYYY-MM-DD.ticks files: a path or URL")
    ap.add_argument("out", help="folder of the dataset: a path or URL")
    ap.add_argument("--scheduler", help="address of a running Dask scheduler")
    ap.add_argument("--workers", type=int, default=None,
                    help="workers of the local cluster (default: one per core)")
    ap.add_argument("--allow-empty", action="store_true",
                    help="write an empty partition for a file with no ticks, not fail it")
    args = ap.parse_args(argv)
    started = time.monotonic()
    interrupt = Interrupt()

    in_fs, archive = locate(args.archive)
    out_fs, out = locate(args.out)
    import pyarrow.fs as pafs

    if in_fs.get_file_info(archive).type != pafs.FileType.Directory:
        ap.error("%s is not a folder" % args.archive)
    jobs, failed = plan(in_fs, archive, out_fs, out)
    total = len(jobs) + len(failed)
    todo, removed = sweep(out_fs, out, jobs)
    print("%d files, %d done already, %d to convert%s" % (
        total, len(jobs) - len(todo), len(todo) + len(failed),
        "; removed %d left by stopped runs" % removed if removed else ""), flush=True)
    for outcome in failed:
        print("failed: %s: %s" % (outcome.name, outcome.error), flush=True)

    if args.workers is not None and args.workers < 1:
        ap.error("--workers must be at least 1")
    progress = Progress(len(todo), sum(job.size for job in todo), sys.stdout.isatty())
    client = cluster = None
    interrupted = False
    try:
        interrupt.check()
        if todo:
            from dask.distributed import Client

            if args.scheduler:
                client = Client(args.scheduler)
                reachable(client, in_fs, archive)
            else:
                cluster = local_cluster(args.workers)
                client = Client(cluster)
            run_jobs(client, todo, in_fs, out_fs, args.allow_empty, progress, failed, interrupt)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        progress.close()
        for closing in (client, cluster):
            if closing is not None:
                closing.close()
        interrupt.restore()
    done = len(jobs) - len(todo) + progress.converted
    if interrupted:
        if cluster is not None:
            sweep(out_fs, out, [])  # its workers are gone: nothing is being written
        print("interrupted: %d of %d files done; run again to resume" % (done, total),
              flush=True)
        return 130
    if todo:
        sweep(out_fs, out, [])  # what workers that died meanwhile left
    print("%s ticks written from %d files in %s; %d of %d files done, %d failed" % (
        format(progress.ticks, ","), progress.converted, clock(time.monotonic() - started),
        done, total, len(failed)), flush=True)
    for outcome in failed:
        print("  %s: %s" % (outcome.name, outcome.error), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
