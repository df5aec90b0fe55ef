#!/usr/bin/env bash
# Sets up the virtual environment and builds the extension, then runs the
# demo or the test suite. The venv (.venv, or $PM_VENV) gets Python 3.10 when
# there is one, else the newest supported python3 from the PATH or pyenv;
# PM_PYTHON=python3.12 (a command or a path, or a name of SUPPORTED_PYTHONS in
# scripts/lib.sh: 3.13.0, 3.14, 3.13t, ...) chooses; an interpreter that
# scripts/provision.sh provisions is provisioned first when it is missing.
# The build directory (build/<wheel tag>) is kept: a later run compiles only
# what changed.
#   scripts/dev.sh demo     build, then run examples/demo.py
#   scripts/dev.sh test     build, then run the whole test suite
#   scripts/dev.sh versions build and run the suite on each other supported
#                           interpreter, each in a venv .venv-py<name>
#   scripts/dev.sh public   build on public API alone, as for a CPython newer
#                           than those verified, into .venv-public-py<name>
#                           (the newest supported interpreter, or
#                           PM_PUBLIC_PYTHON=<name>), run the suite
#   scripts/dev.sh provision [NAME]...
#                           provision the interpreters pyenv lacks (3.13 as
#                           released, 3.14, 3.15, 3.13t) into a cache folder
#   scripts/dev.sh asan     build with AddressSanitizer and UBSan, run the suite
#   scripts/dev.sh bench [--python NAME]... [--all] [--quick] [--only GROUP]...
#                           build into .venv-bench-py<name> with Cython 3, run
#                           the benchmark (bench/bench_pluginmanager.py) on
#                           the interpreter NAME (default $PM_BENCH_PYTHON, one
#                           or more names, else 3.10); --python again or --all
#                           (every supported one) runs each interpreter in
#                           turn; --quick for a short run, --only
#                           calls|register|repr|scale|threads for some rows
#   scripts/dev.sh typing   build, then check the stub (stubtest, mypy, pyright)
#   scripts/dev.sh package  build the sdist and a manylinux wheel for each
#                           supported interpreter, check them, run the suite
#                           against each wheel in a fresh venv
#   scripts/dev.sh lint [format|tidy|ruff]
#                           clang-format and clang-tidy over the C++ sources,
#                           ruff over the Python files (pinned versions, in
#                           .venv-lint); one of them when named
#   scripts/dev.sh format   clang-format rewrites the C++ sources in place
#   scripts/dev.sh coverage build with coverage counters, run the suite, print
#                           line and branch figures per file and write
#                           build/coverage/index.html
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh

VENV="${PM_VENV:-.venv}"
setup() {
    ensure_venv "$VENV"
    install_into "$VENV" . --group test
}

