# Shared by the scripts in this folder (sourced, not run).

# The interpreters the module supports, oldest first: X.Y is the newest
# release of X.Y that is to be had (pyenv's, or one scripts/provision.sh
# unpacks), 3.13.0 the first release of 3.13 (whose dict watchers miss
# stores), 3.13t the free-threaded build.
SUPPORTED_PYTHONS="3.10 3.11 3.12 3.13.0 3.13 3.14 3.15 3.13t"
# Those that scripts/provision.sh provisions into the cache folder.
PROVISIONED_PYTHONS="3.13 3.14 3.15 3.13t"

# The cache folder of the provisioned interpreters.
pythons_cache() {
    echo "${PM_PYTHONS:-${XDG_CACHE_HOME:-$HOME/.cache}/zelmic-pythons}"
}

# Prints the launcher of the provisioned interpreter $1 if it is complete.
provisioned_python() {
    local root
    root="$(pythons_cache)/$1"
    [ -f "$root/.complete" ] || return 0
    echo "$root/usr/bin/python$1-run"
}

# The newest hypothesis has no wheel for every interpreter (none for the
# free-threaded 3.13) and its sdist needs a Rust toolchain and crates.io:
# pip takes the newest release that has a wheel.
export PIP_ONLY_BINARY="${PIP_ONLY_BINARY:-hypothesis}"

# What the scripts do, on stderr: the demo's output stays its own.
say() {
    echo "dev: $*" >&2
}

# Prints X.Y of the interpreter $1 if it runs, else fails.
python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# Prints the name of the interpreter $1 as SUPPORTED_PYTHONS writes it
# (X.Y, 3.13.0 or X.Yt) if it runs, else fails.
python_name() {
    "$1" -c 'import sys, sysconfig
v = sys.version_info
ft = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
print("3.13.0" if v[:3] == (3, 13, 0) and not ft else "%d.%d%s" % (v[0], v[1], ft))' 2>/dev/null
}

# Prints the ABI tag of the interpreter $1 (cp313, or cp313t where it runs
# without the interpreter lock), as its wheels are tagged.
abi_tag() {
    "$1" -c 'import sys, sysconfig
print("cp%d%d%s" % (sys.version_info[0], sys.version_info[1],
                    "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'
}

# Prints the path of a working interpreter of the name $1 (as
# SUPPORTED_PYTHONS writes it): a provisioned one when there is one, else
# python3 or pythonX.Y from the PATH if it is the right one, else the one
# pyenv has installed. A pyenv shim may exist without working, so each
# candidate must run.
find_python_version() {
    local name="$1" candidate prefix
    candidate="$(provisioned_python "$name")"
    if [ -n "$candidate" ] && [ "$(python_name "$candidate")" = "$name" ]; then
        echo "$candidate"
        return
    fi
    for candidate in python3 "python${name%.0}"; do
        candidate="$(command -v "$candidate" 2>/dev/null)" || continue
        if [ "$(python_name "$candidate")" = "$name" ]; then
            echo "$candidate"
            return
        fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        prefix="$(pyenv prefix "$name" 2>/dev/null)" || prefix=""
        candidate="$prefix/bin/python${name%.0}"
        if [ -n "$prefix" ] && [ "$(python_name "$candidate")" = "$name" ]; then
            echo "$candidate"
            return
        fi
    fi
    return 1
}

# Prints the path of the Python to use. With a version: that one. Without:
# $PM_PYTHON when set (a command or a path), else 3.10 when there is one,
# else the newest supported one.
find_python() {
    local version
    if [ -n "${1:-}" ]; then
        find_python_version "$1" && return
        case " $PROVISIONED_PYTHONS " in
            *" $1 "*)
                say "Python $1 is missing: provisioning it"
                bash "$(dirname "${BASH_SOURCE[0]}")/provision.sh" "$1" >&2 &&
                    find_python_version "$1" && return
                ;;
            *) echo "Python $1 not found (install it, or pyenv install $1)" >&2 ;;
        esac
        return 1
    fi
    if [ -n "${PM_PYTHON:-}" ]; then
        pm_python_checked
        return
    fi
    for version in 3.10 $(echo "$SUPPORTED_PYTHONS" | tr ' ' '\n' | grep -vx 3.10 | sort -rV); do
        find_python_version "$version" && return
    done
    echo "no supported Python found: install one of $SUPPORTED_PYTHONS" \
        "(or pyenv install 3.10), or name one in PM_PYTHON" >&2
    return 1
}

