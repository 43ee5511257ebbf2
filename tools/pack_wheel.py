"""Packs an installed tree (the modules and stubs `cmake --install --component python` put
there) into a wheel for one interpreter, with the metadata the build backend gives the
project, so it matches `pip install .`.

    pack_wheel.py STAGE TAG OUTDIR      e.g. TAG cp313-cp313-linux_x86_64
"""
import base64
import hashlib
import pathlib
import sys
import zipfile

from scikit_build_core.build import prepare_metadata_for_build_wheel


def record_row(path: pathlib.Path, name: str) -> str:
    data = path.read_bytes()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def main(stage: pathlib.Path, tag: str, outdir: pathlib.Path) -> None:
    info = stage / prepare_metadata_for_build_wheel(str(stage))
    wheel = (info / "WHEEL").read_text().splitlines()
    (info / "WHEEL").write_text("".join(
        ("Tag: %s" % tag if line.startswith("Tag: ") else line) + "\n" for line in wheel))
    name, version = info.name[: -len(".dist-info")].rsplit("-", 1)
    files = sorted(p for p in stage.rglob("*") if p.is_file() and p.name != "RECORD")
    # The metadata goes last, as installers expect.
    files.sort(key=lambda p: p.is_relative_to(info))
    rows = [record_row(p, p.relative_to(stage).as_posix()) for p in files]
    record = "%s/RECORD" % info.name
    outdir.mkdir(parents=True, exist_ok=True)
    out = outdir / ("%s-%s-%s.whl" % (name, version, tag))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for p in files:
            z.write(p, p.relative_to(stage).as_posix())
        z.writestr(record, "\n".join(rows + [record + ",,"]) + "\n")
    print(out)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3]))
