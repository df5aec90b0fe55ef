#!/usr/bin/env bash
# Provisions the interpreters that pyenv does not have, into a cache folder
# ($PM_PYTHONS, default ~/.cache/zelmic-pythons), once: a later run finds them
# there and does nothing.
#   scripts/provision.sh [NAME]...    default: every name below
# Names:
#   3.13, 3.14, 3.15  CPython as released, from Debian's binary packages
#                     (suite forky), unpacked, never installed
#   3.13t             the free-threaded build of CPython 3.13, built from
#                     Debian's source package with --disable-gil (about 11
#                     minutes on two cores)
# Each one gets a launcher, <cache>/NAME/usr/bin/pythonX.Y-run (the real
# binary runs under the unpacked loader and libraries, so the system's C
# library is never touched); scripts/lib.sh finds it the way it finds pyenv's.
# apt-get runs with a private configuration: the system's sources and package
# state are neither read nor changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

CACHE="$(pythons_cache)"
SUITE=forky
ARCHIVE=http://deb.debian.org/debian
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
# The shared libraries the interpreters of the suite link against.
RUNTIME_PACKAGES="libc6 libstdc++6 libgcc-s1 libexpat1 zlib1g libffi8 libssl3t64
libbz2-1.0 liblzma5 libsqlite3-0 libmpdec4 libzstd1 libuuid1 libncursesw6
libtinfo6 libreadline8t64 libcrypt1 libatomic1"

APT_DIR="$CACHE/apt"
apt_private() {
    local tool="$1"
    shift
    "$tool" -o Dir::Etc::sourcelist="$APT_DIR/sources.list" \
        -o Dir::Etc::sourceparts=/nonexistent \
        -o Dir::State::Lists="$APT_DIR/lists" \
        -o Dir::Cache="$APT_DIR/cache" \
        -o Dir::State::status=/dev/null \
        -o Debug::NoLocking=1 -o APT::Sandbox::User=root \
        -o Acquire::Retries=3 "$@"
}

# The package lists of the suite, fetched once per run that needs them.
apt_ready=""
apt_update() {
    [ -n "$apt_ready" ] && return 0
    mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    cat >"$APT_DIR/sources.list" <<EOF
deb [signed-by=$KEYRING] $ARCHIVE $SUITE main
deb-src [signed-by=$KEYRING] $ARCHIVE $SUITE main
EOF
    say "provision: fetching the package lists of Debian $SUITE"
    apt_private apt-get -q=2 update >/dev/null
    apt_ready=1
}

# Writes the launcher of the interpreter unpacked below $1, which will run
# from $3 (default: $1).
write_launcher() {
    local where="$1" version="$2" root="${3:-$1}" loader="" libs=""
    if [ -e "$where/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" ]; then
        loader="$root/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"
        libs="$root/usr/lib/x86_64-linux-gnu:$root/lib/x86_64-linux-gnu"
    fi
    {
        echo '#!/bin/sh'
        echo "# Runs the Python $version of this folder (written by scripts/provision.sh)."
        # Debian's pyconfig.h includes a multiarch path below usr/include.
        echo "CFLAGS=\"\${CFLAGS:-} -idirafter $root/usr/include\"; export CFLAGS"
        echo "CXXFLAGS=\"\${CXXFLAGS:-} -idirafter $root/usr/include\"; export CXXFLAGS"
        if [ -n "$loader" ]; then
            # --argv0 keeps the name it was called by, so that a venv made
            # from it finds its pyvenv.cfg.
            echo "exec $loader --library-path $libs --argv0 \"\$0\" $root/usr/bin/python$version \"\$@\""
        else
            echo "exec -a \"\$0\" $root/usr/bin/python$version \"\$@\""
        fi
    } >"$where/usr/bin/python$version-run"
    chmod +x "$where/usr/bin/python$version-run"
}

# CPython X.Y as released: Debian's binary packages, unpacked.
provision_released() {
    local version="$1" root="$CACHE/$1" tmp deb
    apt_update
    say "provision: downloading CPython $version and its libraries"
    tmp="$(mktemp -d)"
    # shellcheck disable=SC2086  # one package a word
    (cd "$tmp" && apt_private apt-get -q=2 download \
        "python$version-minimal" "libpython$version-minimal" \
        "libpython$version-stdlib" "libpython$version-dev" $RUNTIME_PACKAGES)
    rm -rf "$root.part"
    mkdir -p "$root.part"
    for deb in "$tmp"/*.deb; do
        dpkg -x "$deb" "$root.part"
    done
    rm -rf "$tmp"
    # The unpacked tree is moved into place at the end: a run cut off halfway
    # leaves no folder that looks complete.
    # Debian leaves out ensurepip; the venvs install pip from its wheel.
    write_launcher "$root.part" "$version" "$root"
    touch "$root.part/.complete"
    rm -rf "$root"
    mv "$root.part" "$root"
}

# The free-threaded CPython 3.13, built from Debian's source package. Its
# prefix is fixed when it is configured, so it is built for its final place;
# the marker .complete says the install finished.
provision_free_threaded() {
    local root="$CACHE/3.13t" src tarball
    apt_update
    src="$(mktemp -d)"
    say "provision: downloading the source of CPython 3.13"
    (cd "$src" && apt_private apt-get -q=2 source --download-only python3.13)
    tarball="$(ls "$src"/python3.13_*.orig.tar.xz)"
    tar -C "$src" -xJf "$tarball"
    say "provision: building CPython 3.13 with --disable-gil into $root" \
        "(about 11 minutes on two cores; the log is $src/build.log)"
    rm -rf "$root"
    if ! (
        cd "$src"/Python-3.13*/ &&
            ./configure --prefix="$root/usr" --disable-gil --with-ensurepip=no >"$src/build.log" 2>&1 &&
            make -j"$(nproc)" >>"$src/build.log" 2>&1 &&
            make install >>"$src/build.log" 2>&1
    ); then
        echo "provision: the build of CPython 3.13t failed; the end of $src/build.log:" >&2
        tail -20 "$src/build.log" >&2
        rm -rf "$root"
        exit 1
    fi
    ln -sf python3.13t "$root/usr/bin/python3.13t-run"
    touch "$root/.complete"
    rm -rf "$src"
}

provision() {
    local name="$1"
    if [ -n "$(provisioned_python "$name")" ]; then
        say "provision: CPython $name is there ($(provisioned_python "$name"))"
        return 0
    fi
    case "$name" in
        3.13 | 3.14 | 3.15) provision_released "$name" ;;
        3.13t) provision_free_threaded ;;
        *)
            echo "provision: no recipe for CPython $name (known: $PROVISIONED_PYTHONS)" >&2
            exit 2
            ;;
    esac
    "$(provisioned_python "$name")" -c 'import sys; print("provision: ready:", sys.version.replace("\n", " "))' >&2
}

[ $# -gt 0 ] || set -- $PROVISIONED_PYTHONS
for name in "$@"; do
    provision "$name"
done
