"""Checks the contents, tags and metadata of the sdist and the repaired wheels.

    python scripts/check_dist.py --platform PLATFORM SDIST WHEEL...

Each wheel must hold the module, its stub and py.typed in zelmic/core and
nothing else besides its .dist-info (with the licence): the rest of the zelmic
package belongs to other distributions, which a wheel holding their files
would overwrite. Its tags must name the interpreter its module was built for
and the platform tag PLATFORM (with its legacy alias), and no two wheels may
be for the same interpreter.
The sdist must hold what git tracks of the files a build needs (src/, cmake/,
CMakeLists.txt, pyproject.toml), of the test suite and the stand-ins it needs
(tests/, standins/), and the project documents, and nothing else.
"""
import argparse
import email
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def supported_pythons():
    """The minor versions of SUPPORTED_PYTHONS in scripts/lib.sh (3.13.0 and
    3.13t count as 3.13), and whether a free-threaded build is among them."""
    text = (ROOT / "scripts" / "lib.sh").read_text()
    names = re.search(r'^SUPPORTED_PYTHONS="([^"]*)"', text, re.M).group(1).split()
    minors = sorted({".".join(n.rstrip("t").split(".")[:2]) for n in names},
                    key=lambda v: tuple(map(int, v.split("."))))
    return minors, any(n.endswith("t") for n in names)


PYTHONS, FREE_THREADED = supported_pythons()
# The manylinux tags that have an older name (PEP 600), which auditwheel adds.
LEGACY_ALIASES = {"manylinux_2_5": "manylinux1", "manylinux_2_12": "manylinux2010",
                  "manylinux_2_17": "manylinux2014"}
DOCUMENTS = ["CHANGELOG.md", "CONTRIBUTING.md", "LICENSE", "README.md"]


def fail(message):
    sys.exit(f"check_dist: {message}")


def check_wheel(path, platform):
    """Checks one wheel; returns the interpreter tag it is for."""
    name = Path(path).name
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        info = next(n for n in names if re.fullmatch(r"[^/]+\.dist-info/METADATA", n))
        metadata = email.message_from_bytes(archive.read(info))
        wheel_info = archive.read(info.replace("METADATA", "WHEEL")).decode()
    # auditwheel writes directory entries too; only files count.
    payload = sorted(n for n in names if ".dist-info/" not in n and not n.endswith("/"))
    modules = [n for n in payload
               if re.fullmatch(r"zelmic/core/pluginmanager\.cpython-\d+t?-[^/]+\.so", n)]
    if len(modules) != 1:
        fail(f"{name}: expected one zelmic/core/pluginmanager*.so, found {modules}")
    want = sorted(modules + ["zelmic/core/pluginmanager.pyi", "zelmic/core/py.typed"])
    if payload != want:
        fail(f"{name}: contents {payload}, expected exactly {want}")
    licences = [n for n in names if re.fullmatch(r"[^/]+\.dist-info/licenses/LICENSE", n)]
    if not licences:
        fail(f"{name}: no .dist-info/licenses/LICENSE")

    interpreter = "cp" + re.search(r"\.cpython-(\d+t?)-", modules[0]).group(1)
    tags = re.findall(r"^Tag: (\S+)$", wheel_info, re.M)
    platforms = set()
    for tag in tags:
        python, abi, plat = tag.split("-")
        if (python, abi) != (interpreter.rstrip("t"), interpreter):
            fail(f"{name}: tag {tag} does not name {interpreter}, the module's interpreter")
        platforms.add(plat)
    match = re.fullmatch(r"(manylinux_\d+_\d+)_(\w+)", platform)
    if match is None:
        fail(f"--platform {platform!r} is not of the form manylinux_X_Y_ARCH")
    policy, arch = match.groups()
    alias = LEGACY_ALIASES.get(policy)
    want_platforms = {platform} | ({f"{alias}_{arch}"} if alias else set())
    if platforms != want_platforms:
        fail(f"{name}: platform tags {sorted(platforms)}, expected {sorted(want_platforms)}")
    check_metadata(metadata, name)
    print(f"wheel ok: {name}: {', '.join(want)} and the licence; tags {', '.join(tags)}")
    return interpreter


def check_metadata(metadata, what):
    classifiers = metadata.get_all("Classifier") or []
    wanted = [f"Programming Language :: Python :: {v}" for v in PYTHONS]
    wanted += ["Programming Language :: C++", "Typing :: Typed"]
    if FREE_THREADED:
        wanted += ["Programming Language :: Python :: Free Threading :: 3 - Stable"]
    listed = {c.rsplit(" :: ", 1)[1] for c in classifiers
              if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)}
    if listed != set(PYTHONS):
        fail(f"{what}: classifiers name Python {sorted(listed)}, scripts/lib.sh {PYTHONS}")
    missing = [c for c in wanted if c not in classifiers]
    if missing:
        fail(f"{what}: classifiers missing: {missing}")
    if not metadata.get("Keywords"):
        fail(f"{what}: no keywords")
    if metadata.get("Description-Content-Type") != "text/markdown":
        fail(f"{what}: description is not markdown")
    if "# zelmic.core.pluginmanager" not in metadata.get_payload():
        fail(f"{what}: the README is not the description")
    if metadata.get("License-Expression") != "Apache-2.0":
        fail(f"{what}: licence expression {metadata.get('License-Expression')!r}")
    if metadata.get_all("License-File") != ["LICENSE"]:
        fail(f"{what}: licence files {metadata.get_all('License-File')}")
    if not metadata.get("Author") and not metadata.get("Author-email"):
        fail(f"{what}: no author")


def check_sdist(path):
    with tarfile.open(path) as archive:
        members = [m.name for m in archive.getmembers() if m.isfile()]
        top = members[0].split("/", 1)[0]
        pkg_info = archive.extractfile(f"{top}/PKG-INFO").read()
    found = sorted(m.split("/", 1)[1] for m in members)
    tracked = subprocess.run(["git", "ls-files", "src", "cmake", "tests", "standins"],
                             cwd=ROOT, check=True, capture_output=True, text=True).stdout.split()
    want = sorted(tracked + DOCUMENTS + ["CMakeLists.txt", "PKG-INFO", "pyproject.toml"])
    if found != want:
        extra = sorted(set(found) - set(want))
        missing = sorted(set(want) - set(found))
        fail(f"sdist: unexpected files {extra}, missing files {missing}")
    check_metadata(email.message_from_bytes(pkg_info), "sdist")
    print(f"sdist ok: {Path(path).name}: {len(found)} files")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", required=True, help="e.g. manylinux_2_17_x86_64")
    parser.add_argument("sdist")
    parser.add_argument("wheels", nargs="+")
    args = parser.parse_args()
    check_sdist(args.sdist)
    interpreters = [check_wheel(wheel, args.platform) for wheel in args.wheels]
    if len(set(interpreters)) != len(interpreters):
        fail(f"two wheels for the same interpreter: {sorted(interpreters)}")


if __name__ == "__main__":
    main()
