"""The README's claims, checked: the usage example runs as written and prints
what it shows, the API table gives the real parameters, each row of the
tables of what each detail is checked for and of what the methods raise
holds, and so do the debug lines and what happens to a class without a
file; and the examples of the test command in CONTRIBUTING select tests."""
import ast
import functools
import inspect
import os
import re
import shlex
import subprocess
import sys
import types

import pytest

from zelmic.core.pluginmanager import PluginManager

from support import (CHASSIS_LIST, CHASSIS_MSG, OS_LIST, OS_MSG, ROOT, TESTS, AlphaConn,
                     BetaConn, assert_infra, raises, with_search_path)

README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w+)\n(.*?)^```$", re.M | re.S)
# The path that the README shows in place of the reader's own.
SHOWN_PATH = "/home/me/connections.py"


def usage_blocks():
    """The file blocks of the Usage section, by name, and the output shown."""
    text = README.read_text()
    usage = text[text.index("## Usage"):text.index("### One manager")]
    files, outputs = {}, []
    for lang, body in FENCE.findall(usage):
        if lang == "python":
            name = body.splitlines()[0].removeprefix("# ")
            files[name] = body
        elif lang == "text":
            outputs.append(body)
    return files, outputs


def test_usage_example_runs_and_prints_the_shown_output(tmp_path):
    files, outputs = usage_blocks()
    assert sorted(files) == ["app.py", "connections.py"] and len(outputs) == 1
    for name, body in files.items():
        (tmp_path / name).write_text(body)
    proc = subprocess.run([sys.executable, "app.py"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    shown = proc.stdout.replace(str(tmp_path / "connections.py"), SHOWN_PATH)
    assert shown == outputs[0]


# Runs the script argv[1] with the module imported from where it is
# installed, then with every installed distribution out of sight, so that
# its discovery loads no entry point that a distribution of the environment
# declares.
WITHOUT_INSTALLED_ENTRY_POINTS = """
import runpy, sys
import zelmic.core.pluginmanager
from support import without_distributions
sys.path[:] = without_distributions(sys.path)
runpy.run_path(sys.argv[1], run_name="__main__")
"""


def test_typed_usage_file_runs():
    # tests/typing/usage.py is what the type checkers must accept; it must
    # also be code that works.
    usage = TESTS / "typing" / "usage.py"
    env = with_search_path(os.environ, TESTS)
    proc = subprocess.run([sys.executable, "-c", WITHOUT_INSTALLED_ENTRY_POINTS, str(usage)],
                          capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr


# ---- the tables of the README -------------------------------------------------

def section(title):
    """The text of the README section headed `title` (one without code
    blocks), up to the next heading of its level or above."""
    text = README.read_text()
    start = re.search(r"^(#+) " + re.escape(title) + r"\n", text, re.M)
    end = re.compile(r"^#{1,%d} " % len(start[1]), re.M).search(text, start.end())
    return text[start.end():end.start() if end else len(text)]


def table(title):
    """The body rows of the table in the README section `title`, each a list
    of its cells."""
    rows = [[cell.strip() for cell in line.strip()[1:-1].split("|")]
            for line in section(title).splitlines() if line.startswith("|")]
    return rows[2:]


def code(cell):
    """The code spans of a cell, as written."""
    return re.findall(r"`([^`]*)`", cell)


def api_rows():
    """The API table's methods with the parameters that it shows."""
    shown = [re.fullmatch(r"(?:PluginManager\.)?(\w+)\((.*)\)", code(name)[0])
             for name, _what in table("API")]
    return [pytest.param(name, params, id=name)
            for name, params in (match.groups() for match in shown if match)
            if hasattr(PluginManager, name)]


@pytest.mark.parametrize("name, shown", api_rows())
def test_api_table_shows_the_real_parameters_and_defaults(name, shown):
    signature = ast.parse(f"def f({shown}): pass").body[0].args
    defaults = [ast.literal_eval(d) for d in signature.defaults]
    defaults = [inspect.Parameter.empty] * (len(signature.args) - len(defaults)) + defaults
    parameters = inspect.signature(getattr(PluginManager, name)).parameters.values()
    assert [(p.name, p.default) for p in parameters if p.name != "self"] == \
        [(a.arg, d) for a, d in zip(signature.args, defaults, strict=True)]


# The device details in the order in which each depends on those before it.
PATH_DETAILS = ("os", "platform", "model", "submodel")


def details_with(detail, value):
    """Device details that give `detail` the value, with the details that it
    depends on given and valid, and no others."""
    valid = {"os": "alphaos", "platform": "p1", "model": "m1"}
    needed = PATH_DETAILS[:PATH_DETAILS.index(detail)] if detail in PATH_DETAILS else ("os",)
    return {**{name: valid[name] for name in needed}, detail: value}


def detail_cases(column):
    """(detail, value) for each value in the given column of the table of
    what each detail is checked for."""
    return [pytest.param(code(row[0])[0], ast.literal_eval(text), id=f"{code(row[0])[0]}={text}")
            for row in table("What each detail is checked for") for text in code(row[column])]


@pytest.mark.parametrize("detail, value", detail_cases(2))
def test_a_detail_that_the_readme_lets_pass_registers_and_is_found(manager, detail, value):
    details = details_with(detail, value)
    manager.register_plugin(AlphaConn, **details)
    assert manager.get_plugin(**details) is AlphaConn


@pytest.mark.parametrize("detail, value", detail_cases(3))
def test_a_detail_that_the_readme_fails_is_refused_before_the_registry(pm, manager, detail,
                                                                       value):
    details = details_with(detail, value)
    for call in (functools.partial(manager.register_plugin, AlphaConn), manager.get_plugin):
        refused = raises(pm.ConnectionInfraError, call, **details)
        assert not refused.args[0].startswith("Plugin data not found")
    assert manager.plugins == {}


@pytest.mark.parametrize("os, chassis_type, refused", [
    ("linux", None, False),
    ("linux", "quad", False),
    ("Linux", "quad", True),
])
def test_only_the_os_linux_takes_any_chassis_type(pm, manager, os, chassis_type, refused):
    if refused:
        assert_infra(pm, lambda: manager.get_plugin(os=os, chassis_type=chassis_type),
                     CHASSIS_MSG + chassis_type)
    else:
        manager.register_plugin(AlphaConn, os=os, chassis_type=chassis_type)
        assert manager.get_plugin(os=os, chassis_type=chassis_type) is AlphaConn


def test_unregister_plugin_does_not_check_the_chassis_type(pm, manager):
    manager.register_plugin(AlphaConn, os="alphaos")
    assert_infra(pm, lambda: manager.unregister_plugin(os="alphaos", chassis_type="quad"),
                 "Plugin data not found for quad")


def test_an_empty_detail_passes_the_checks_but_is_a_level(pm, manager):
    manager.register_plugin(AlphaConn, os="alphaos", platform="")
    assert list(manager.plugins["alphaos"]) == [""]
    assert_infra(pm, lambda: manager.get_plugin(os="alphaos", platform=None),
                 "Plugin data not found for (alphaos), type: single_rp ")


@pytest.mark.parametrize("details", [dict(os=7), dict(os="alphaos", os_flavor=3)])
def test_a_detail_that_is_not_a_str_fails_the_texts_that_join_it(manager, details):
    manager.register_plugin(AlphaConn, **details)
    with pytest.raises(TypeError):
        manager.get_plugin(**details, chassis_type="dual_rp")
    with pytest.raises(TypeError):
        repr(manager)


@pytest.mark.parametrize("details, message", [
    (dict(os=None, platform=None, model="M1", chassis_type="quad"),
     "OS and platform are required for Model: M1"),
    (dict(os="alphaos", platform="P1", submodel="s1", chassis_type="quad"),
     "OS, platform and model are required for Submodel: s1"),
    (dict(os=None, platform="P1", chassis_type="quad"),
     "OS information not provided for platform: P1"),
    (dict(os="", chassis_type="quad"), OS_MSG),
], ids=["model", "submodel", "platform", "os"])
def test_the_first_failing_check_in_the_readme_order_reports(pm, manager, details, message):
    assert_infra(pm, lambda: manager.get_plugin(**details), message)


def error_rows():
    """(when, example, message) of each row of the table of what the methods
    raise."""
    return [pytest.param(when, code(example)[0], ast.literal_eval(code(message)[0]),
                         id=code(example)[0].removeprefix("manager."))
            for when, example, message in table("What the methods raise")]


@pytest.mark.parametrize("when, example, message", error_rows())
def test_each_error_of_the_readme_table(pm, manager, when, example, message):
    # The manager of the usage example before its unregistration.
    manager.register_plugin(AlphaConn, os="alphaos")
    manager.register_plugin(BetaConn, os="alphaos", platform="p1", chassis_type="dual_rp")
    error_class = Exception if "builtin `Exception`" in when else pm.ConnectionInfraError
    error = raises(error_class, exec, example, {"manager": manager})
    # "[...]" stands for the list of supported os names or chassis types.
    lists = "|".join(map(re.escape, (OS_LIST, CHASSIS_LIST)))
    pattern = re.escape(message).replace(re.escape("[...]"), f"({lists})")
    assert len(error.args) == 1 and re.fullmatch(pattern, error.args[0])


def test_the_debug_lines_of_the_readme(pm, manager, debug_log, tmp_path, monkeypatch):
    files, _outputs = usage_blocks()
    path = tmp_path / "connections.py"
    path.write_text(files["connections.py"])
    connections = types.ModuleType("connections")
    connections.__file__ = str(path)
    monkeypatch.setitem(sys.modules, "connections", connections)
    exec(compile(path.read_text(), str(path), "exec"), vars(connections))
    manager.register_plugin(connections.AlphaConn, os="otheros")
    manager.register_plugin(connections.AlphaConn, os="alphaos")
    manager.register_plugin(connections.AlphaP1DualConn, os="alphaos")
    lines = [code(line)[0] for line in section("What the methods raise").splitlines()
             if line.startswith("- `")]
    assert debug_log.messages == lines[:2]


# ---- a class without a file -------------------------------------------------

REGISTER_A_CLASS_TYPED_HERE = """
from zelmic.core.pluginmanager import PluginManager
manager = PluginManager()
class TypedHere: pass

try:
    manager.register_plugin(TypedHere, os="alphaos", platform="p1")
except Exception as exc:
    print(type(exc).__name__, exc)

print(manager.plugins)
"""


@pytest.mark.parametrize("how", ["interactive prompt", "python -c"])
def test_a_class_typed_at_the_prompt_is_refused_with_oserror(how):
    if how == "python -c":
        args, stdin = ["-c", REGISTER_A_CLASS_TYPED_HERE], None
    else:
        args, stdin = ["-i"], REGISTER_A_CLASS_TYPED_HERE
    env = {name: value for name, value in os.environ.items() if name != "PYTHONSTARTUP"}
    proc = subprocess.run([sys.executable, *args], input=stdin, capture_output=True,
                          text=True, env=env)
    assert proc.stdout.splitlines() == ["OSError source code not available", "{}"], proc.stderr


@pytest.mark.parametrize("cls", [int, 5], ids=["a built-in class", "not a class"])
def test_an_object_without_a_file_is_refused_with_typeerror(manager, cls):
    with pytest.raises(TypeError):
        manager.register_plugin(cls, os="alphaos", platform="p1")
    assert manager.plugins == {}


def test_the_contributing_examples_of_the_test_command_select_tests():
    # pytest exits with 5 when its arguments select no test.
    text = (ROOT / "CONTRIBUTING.md").read_text()
    examples = re.findall(r"^    bash scripts/dev\.sh test (\S.*)$", text, re.M)
    assert examples
    for example in examples:
        proc = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q",
                               "-p", "no:cacheprovider", *shlex.split(example)],
                              cwd=ROOT, capture_output=True, text=True)
        assert proc.returncode == 0, example + "\n" + proc.stdout + proc.stderr