# Prints the path of the Python that $PM_PYTHON names (a command or a path;
# a version such as 3.12 or python3.12 is also looked for as find_python_version
# does) if it runs a version the module can be built for; warns for one newer
# than those tested.
pm_python_checked() {
    local path version
    path="$(command -v "$PM_PYTHON" 2>/dev/null)" && version="$(python_name "$path")" || version=""
    if [ -z "$version" ]; then
        path="$(find_python "${PM_PYTHON#python}")" || {
            echo "PM_PYTHON=$PM_PYTHON: no such Python runs here" >&2
            return 1
        }
        version="$(python_name "$path")"
    fi
    case " $SUPPORTED_PYTHONS " in
        *" $version "*) ;;
        *)
            if [ "$(printf '%s\n' "$version" 3.10 | sort -V | head -1)" != 3.10 ]; then
                echo "PM_PYTHON=$PM_PYTHON is Python $version; the module needs 3.10 or later" >&2
                return 1
            fi
            say "PM_PYTHON=$PM_PYTHON is Python $version, newer than those tested ($SUPPORTED_PYTHONS)"
            ;;
    esac
    echo "$path"
}

# Creates the virtual environment $1 with an up-to-date pip, with Python $2
# (a name of SUPPORTED_PYTHONS) when given, else with find_python's choice.
# An existing venv is kept unless it no longer runs, or Python $2 or
# $PM_PYTHON asks for another interpreter.
ensure_venv() {
    local venv="$1" version="${2:-}" python have
    have="$(python_name "$venv/bin/python")" || have=""
    if [ -n "$have" ]; then
        if [ -n "$version" ]; then
            [ "$have" = "$version" ] && return 0
        elif [ -n "${PM_PYTHON:-}" ]; then
            python="$(pm_python_checked)"
            [ "$have" = "$(python_name "$python")" ] && return 0
        else
            return 0
        fi
    fi
    [ -n "${python:-}" ] || python="$(find_python "$version")"
    say "creating $venv with $python (Python $(python_name "$python"))"
    rm -rf "$venv"
    if "$python" -c 'import ensurepip' 2>/dev/null; then
        "$python" -m venv "$venv"
    else
        # Debian's interpreters leave out ensurepip: pip from its wheel.
        "$python" -m venv --without-pip "$venv"
        local wheel
        wheel="$(pip_wheel)"
        "$venv/bin/python" "$wheel/pip" install -q --no-index "$wheel"
    fi
    "$venv/bin/python" -m pip install -q --upgrade pip
}

# Prints the path of a wheel of pip in the cache folder, fetched from the
# package index by whichever interpreter here has pip.
pip_wheel() {
    local dir wheel python
    dir="$(pythons_cache)/wheels"
    wheel="$(ls "$dir"/pip-*.whl 2>/dev/null | tail -1)"
    if [ -z "$wheel" ]; then
        for python in python3 python3.11 python3.12 python3.10; do
            command -v "$python" >/dev/null 2>&1 && "$python" -m pip --version >/dev/null 2>&1 && break
        done
        "$python" -m pip download -q --only-binary=:all: --no-deps -d "$dir" pip >&2
        wheel="$(ls "$dir"/pip-*.whl | tail -1)"
    fi
    echo "$wheel"
}

# Installs the requirements $2 (one a word) into the venv $1, unless this
# same list was installed there before.
ensure_requirements() {
    local venv="$1" requirements="$2" stamp
    stamp="$venv/.pm-requirements-$(echo "$requirements" | cksum | cut -d' ' -f1)"
    [ -f "$stamp" ] && return 0
    say "installing $requirements into $venv"
    # shellcheck disable=SC2086  # one requirement a word
    "$venv/bin/python" -m pip install -q $requirements
    touch "$stamp"
}

# What a build of the extension needs in the venv, so that it builds there
# without an isolated environment of its own and reuses its build directory:
# the build backend of pyproject.toml, and the CMake and Ninja that it would
# otherwise fetch itself.
# (Keep the versions in step with pyproject.toml: [build-system] and
# tool.scikit-build cmake.version.)
BUILD_REQUIREMENTS="scikit-build-core>=0.11 cmake>=3.18 ninja"

# Builds the extension from this tree and installs it into the venv $1 (pip
# arguments follow: the project "." with --group test, -C settings), then the
# stand-ins. The build reuses its build directory (build/<wheel tag> unless
# -C build-dir= says otherwise), so only what changed is compiled again.
install_into() {
    local venv="$1"
    shift
    ensure_requirements "$venv" "$BUILD_REQUIREMENTS"
    say "building the extension and installing it into $venv" \
        "(a first build takes a minute or two; later ones compile only what changed)"
    "$venv/bin/python" -m pip install -q --no-build-isolation "$@"
    install_standins "$venv"
}

# The stand-ins of the sibling zelmic modules that the extension imports,
# from the folder $2 (default ./standins) into the venv $1, built with their
# backend from the venv. They come after the extension and are always
# reinstalled: an older build of the extension shipped the same files, and
# upgrading it removes them.
install_standins() {
    local venv="$1" standins="${2:-./standins}"
    "$venv/bin/python" -c 'import flit_core' 2>/dev/null ||
        "$venv/bin/python" -m pip install -q "flit_core>=3.4,<5"
    "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps "$standins"
}
