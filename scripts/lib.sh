# Shared by the scripts in this folder (sourced, not run).

# Prints the path of a working Python of the given version (default 3.10):
# pythonX.Y from the PATH if it runs (a pyenv shim may exist without
# working), else the one pyenv has installed.
find_python() {
    local version="${1:-3.10}"
    if command -v "python$version" >/dev/null 2>&1 && "python$version" -c "" >/dev/null 2>&1; then
        command -v "python$version"
        return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local prefix
        prefix="$(pyenv prefix "$version" 2>/dev/null || true)"
        if [ -n "$prefix" ] && [ -x "$prefix/bin/python$version" ]; then
            echo "$prefix/bin/python$version"
            return
        fi
    fi
    echo "python$version not found (install it, or pyenv install $version)" >&2
    return 1
}

# Installs the extension (a requirement such as ".[test]", or a wheel) into the
# venv $1, then the stand-ins of the sibling zelmic modules that it imports.
# The stand-ins come second and are always reinstalled: an older build of the
# extension shipped the same files, and upgrading it removes them.
# Creates the virtual environment $1 with Python $2 (default 3.10) unless it
# exists, with an up-to-date pip.
ensure_venv() {
    local venv="$1" version="${2:-3.10}"
    if [ ! -x "$venv/bin/python" ]; then
        "$(find_python "$version")" -m venv "$venv"
        "$venv/bin/python" -m pip install -q --upgrade pip
    fi
}

install_into() {
    local venv="$1"
    shift
    "$venv/bin/python" -m pip install -q "$@"
    "$venv/bin/python" -m pip install -q --force-reinstall --no-deps ./standins
}