case "${1:-}" in
    demo)
        setup
        "$VENV/bin/python" examples/demo.py
        ;;
    test)
        setup
        shift
        "$VENV/bin/python" -m pytest "$@"
        ;;
    versions)
        # The suite on the other supported interpreters, each in its own venv.
        shift
        for version in ${SUPPORTED_PYTHONS#3.10 }; do
            VENV=".venv-py$version"
            ensure_venv "$VENV" "$version"
            install_into "$VENV" . --group test
            echo "== Python $version"
            "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"
        done
        ;;
    public)
        # The build that stands in for an unknown CPython: the suite knows it
        # from the module's debug line at import, and expects that line. On
        # the newest supported version, or on PM_PUBLIC_PYTHON (3.13t stands
        # in for the free-threaded versions not yet verified).
        shift
        newest="$(printf '%s\n' $SUPPORTED_PYTHONS | grep -v 't$' | tail -1)"
        version="${PM_PUBLIC_PYTHON:-$newest}"
        VENV="${PM_PUBLIC_VENV:-.venv-public}-py$version"
        ensure_venv "$VENV" "$version"
        install_into "$VENV" -C build-dir="build/public-{wheel_tag}" \
            -C cmake.define.PM_PUBLIC_API_ONLY=ON . --group test
        PM_EXPECT_PUBLIC_API_ONLY=1 "$VENV/bin/python" -m pytest -p no:cacheprovider "$@"
        ;;
    provision)
        shift
        exec bash scripts/provision.sh "$@"
        ;;
    asan)
        shift
        exec bash scripts/asan.sh "$@"
        ;;
    bench)
        # A venv of its own per interpreter: the extension from this tree, and
        # Cython 3 to compile the plain-Python model as a baseline (the
        # benchmark builds that for its interpreter into build/bench-cython/).
        shift
        versions=()
        args=()
        while [ $# -gt 0 ]; do
            case "$1" in
                --python) [ $# -ge 2 ] || { echo "--python needs a version" >&2; exit 2; }
                          versions+=("$2"); shift 2 ;;
                --python=*) versions+=("${1#--python=}"); shift ;;
                --all) read -ra all <<<"$SUPPORTED_PYTHONS"; versions+=("${all[@]}"); shift ;;
                *) args+=("$1"); shift ;;
            esac
        done
        [ ${#versions[@]} -gt 0 ] || read -ra versions <<<"${PM_BENCH_PYTHON:-3.10}"
        for version in "${versions[@]}"; do
            case " $SUPPORTED_PYTHONS " in
                *" $version "*) ;;
                *) echo "bench: Python $version is not supported ($SUPPORTED_PYTHONS)" >&2; exit 2 ;;
            esac
        done
        for version in "${versions[@]}"; do
            VENV="${PM_BENCH_VENV:-.venv-bench}-py$version"
            ensure_venv "$VENV" "$version"
            ensure_requirements "$VENV" "cython>=3,<4 setuptools"
            # A build directory apart from build/<wheel tag>, which .venv of
            # the same interpreter keeps: alternating the two rebuilds nothing.
            install_into "$VENV" -C build-dir="build/bench-{wheel_tag}" .
            [ ${#versions[@]} -eq 1 ] || echo "== Python $version"
            "$VENV/bin/python" bench/bench_pluginmanager.py ${args[@]+"${args[@]}"}
        done
        ;;
    typing)
        ensure_venv "$VENV"
        install_into "$VENV" . --group test --group typing
        "$VENV/bin/python" tests/typing/check.py
        ;;
    package)
        shift
        exec bash scripts/package.sh "$@"
        ;;
    lint)
        shift
        exec bash scripts/lint.sh "$@"
        ;;
    format)
        exec bash scripts/lint.sh fix
        ;;
    coverage)
        # Its own venv and build directory: counters from an instrumented
        # build never mix with the regular one.
        shift
        VENV="${PM_COV_VENV:-.venv-cov}"
        ensure_venv "$VENV"
        "$VENV/bin/python" -m pip install -q gcovr
        builddir="build/cov-$("$VENV/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
        PM_COVERAGE=ON install_into "$VENV" -C build-dir="$builddir" -C install.strip=false . --group test
        # Counters from an earlier run would add up with this one.
        find "$builddir" -name '*.gcda' -delete
        rc=0
        "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@" || rc=$?
        mkdir -p build/coverage
        # Branches the compiler adds for exception unwinding, and branches it
        # can prove never taken, are not decisions of this code.
        "$VENV/bin/python" -m gcovr --root . --filter 'src/pluginmanager/' \
            --object-directory "$builddir" \
            --exclude-throw-branches --exclude-unreachable-branches \
            --txt - --txt-metric branch \
            --html-details build/coverage/index.html --print-summary
        exit "$rc"
        ;;
    *)
        usage="usage: $0 demo|test|versions|public|asan|typing|package|coverage [pytest args] | provision [NAME]... | lint [format|tidy|ruff] | format | bench [--python NAME]... [--all] [--quick] [--only GROUP]..."
        case "${1:-}" in
            -h | --help | help) echo "$usage"; exit 0 ;;
        esac
        echo "$usage" >&2
        exit 2
        ;;
esac
