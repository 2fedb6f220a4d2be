"""A build backend of the standard library alone, for this one package:
a wheel of src/sidecar_client (pure Python), an sdist of the directory, and
an editable install that points at src/. The metadata comes from
pyproject.toml's [project] table, of which it reads the simple keys this
file uses."""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from typing import Dict, List, Mapping, Optional, Tuple

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "sidecar_client"
# Fixed times: the same sources give the same archives.
ZIP_TIME = (2026, 1, 1, 0, 0, 0)
TAR_TIME = 1767225600


def _project() -> Dict[str, str]:
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as file:
        text = file.read()
    table = text.split("[project]", 1)[1].split("\n[", 1)[0]
    values = {}
    for key in ("name", "version", "description", "requires-python"):
        match = re.search(rf'^{re.escape(key)} = "([^"]*)"$', table, re.MULTILINE)
        if match is None:
            raise RuntimeError(f"pyproject.toml: no {key} in [project]")
        values[key] = match.group(1)
    values["classifiers"] = "\n".join(re.findall(r'^    "([^"]+)",$', table.split("classifiers", 1)[1], re.MULTILINE))
    return values


def _dist_name(project: Mapping[str, str]) -> str:
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def _metadata(project: Mapping[str, str]) -> bytes:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        "Author: The sidecar authors",
        "License: MIT",
        f"Requires-Python: {project['requires-python']}",
        *[f"Classifier: {c}" for c in project["classifiers"].split("\n") if c],
        "Description-Content-Type: text/markdown",
    ]
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    return ("\n".join(lines) + "\n\n" + readme).encode("utf-8")


def _sources() -> List[Tuple[str, str]]:
    """(path in the wheel, path on disk) of every file of the package."""
    root = os.path.join(HERE, "src", PACKAGE)
    found = []
    for name in sorted(os.listdir(root)):
        if name.endswith(".py") or name == "py.typed":
            found.append((f"{PACKAGE}/{name}", os.path.join(root, name)))
    return found


def _record_line(path: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{path},sha256={digest},{len(data)}"


def _write_wheel(directory: str, files: List[Tuple[str, bytes]]) -> str:
    project = _project()
    dist = _dist_name(project)
    info = f"{dist}-{project['version']}.dist-info"
    with open(os.path.join(HERE, "LICENSE"), "rb") as file:
        license_text = file.read()
    files = files + [
        (f"{info}/METADATA", _metadata(project)),
        (f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: sidecar_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"),
        (f"{info}/LICENSE", license_text),
    ]
    record = "\n".join([_record_line(path, data) for path, data in files] + [f"{info}/RECORD,,", ""])
    files.append((f"{info}/RECORD", record.encode("utf-8")))
    name = f"{dist}-{project['version']}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            entry = zipfile.ZipInfo(path, ZIP_TIME)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


def _read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def get_requires_for_build_wheel(config_settings: Optional[Mapping[str, object]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Mapping[str, object]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Mapping[str, object]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Mapping[str, object]] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, [(path, _read(disk)) for path, disk in _sources()])


def build_editable(wheel_directory: str, config_settings: Optional[Mapping[str, object]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A .pth file puts src/ on the path: edits show without a new install.
    pth = (os.path.join(HERE, "src") + "\n").encode("utf-8")
    return _write_wheel(wheel_directory, [(f"_{PACKAGE}_editable.pth", pth)])


def build_sdist(sdist_directory: str, config_settings: Optional[Mapping[str, object]] = None) -> str:
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    members = [("pyproject.toml", "pyproject.toml"), ("README.md", "README.md"), ("LICENSE", "LICENSE"),
               ("build_backend/sidecar_build.py", "build_backend/sidecar_build.py")]
    members += [(f"src/{path}", f"src/{path}") for path, _ in _sources()]
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        entries = members + [("PKG-INFO", "")]
        for path, disk in entries:
            data = _metadata(project) if path == "PKG-INFO" else _read(os.path.join(HERE, disk))
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size = len(data)
            entry.mtime = TAR_TIME
            entry.mode = 0o644
            sdist.addfile(entry, io.BytesIO(data))
    return name
