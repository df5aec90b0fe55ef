"""Checks the contents and metadata of the sdist and the repaired wheel.

    python scripts/check_dist.py SDIST WHEEL

The wheel must hold the module, its stub and py.typed in zelmic/core and
nothing else besides its .dist-info: the rest of the zelmic package belongs
to other distributions, which a wheel holding their files would overwrite.
The sdist must hold the files a build needs (those git tracks under src/,
CMakeLists.txt, pyproject.toml) and the README, and nothing else.
"""
import email
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHONS = ["3.10", "3.11", "3.12", "3.13"]


def fail(message):
    sys.exit(f"check_dist: {message}")


def check_wheel(path):
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        info = next(n for n in names if re.fullmatch(r"[^/]+\.dist-info/METADATA", n))
        metadata = email.message_from_bytes(archive.read(info))
        wheel_info = archive.read(info.replace("METADATA", "WHEEL")).decode()
    # auditwheel writes directory entries too; only files count.
    payload = sorted(n for n in names if ".dist-info/" not in n and not n.endswith("/"))
    modules = [n for n in payload if re.fullmatch(r"zelmic/core/pluginmanager\.cpython-[^/]+\.so", n)]
    if len(modules) != 1:
        fail(f"wheel: expected one zelmic/core/pluginmanager*.so, found {modules}")
    want = sorted(modules + ["zelmic/core/pluginmanager.pyi", "zelmic/core/py.typed"])
    if payload != want:
        fail(f"wheel: contents {payload}, expected exactly {want}")
    tags = re.findall(r"^Tag: (\S+)$", wheel_info, re.M)
    if not tags or not all("manylinux" in tag for tag in tags):
        fail(f"wheel: not tagged manylinux: {tags}")
    check_metadata(metadata, "wheel")
    print(f"wheel ok: {Path(path).name}: {', '.join(want)}; tags {', '.join(tags)}")


def check_metadata(metadata, what):
    classifiers = metadata.get_all("Classifier") or []
    wanted = [f"Programming Language :: Python :: {v}" for v in PYTHONS]
    wanted += ["Programming Language :: C++", "Typing :: Typed"]
    missing = [c for c in wanted if c not in classifiers]
    if missing:
        fail(f"{what}: classifiers missing: {missing}")
    if not metadata.get("Keywords"):
        fail(f"{what}: no keywords")
    if metadata.get("Description-Content-Type") != "text/markdown":
        fail(f"{what}: description is not markdown")
    if "# zelmic.core.pluginmanager" not in metadata.get_payload():
        fail(f"{what}: the README is not the description")


def check_sdist(path):
    with tarfile.open(path) as archive:
        members = [m.name for m in archive.getmembers() if m.isfile()]
        top = members[0].split("/", 1)[0]
        pkg_info = archive.extractfile(f"{top}/PKG-INFO").read()
    found = sorted(m.split("/", 1)[1] for m in members)
    tracked = subprocess.run(["git", "ls-files", "src"], cwd=ROOT, check=True,
                             capture_output=True, text=True).stdout.split()
    want = sorted(tracked + ["CMakeLists.txt", "PKG-INFO", "README.md", "pyproject.toml"])
    if found != want:
        extra = sorted(set(found) - set(want))
        missing = sorted(set(want) - set(found))
        fail(f"sdist: unexpected files {extra}, missing files {missing}")
    if any(name.startswith(("standins/", "src/zelmic/__init__")) for name in found):
        fail("sdist: holds the stand-ins")
    check_metadata(email.message_from_bytes(pkg_info), "sdist")
    print(f"sdist ok: {Path(path).name}: {len(found)} files")


def main():
    sdist, wheel = sys.argv[1:3]
    check_sdist(sdist)
    check_wheel(wheel)


if __name__ == "__main__":
    main()
