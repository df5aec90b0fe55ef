"""Checks the stub of zelmic.core.pluginmanager against the installed module
and against two type checkers.

- stubtest: the stub matches the built module (names, parameter kinds and
  defaults, static methods, the property).
- mypy --strict and pyright accept usage.py without a diagnostic.
- mypy and pyright each report an error on exactly the lines of wrong_calls.py
  marked "# expect-error", and on no other line.

Run with the interpreter of the venv that has the extension, the stand-ins and
the typing group installed: python tests/typing/check.py
"""
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
USAGE = HERE / "usage.py"
WRONG = HERE / "wrong_calls.py"
MODULE = "zelmic.core.pluginmanager"
BIN = Path(sys.executable).parent
# Outside the source tree, so that only installed files are found.
WORKDIR = tempfile.mkdtemp(prefix="pm-typing-")


def run(*args):
    proc = subprocess.run(args, cwd=WORKDIR, capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def expected_lines():
    lines = WRONG.read_text().splitlines()
    return {n for n, line in enumerate(lines, 1) if "# expect-error" in line}


def mypy_error_lines(path):
    code, out = run(sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(path))
    pattern = re.compile(re.escape(str(path)) + r":(\d+): error:")
    return code, out, {int(m.group(1)) for m in pattern.finditer(out)}


def pyright_error_lines(path):
    code, out = run(str(BIN / "basedpyright"), "--outputjson", "--pythonpath", sys.executable,
                    "--project", str(HERE / "pyrightconfig.json"), str(path))
    try:
        report = json.loads(out[out.index("{"):])
    except ValueError:
        return code, out, None
    lines = {d["range"]["start"]["line"] + 1
             for d in report["generalDiagnostics"] if d["severity"] == "error"}
    return code, out, lines


def main():
    failures = []

    code, out = run(sys.executable, "-m", "mypy.stubtest", MODULE)
    print("stubtest:", "ok" if code == 0 else "FAILED")
    if code:
        failures.append("stubtest\n" + out)

    want = expected_lines()
    for checker, collect in (("mypy", mypy_error_lines), ("pyright", pyright_error_lines)):
        code, out, lines = collect(USAGE)
        ok = code == 0 and lines == set()
        print(f"{checker} usage.py:", "ok" if ok else "FAILED")
        if not ok:
            failures.append(f"{checker} on usage.py\n{out}")
        code, out, lines = collect(WRONG)
        ok = lines == want
        print(f"{checker} wrong_calls.py: {len(lines or ())} of {len(want)} lines rejected",
              "ok" if ok else "FAILED")
        if not ok:
            missed = sorted(want - (lines or set()))
            extra = sorted((lines or set()) - want)
            failures.append(f"{checker} on wrong_calls.py: not rejected {missed}, "
                            f"unexpected errors {extra}\n{out}")

    shutil.rmtree(WORKDIR, ignore_errors=True)
    for failure in failures:
        print("\n==== " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
