"""The package's build backend (PEP 517, with PEP 660's editable hooks).

It uses the standard library only, so that pip can build and install the
package in a fresh virtual environment where no package index is reachable
and neither setuptools nor wheel can be fetched. A wheel is a zip of the
package's modules and a .dist-info directory; an sdist a tar.gz of the source
tree. Both are reproducible: fixed dates, owners and file order.
"""

import base64
import gzip
import hashlib
import io
import os
import re
import tarfile
import zipfile

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "tarnwell"
TAG = "py3-none-any"
ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)
TAR_EPOCH = 315532800  # 1980-01-01, the same moment as ZIP_EPOCH


def _project():
    """(the [project] table, the [project.scripts] table) of pyproject.toml,
    reading only plain `key = "value"` lines, which is all the file holds."""
    tables = {"project": {}, "project.scripts": {}}
    current = None
    with open(os.path.join(SOURCE_ROOT, "pyproject.toml"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            header = re.fullmatch(r"\[([^\]]+)\]", line)
            if header:
                current = tables.get(header.group(1))
                continue
            pair = re.fullmatch(r'([A-Za-z0-9_.-]+)\s*=\s*"([^"\\]*)"\s*(#.*)?', line)
            if pair and current is not None:
                current[pair.group(1)] = pair.group(2)
    return tables["project"], tables["project.scripts"]


def _dist_info_files():
    project, scripts = _project()
    name, version = project["name"], project["version"]
    metadata = (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                f"Summary: {project['description']}\nRequires-Python: {project['requires-python']}\n")
    wheel = f"Wheel-Version: 1.0\nGenerator: tarnwell_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"
    entry_points = "[console_scripts]\n" + "".join(f"{k} = {v}\n" for k, v in sorted(scripts.items()))
    dist_info = f"{name}-{version}.dist-info"
    files = {"METADATA": metadata, "WHEEL": wheel, "entry_points.txt": entry_points,
             "top_level.txt": PACKAGE + "\n"}
    return dist_info, {f"{dist_info}/{k}": v.encode() for k, v in files.items()}


def _package_files():
    """Archive name -> path of every module of the package, in byte order."""
    out = {}
    for folder, dirs, names in os.walk(os.path.join(SOURCE_ROOT, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for n in sorted(names):
            if n.endswith(".py"):
                path = os.path.join(folder, n)
                out[os.path.relpath(path, SOURCE_ROOT).replace(os.sep, "/")] = path
    return out


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _write_wheel(wheel_directory, contents):
    """contents: archive name -> bytes. Adds RECORD and returns the file name."""
    dist_info, meta = _dist_info_files()
    contents = {**contents, **meta}
    record = ""
    for arcname, data in contents.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record += f"{arcname},sha256={digest},{len(data)}\n"
    contents[f"{dist_info}/RECORD"] = (record + f"{dist_info}/RECORD,,\n").encode()
    filename = dist_info[:-len(".dist-info")] + f"-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as whl:
        for arcname, data in contents.items():
            info = zipfile.ZipInfo(arcname, ZIP_EPOCH)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(info, data)
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info, meta = _dist_info_files()
    for arcname, data in meta.items():
        path = os.path.join(metadata_directory, *arcname.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return dist_info


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, {a: _read(p) for a, p in _package_files().items()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth line puts the source tree on sys.path, so edits show at once.
    return _write_wheel(wheel_directory, {f"_{PACKAGE}_editable.pth": (SOURCE_ROOT + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    project, _ = _project()
    base = f"{project['name']}-{project['version']}"
    _, meta = _dist_info_files()
    members = {"PKG-INFO": next(v for k, v in meta.items() if k.endswith("/METADATA")),
               "pyproject.toml": _read(os.path.join(SOURCE_ROOT, "pyproject.toml")),
               "build_backend/tarnwell_build.py": _read(os.path.abspath(__file__))}
    members.update((a, _read(p)) for a, p in _package_files().items())
    filename = base + ".tar.gz"
    with gzip.GzipFile(os.path.join(sdist_directory, filename), "wb", mtime=TAR_EPOCH) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for arcname, data in members.items():
            info = tarfile.TarInfo(f"{base}/{arcname}")
            info.size, info.mtime, info.mode = len(data), TAR_EPOCH, 0o644
            tar.addfile(info, io.BytesIO(data))
    return filename
