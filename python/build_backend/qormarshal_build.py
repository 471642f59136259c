"""The package's own build backend (PEP 517, PEP 660), on the standard library only.

It lets ``pip install ./python`` work offline with any Python 3.11 or later: a virtual
environment of Python 3.12+ has no setuptools, and an offline pip cannot fetch one, so the
package builds with nothing beyond the interpreter. It reads ``[project]`` of pyproject.toml
and writes a pure-Python wheel of the packages under ``src/``, an sdist, or an editable wheel.
"""

from __future__ import annotations

import base64
import glob
import hashlib
import io
import os
import re
import tarfile
import tomllib
import zipfile
from typing import Any

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "src")
# A fixed time for archive members (the zip format's earliest), so that builds are reproducible.
_EPOCH = (1980, 1, 1, 0, 0, 0)


def _project() -> dict[str, Any]:
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _names(project: dict[str, Any]) -> tuple[str, str, str]:
    """The distribution name, its normalised form for file names, and the version."""
    name = project["name"]
    return name, re.sub(r"[-_.]+", "_", name).lower(), project["version"]


def _license_files(project: dict[str, Any]) -> list[str]:
    """Paths relative to ROOT of the licence files the metadata names (PEP 639), or the usual ones."""
    patterns = project.get("license-files")
    license_ = project.get("license")
    if isinstance(license_, dict) and "file" in license_:
        patterns = [license_["file"], *(patterns or [])]
    if patterns is None:
        patterns = ["LICEN[CS]E*", "COPYING*", "NOTICE*", "AUTHORS*"]
    found: list[str] = []
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            relative = os.path.relpath(path, ROOT)
            if os.path.isfile(path) and relative not in found:
                found.append(relative)
    return found


def _inside(path: str) -> str:
    """A licence file's name inside an archive: its path, or its file name when it lies outside ROOT."""
    return os.path.basename(path) if path.startswith(os.pardir) else path.replace(os.sep, "/")


