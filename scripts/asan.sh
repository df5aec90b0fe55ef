#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UBSan into its own virtual
# environment (.venv-asan, on the interpreter that scripts/dev.sh chooses)
# and runs the whole test suite with the sanitizer runtimes preloaded. Fails when pytest fails or when any sanitizer
# report was written, by the test process or by any interpreter it started.
#   scripts/asan.sh [pytest args]
# Environment: PM_ASAN_VENV (default .venv-asan), PM_SANITIZE (default
# address,undefined).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh

VENV="${PM_ASAN_VENV:-.venv-asan}"
export PM_SANITIZE="${PM_SANITIZE:-address,undefined}"

libasan="$(gcc -print-file-name=libasan.so)"
libubsan="$(gcc -print-file-name=libubsan.so)"
for lib in "$libasan" "$libubsan"; do
    if [ ! -e "$lib" ]; then
        echo "sanitizer runtime not found: $lib (install gcc's libasan/libubsan)" >&2
        exit 1
    fi
done

start=$(date +%s)

ensure_venv "$VENV"
# A build directory of its own, so the instrumented build never mixes with
# the regular one; unstripped, so that reports name the functions.
install_into "$VENV" -C build-dir=build/asan-{wheel_tag} \
    -C install.strip=false . --group test

so="$("$VENV/bin/python" - <<'EOF'
import importlib.util
print(importlib.util.find_spec("zelmic.core.pluginmanager").origin)
EOF
)"
if ! nm -D "$so" 2>/dev/null | grep '__asan_' >/dev/null; then
    echo "the installed extension is not instrumented: $so" >&2
    exit 1
fi

logdir="$(mktemp -d "${TMPDIR:-/tmp}/pm-asan.XXXXXX")"
rc=0
(
    export LD_PRELOAD="$libasan $libubsan${LD_PRELOAD:+ $LD_PRELOAD}"
    # The interpreter itself keeps memory until exit on purpose: no leak report.
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$logdir/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logdir/ubsan"
    # Every object allocation through malloc, where ASan can see it.
    export PYTHONMALLOC=malloc
    exec "$VENV/bin/python" -m pytest -p no:cacheprovider "$@"
) || rc=$?

reports=("$logdir"/*)
if [ -e "${reports[0]}" ]; then
    echo "sanitizer reports:" >&2
    for report in "${reports[@]}"; do
        echo "==== $report" >&2
        cat "$report" >&2
    done
    [ "$rc" -ne 0 ] || rc=1
fi
rm -rf "$logdir"

echo "asan run: exit $rc, $(( $(date +%s) - start )) s wall clock" >&2
exit "$rc"
