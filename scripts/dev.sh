#!/usr/bin/env bash
# Sets up the virtual environment (Python 3.10) and builds the extension,
# then runs the demo or the test suite.
#   scripts/dev.sh demo     build, then run examples/demo.py
#   scripts/dev.sh test     build, then run the whole test suite
#   scripts/dev.sh asan     build with AddressSanitizer and UBSan, run the suite
set -euo pipefail
cd "$(dirname "$0")/.."

find_python310() {
    if command -v python3.10 >/dev/null 2>&1 && python3.10 -c "" >/dev/null 2>&1; then
        command -v python3.10
        return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local prefix
        prefix="$(pyenv prefix 3.10 2>/dev/null || true)"
        if [ -n "$prefix" ] && [ -x "$prefix/bin/python3.10" ]; then
            echo "$prefix/bin/python3.10"
            return
        fi
    fi
    echo "python3.10 not found (install it, or pyenv install 3.10)" >&2
    exit 1
}

VENV="${PM_VENV:-.venv}"
setup() {
    if [ ! -x "$VENV/bin/python" ]; then
        "$(find_python310)" -m venv "$VENV"
        "$VENV/bin/python" -m pip install -q --upgrade pip
    fi
    "$VENV/bin/python" -m pip install -q ".[test]"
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
    asan)
        shift
        exec bash scripts/asan.sh "$@"
        ;;
    *)
        echo "usage: $0 demo|test|asan [pytest args]" >&2
        exit 2
        ;;
esac
