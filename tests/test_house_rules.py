"""Rules of the tree that no compiler checks.

Every version test and every read of interpreter internals lives in the
compat files (src/pluginmanager/compat.h and compat.cpp): a new CPython
version is then a change there, and a version newer than those verified
builds on public API alone because the compat files say so.

The supported interpreters are listed once, as SUPPORTED_PYTHONS in
scripts/lib.sh, which the scripts build, test and package for: the package
metadata, the wheels that cibuildwheel builds, the README and the compat
header's newest verified version must say the same. The lint tools are pinned
once, in scripts/lint.sh: the pre-commit hooks install the same versions.
"""
import re
import subprocess
from functools import cache

import pytest

from support import NEWEST_VERIFIED_FREE_THREADED_MINOR, NEWEST_VERIFIED_MINOR, ROOT

try:
    import tomllib
except ImportError:  # 3.10: the same parser as a package, which pytest needs there
    import tomli as tomllib

SOURCES = ROOT / "src" / "pluginmanager"
COMPAT = {"compat.h", "compat.cpp"}

# What only the compat files may name: version tests, the private C API
# (a leading _Py or _PyUnstable), and fields of interpreter structs that the
# public API does not offer.
INTERNALS = re.compile(
    r"\bPY_(?:VERSION_HEX|MINOR_VERSION|MAJOR_VERSION|MICRO_VERSION)\b"
    r"|\bPM_PY_AT_LEAST_\w+"
    r"|\bPy_GIL_DISABLED\b"
    r"|\b_Py[A-Z]\w*"
    r"|->\s*(?:tp_version_tag|ma_keys|ma_version_tag|exc_info|\w*recursion_\w+)\b")


def code_lines(path):
    """The lines of a source file without its comments and string literals."""
    text = path.read_text()
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group().count("\n"), text, flags=re.S)
    for number, line in enumerate(text.splitlines(), 1):
        line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
        yield number, line.split("//", 1)[0]


def test_the_sources_are_found():
    names = {path.name for path in SOURCES.iterdir()}
    assert COMPAT <= names and "registry.cpp" in names


@pytest.mark.parametrize("path", sorted(p for p in SOURCES.iterdir()
                                        if p.suffix in (".h", ".cpp") and p.name not in COMPAT),
                         ids=lambda p: p.name)
def test_internals_are_read_in_the_compat_files_only(path):
    found = [(number, line.strip()) for number, line in code_lines(path)
             if INTERNALS.search(line)]
    assert found == []


def test_the_rule_sees_what_it_forbids():
    """The pattern catches each kind of use it is there for."""
    for line in ["#if PY_VERSION_HEX >= 0x030C0000", "#if PM_PY_AT_LEAST_3_12",
                 "_PyType_Lookup(type, name)", "ts->py_recursion_remaining--",
                 "type->tp_version_tag", "#ifdef Py_GIL_DISABLED"]:
        assert INTERNALS.search(line), line
    for line in ["PyDict_GetItemRef(d, k, &v)", "PM_HAS_DICT_WATCHERS", "Py_TYPE(self)"]:
        assert not INTERNALS.search(line), line


# ---- facts the developers' files repeat ------------------------------------------

# The sdist carries the test suite but not the developers' scripts and
# configuration.
needs_the_scripts = pytest.mark.skipif(not (ROOT / "scripts").is_dir(),
                                       reason="the sdist carries no scripts/")


@cache
def supported_pythons():
    """SUPPORTED_PYTHONS as the scripts read it: 3.12, 3.13.0 (a release of
    3.13 named apart), 3.13t (a free-threaded build)."""
    shell = subprocess.run(["bash", "-c", '. scripts/lib.sh && echo "$SUPPORTED_PYTHONS"'],
                           cwd=ROOT, capture_output=True, text=True, check=True)
    return shell.stdout.split()


def minor(name):
    """The version X.Y of a name of SUPPORTED_PYTHONS."""
    return ".".join(name.removesuffix("t").split(".")[:2])


