"""What the sanitizer run found, kept as tests.

The leak checks only mean something in an interpreter with the sanitizer
runtime loaded (make test-asan); elsewhere they are skipped.
"""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

SANITIZED = "libasan" in pathlib.Path("/proc/self/maps").read_text()
needs_asan = pytest.mark.skipif(not SANITIZED, reason="needs the sanitizer run (make test-asan)")


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


@needs_asan
def test_import_and_exit_leave_no_leak():
    # corebind lost its method definitions at exit, one per function (found by LeakSanitizer).
    r = run_python("""
        import corebind, tickcodec
        corebind.py_qxi_set_data_callback(lambda t, d: None)
        corebind.qxi_poll()
        print("ok")
    """)
    assert r.returncode == 0 and "LeakSanitizer" not in r.stderr, r.stderr[-3000:]
    assert r.stdout.strip() == "ok"


# A library with a thread-local block that glibc allocates with malloc on first use (general
# dynamic TLS, as in tickcodec and libprotobuf), and a program that first takes `pad` blocks of
# the same size class, so that the TLS block lands where the test wants it in the heap.
TLS_LIBRARY = """
__thread void *block[3];
void **slot(void) { return block; }
"""
TLS_PROGRAM = r"""
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
static void *keep[4096], *lost;
__attribute__((noinline)) static void leak(void) { lost = malloc(7); lost = NULL; }
int main(int argc, char **argv) {
    int pad = atoi(argv[2]);
    for (int i = 0; i < pad; i++) keep[i] = malloc(24);
    void *lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) return 2;
    void **slot = ((void **(*)(void))dlsym(lib, "slot"))();
    *slot = malloc(100);  /* reachable through the thread's dynamic TLS only */
    if (argc > 3) leak();
    printf("%lu\n", (unsigned long)slot % 4096);
    fflush(stdout);
    return 0;
}
"""


@needs_asan
@pytest.mark.parametrize("leaks", [False, True], ids=["reachable-from-tls", "real-leak"])
def test_leak_check_of_a_dynamic_tls_block_16_bytes_into_a_page(tmp_path, leaks):
    # The runtime guesses a dynamic TLS block's extent from an old glibc's header when the block
    # starts 16 bytes into a page; with this glibc it reads the allocator's chunk header there,
    # and the leak checker's tracer scanned a garbage range and died ("Tracer caught signal 11")
    # whenever the heap put tickcodec's block there. The run's options must keep the leak
    # check whole for such a block: what it holds reachable, a real leak still reported.
    (tmp_path / "tls.c").write_text(TLS_LIBRARY)
    (tmp_path / "main.c").write_text(TLS_PROGRAM)
    lib = tmp_path / "libtls.so"
    subprocess.run(["gcc", "-O1", "-fPIC", "-shared", "-ftls-model=global-dynamic", "-o", str(lib),
                    str(tmp_path / "tls.c")], check=True)
    subprocess.run(["gcc", "-O0", "-o", str(tmp_path / "main"), str(tmp_path / "main.c"), "-ldl"],
                   check=True)
    # The program is not instrumented: the runtime is preloaded, as into the interpreters.
    env = dict(os.environ, ASAN_OPTIONS=os.environ["ASAN_PYTHON_OPTIONS"])

    def run(pad, *extra):
        return subprocess.run([str(tmp_path / "main"), str(lib), str(pad), *extra], env=env,
                              capture_output=True, text=True, timeout=60)

    first, second = (int(run(pad).stdout) for pad in (0, 1))
    stride = (second - first) % 4096
    pad = next(k for k in range(4096) if (first + stride * k) % 4096 == 16)
    r = run(pad, *(["leak"] if leaks else []))
    assert r.stdout.strip() == "16", "the block did not land 16 bytes into a page: %r" % r.stdout
    assert "Tracer caught" not in r.stderr and "fatal error" not in r.stderr, r.stderr
    assert ("detected memory leaks" in r.stderr) == leaks, r.stderr
    assert r.returncode == (1 if leaks else 0), r.stderr
