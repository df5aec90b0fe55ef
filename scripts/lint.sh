#!/usr/bin/env bash
# Static checks of the C++ sources: clang-format (no change may be needed) and
# clang-tidy (.clang-tidy: bug-prone and performance checks), with the compile
# flags of the real build from CMake's compile_commands.json. Installs
# clang-format and clang-tidy from Debian's packages when missing, and CMake
# from the package index into the venv.
#   scripts/lint.sh            both checks
#   scripts/lint.sh format     clang-format only
#   scripts/lint.sh tidy       clang-tidy only
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh

VENV="${PM_VENV:-.venv}"
what="${1:-all}"

if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format clang-tidy >/dev/null
fi

mapfile -t sources < <(git ls-files 'src/pluginmanager/*.cpp' 'src/pluginmanager/*.h')
rc=0

if [ "$what" = all ] || [ "$what" = format ]; then
    echo "== clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -1)"
    clang-format --dry-run -Werror "${sources[@]}" || rc=1
fi

if [ "$what" = all ] || [ "$what" = tidy ]; then
    ensure_venv "$VENV"
    "$VENV/bin/python" -m pip install -q "cmake>=3.18"
    "$VENV/bin/cmake" -S . -B build/lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
    echo "== clang-tidy $(clang-tidy --version | grep -o '[0-9][0-9.]*' | head -1)"
    mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep '\.cpp$')
    # stderr only counts the diagnostics it suppressed in system headers.
    clang-tidy -p build/lint --quiet "${units[@]}" 2> >(grep -v 'warnings generated' >&2) || rc=1
fi
exit "$rc"