def _metadata(project: dict[str, Any]) -> str:
    name, _, version = _names(project)
    lines = ["Metadata-Version: 2.4", f"Name: {name}", f"Version: {version}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    license_ = project.get("license")
    if isinstance(license_, str):
        lines.append(f"License-Expression: {license_}")
    elif isinstance(license_, dict) and "text" in license_:
        lines.append(f"License: {license_['text']}")
    for path in _license_files(project):
        lines.append(f"License-File: {_inside(path)}")
    for person in project.get("authors", []):
        if "email" in person:
            who = f"{person['name']} <{person['email']}>" if "name" in person else person["email"]
            lines.append(f"Author-email: {who}")
        elif "name" in person:
            lines.append(f"Author: {person['name']}")
    for classifier in project.get("classifiers", []):
        lines.append(f"Classifier: {classifier}")
    for label, url in project.get("urls", {}).items():
        lines.append(f"Project-URL: {label}, {url}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    for requirement in project.get("dependencies", []):
        lines.append(f"Requires-Dist: {requirement}")
    readme = project.get("readme")
    body = ""
    if isinstance(readme, str):
        readme = {"file": readme}
    if isinstance(readme, dict) and "file" in readme:
        with open(os.path.join(ROOT, readme["file"]), encoding="utf-8") as f:
            body = f.read()
        kind = readme.get("content-type") or ("text/markdown" if readme["file"].endswith(".md") else "text/plain")
        lines.append(f"Description-Content-Type: {kind}")
    return "\n".join(lines) + "\n\n" + body


def _package_files() -> list[tuple[str, str]]:
    """(path in the wheel, path on disk) of every file of the packages under src/."""
    out: list[tuple[str, str]] = []
    for top in sorted(os.listdir(SOURCE)):
        if not os.path.isfile(os.path.join(SOURCE, top, "__init__.py")):
            continue
        for directory, subdirs, files in os.walk(os.path.join(SOURCE, top)):
            subdirs[:] = sorted(d for d in subdirs if d != "__pycache__")
            for file in sorted(files):
                if not file.endswith((".pyc", ".pyo")):
                    path = os.path.join(directory, file)
                    out.append((os.path.relpath(path, SOURCE).replace(os.sep, "/"), path))
    return out


def _top_level() -> list[str]:
    return sorted({arcname.split("/", 1)[0] for arcname, _ in _package_files()})


class _Wheel:
    def __init__(self, path: str) -> None:
        self._zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self._records: list[str] = []

    def add(self, arcname: str, data: bytes) -> None:
        info = zipfile.ZipInfo(arcname, _EPOCH)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self._records.append(f"{arcname},sha256={digest},{len(data)}")

    def close(self, record: str) -> None:
        self._records.append(f"{record},,")
        info = zipfile.ZipInfo(record, _EPOCH)
        info.external_attr = 0o644 << 16
        self._zip.writestr(info, "\n".join(self._records) + "\n")
        self._zip.close()


def _dist_info(project: dict[str, Any]) -> str:
    _, normal, version = _names(project)
    return f"{normal}-{version}.dist-info"


def _write_dist_info(wheel: _Wheel, project: dict[str, Any], tag_note: str) -> str:
    dist_info = _dist_info(project)
    wheel.add(f"{dist_info}/METADATA", _metadata(project).encode("utf-8"))
    wheel.add(
        f"{dist_info}/WHEEL",
        f"Wheel-Version: 1.0\nGenerator: qormarshal_build ({tag_note})\nRoot-Is-Purelib: true\nTag: py3-none-any\n".encode(),
    )
    wheel.add(f"{dist_info}/top_level.txt", ("\n".join(_top_level()) + "\n").encode())
    for path in _license_files(project):
        with open(os.path.join(ROOT, path), "rb") as f:
            wheel.add(f"{dist_info}/licenses/{_inside(path)}", f.read())
    return f"{dist_info}/RECORD"


def _wheel_name(project: dict[str, Any]) -> str:
    _, normal, version = _names(project)
    return f"{normal}-{version}-py3-none-any.whl"


# ---------------------------------------------------------------- PEP 517 hooks


def get_requires_for_build_wheel(config_settings: dict[str, Any] | None = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: dict[str, Any] | None = None) -> list[str]:
    return []


def get_requires_for_build_editable(config_settings: dict[str, Any] | None = None) -> list[str]:
    return []


def _prepare_metadata(metadata_directory: str) -> str:
    project = _project()
    dist_info = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(dist_info, exist_ok=True)
    with open(os.path.join(dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(project))
    return os.path.basename(dist_info)


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: dict[str, Any] | None = None) -> str:
    return _prepare_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory: str, config_settings: dict[str, Any] | None = None) -> str:
    return _prepare_metadata(metadata_directory)


def build_wheel(
    wheel_directory: str, config_settings: dict[str, Any] | None = None, metadata_directory: str | None = None
) -> str:
    project = _project()
    name = _wheel_name(project)
    wheel = _Wheel(os.path.join(wheel_directory, name))
    for arcname, path in _package_files():
        with open(path, "rb") as f:
            wheel.add(arcname, f.read())
    wheel.close(_write_dist_info(wheel, project, "wheel"))
    return name


def build_editable(
    wheel_directory: str, config_settings: dict[str, Any] | None = None, metadata_directory: str | None = None
) -> str:
    project = _project()
    name = _wheel_name(project)
    wheel = _Wheel(os.path.join(wheel_directory, name))
    wheel.add(f"__editable__.{_names(project)[1]}.pth", (SOURCE + "\n").encode())
    wheel.close(_write_dist_info(wheel, project, "editable"))
    return name


def build_sdist(sdist_directory: str, config_settings: dict[str, Any] | None = None) -> str:
    project = _project()
    _, normal, version = _names(project)
    base = f"{normal}-{version}"
    files = ["pyproject.toml", "build_backend/qormarshal_build.py", *_license_files(project)]
    readme = project.get("readme")
    readme_file = readme if isinstance(readme, str) else (readme or {}).get("file")
    if readme_file:
        files.append(readme_file)
    files += [os.path.relpath(path, ROOT) for _, path in _package_files()]
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for relative in dict.fromkeys(files):
            with open(os.path.join(ROOT, relative), "rb") as f:
                # From the open file: a link (LICENSE is one in the repository) goes in as the file it names.
                info = tar.gettarinfo(arcname=f"{base}/{_inside(relative)}", fileobj=f)
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                info.mtime = 0
                tar.addfile(info, f)
        pkg_info = _metadata(project).encode("utf-8")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(pkg_info))
    return name