def abi(name):
    """The ABI tag of a name of SUPPORTED_PYTHONS, as its wheel is tagged."""
    return "cp" + minor(name).replace(".", "") + ("t" if name.endswith("t") else "")


def newest_free_threaded():
    """The version X.Y of the newest free-threaded name of SUPPORTED_PYTHONS."""
    return max((minor(name) for name in supported_pythons() if name.endswith("t")),
               key=lambda v: tuple(map(int, v.split("."))))


def minors():
    return sorted({minor(name) for name in supported_pythons()},
                  key=lambda v: tuple(map(int, v.split("."))))


def project():
    return tomllib.loads((ROOT / "pyproject.toml").read_text())


@needs_the_scripts
def test_the_supported_list_reads_as_the_scripts_expect():
    names = supported_pythons()
    assert names and all(re.fullmatch(r"3\.\d+(?:\.0|t)?", name) for name in names), names
    assert minors()[0] == "3.10" and len(set(names)) == len(names)


@needs_the_scripts
def test_requires_python_is_the_oldest_supported():
    assert project()["project"]["requires-python"] == ">=" + minors()[0]


@needs_the_scripts
def test_the_newest_supported_is_the_newest_verified():
    # A supported version beyond it would build on public API alone; one
    # verified but not supported would never be tested. Likewise for the
    # free-threaded builds.
    assert minors()[-1] == f"3.{NEWEST_VERIFIED_MINOR}"
    assert newest_free_threaded() == f"3.{NEWEST_VERIFIED_FREE_THREADED_MINOR}"


@needs_the_scripts
def test_cibuildwheel_builds_the_supported_abis():
    """A wheel for each supported version; free-threaded ones for the
    supported versions from 3.14 on, the first that cibuildwheel builds
    without the interpreter lock (scripts/package.sh builds the others)."""
    built = {identifier.split("-")[0] for identifier in project()["tool"]["cibuildwheel"]["build"]}
    want = {abi(name) for name in supported_pythons() if not name.endswith("t")}
    want |= {abi(v + "t") for v in minors() if tuple(map(int, v.split("."))) >= (3, 14)}
    assert built == want


@needs_the_scripts
def test_the_readme_names_the_supported_interpreters():
    readme = (ROOT / "README.md").read_text()
    text = " ".join(readme[readme.index("## Platforms and interpreters"):
                           readme.index("## Install")].split())

    def listed(words):
        return re.split(r", | and ", words)

    assert listed(re.search(r"\*\*CPython ([^*]+)\*\*", text)[1]) == minors()
    # The interpreters the suite runs on: "the current 3.13 release" and
    # "the free-threaded 3.13" name 3.13 and 3.13t.
    tested = [re.sub(r"^the free-threaded (.*)", r"\1t",
                     re.sub(r"^the current (.*) release$", r"\1", words))
              for words in listed(re.search(r"runs against each wheel on (.*?)\. ", text)[1])]
    assert tested == supported_pythons()
    free_threaded = {abi(name) for name in supported_pythons() if name.endswith("t")}
    assert set(re.findall(r"`(cp\d+t)` wheel", text)) == free_threaded
    newer = re.search(r"A CPython newer than (3\.\d+), or a free-threaded one newer than "
                      r"(3\.\d+)\*\*", text)
    assert newer[1] == minors()[-1]
    assert newer[2] == newest_free_threaded()


@needs_the_scripts
def test_the_pre_commit_hooks_install_the_tools_lint_pins():
    pinned = re.search(r'^LINT_REQUIREMENTS="([^"]*)"',
                       (ROOT / "scripts" / "lint.sh").read_text(), re.M)[1].split()
    hooks = (ROOT / ".pre-commit-config.yaml").read_text().split("- id: ")[1:]
    assert hooks
    for hook in hooks:
        listed = re.search(r"additional_dependencies: \[(.*)\]", hook)[1]
        installs = re.findall(r'"([^"]+)"', listed)
        assert installs and set(installs) <= set(pinned), hook.split()[0]
