"""Rules of the C++ sources that no compiler checks.

Every version test and every read of interpreter internals lives in the
compat files (src/pluginmanager/compat.h and compat.cpp): a new CPython
version is then a change there, and a version newer than those verified
builds on public API alone because the compat files say so.
"""
import re
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parent.parent / "src" / "pluginmanager"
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
