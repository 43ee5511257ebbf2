"""Turn an archive of serialized tick lists into a Parquet dataset, in parallel on Dask.

The archive is a folder of files named SYMBOL_YYYY-MM-DD.ticks, each a serialized tick list
(a history reply as the engine returns it). The dataset is partitioned by symbol and date
(OUT/symbol=SHSE.600000/date=2025-12-11/ticks.parquet); pyarrow and polars read it back with
hive partitioning. Each file becomes an Arrow batch through tickcodec.ticks_to_arrow and is
written with pyarrow, on a worker of Dask's distributed scheduler: a local cluster by
default, or an existing one with --scheduler ADDRESS. A file whose partition exists already
is skipped, so an interrupted run resumes where it stopped.

    python examples/archive_to_parquet.py ARCHIVE OUT [--workers N] [--scheduler ADDRESS]
"""
import argparse
import os
import pathlib
import sys

SUFFIX = ".ticks"


def partition(out: pathlib.Path, source: pathlib.Path) -> pathlib.Path:
    """The Parquet file of one archive file: symbol and date come from its name."""
    symbol, _, date = source.name[:-len(SUFFIX)].rpartition("_")
    return out / ("symbol=" + symbol) / ("date=" + date) / "ticks.parquet"


def convert(source: str, target: str) -> int:
    """One archive file into its partition (written under a temporary name, then renamed,
    so a partition that exists is whole). Runs on a worker; returns the row count."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    import tickcodec

    payload = pathlib.Path(source).read_bytes()
    table = pa.table(tickcodec.ticks_to_arrow(payload, len(payload)))
    table = table.drop(["symbol"])  # the partition holds it
    target_path = pathlib.Path(target)
    target_path.parent.mkdir(parents=True, exist_ok=True)
    partial = target_path.with_name(target_path.name + ".partial-%d" % os.getpid())
    pq.write_table(table, partial)
    os.replace(partial, target_path)
    return table.num_rows


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("archive", type=pathlib.Path)
    ap.add_argument("out", type=pathlib.Path)
    ap.add_argument("--scheduler", help="address of a running Dask scheduler")
    ap.add_argument("--workers", type=int, default=None,
                    help="workers of the local cluster (default: one per core)")
    args = ap.parse_args(argv)

    from dask.distributed import Client, LocalCluster, as_completed

    sources = sorted(args.archive.glob("*_*" + SUFFIX))
    todo = [(s, partition(args.out, s)) for s in sources]
    todo = [(s, t) for s, t in todo if not t.exists()]
    print("%d files, %d done already, %d to convert" % (len(sources), len(sources) - len(todo),
                                                        len(todo)), flush=True)
    if not todo:
        return 0
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                     processes=True, dashboard_address=None))
    with client:
        futures = {client.submit(convert, str(s), str(t), pure=False): s for s, t in todo}
        done = rows = 0
        failed = []
        for future in as_completed(futures):
            source = futures[future]
            done += 1
            try:
                n = future.result()
            except Exception as e:  # one bad file does not stop the others
                failed.append(source.name)
                print("[%d/%d] %s: failed: %s" % (done, len(todo), source.name, e), flush=True)
                continue
            rows += n
            print("[%d/%d] %s: %d ticks" % (done, len(todo), source.name, n), flush=True)
    print("%d ticks written; %d failed" % (rows, len(failed)), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
