#!/usr/bin/env bash
# Static checks: of the C++ sources, clang-format (no change may be needed)
# and clang-tidy (.clang-tidy: bug-prone and performance checks), with the
# compile flags of the real build from CMake's compile_commands.json; of the
# Python files (tests, scripts, benchmark, examples, stand-ins, stub), ruff
# as [tool.ruff] in pyproject.toml sets it up (it checks, it does not
# reformat); or clang-format fixing the C++ sources in place. The tools come
# at pinned versions from the package index, into a venv of their own
# (.venv-lint, or $PM_LINT_VENV), so any user can run this and every run
# checks alike.
#   scripts/lint.sh            all three checks
#   scripts/lint.sh format     clang-format check only
#   scripts/lint.sh tidy       clang-tidy only
#   scripts/lint.sh ruff       ruff only
#   scripts/lint.sh fix        clang-format rewrites the C++ sources in place
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh

# One LLVM release for both C++ tools. This list holds the pins:
# .pre-commit-config.yaml installs the same clang-format and ruff, and
# tests/test_house_rules.py checks that it does.
LINT_REQUIREMENTS="clang-format==18.1.8 clang-tidy==18.1.8 ruff==0.17.7 cmake>=3.18"
VENV="${PM_LINT_VENV:-.venv-lint}"
what="${1:-all}"
case "$what" in
    all | format | tidy | ruff | fix) ;;
    *) echo "usage: $0 [all|format|tidy|ruff|fix]" >&2; exit 2 ;;
esac

ensure_venv "$VENV"
ensure_requirements "$VENV" "$LINT_REQUIREMENTS"
bin="$VENV/bin"

mapfile -t sources < <(git ls-files 'src/pluginmanager/*.cpp' 'src/pluginmanager/*.h')
rc=0

if [ "$what" = fix ]; then
    echo "== clang-format $("$bin/clang-format" --version | grep -o '[0-9][0-9.]*' | head -1), in place"
    "$bin/clang-format" -i "${sources[@]}"
    git status --short -- "${sources[@]}"
    exit 0
fi

if [ "$what" = all ] || [ "$what" = format ]; then
    echo "== clang-format $("$bin/clang-format" --version | grep -o '[0-9][0-9.]*' | head -1)"
    "$bin/clang-format" --dry-run -Werror "${sources[@]}" || {
        rc=1
        echo "(bash scripts/dev.sh format rewrites them)" >&2
    }
fi

if [ "$what" = all ] || [ "$what" = ruff ]; then
    echo "== $("$bin/ruff" --version)"
    "$bin/ruff" check --quiet . || rc=1
fi

if [ "$what" = all ] || [ "$what" = tidy ]; then
    "$bin/cmake" -S . -B build/lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DPython_EXECUTABLE="$bin/python" >/dev/null
    echo "== clang-tidy $("$bin/clang-tidy" --version | grep -o '[0-9][0-9.]*' | head -1)"
    mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$')
    # stderr only counts the diagnostics it suppressed in system headers.
    "$bin/clang-tidy" -p build/lint --quiet "${units[@]}" 2> >(grep -v 'warnings generated' >&2) || rc=1
fi
exit "$rc"
