"""The README's usage example runs as written and prints what the README shows."""
import os
import re
import subprocess
import sys
from pathlib import Path

from support import with_search_path

TESTS = Path(__file__).resolve().parent
README = TESTS.parent / "README.md"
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
