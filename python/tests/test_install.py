"""The package's own build backend: the wheel, sdist and editable wheel pip installs offline."""

from __future__ import annotations

import base64
import hashlib
import os
import subprocess
import sys
import tarfile
import unittest
import zipfile

from support import scratch_dir

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(PACKAGE_DIR, "build_backend"))
import qormarshal_build as backend  # noqa: E402


def import_from(path: str) -> str:
    """Where a fresh interpreter, with only ``path`` added, imports the package from."""
    done = subprocess.run(
        [sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, {path!r}); import qormarshal; print(qormarshal.__file__)"],
        capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL,
    )  # fmt: skip
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return done.stdout.strip()


class BuildBackendTest(unittest.TestCase):
    def test_the_wheel_holds_the_package_and_a_true_record(self) -> None:
        out = scratch_dir(self)
        self.assertEqual(backend.get_requires_for_build_wheel(), [])
        name = backend.build_wheel(out)
        self.assertEqual(name, "qormarshal-0.1.0-py3-none-any.whl")
        with zipfile.ZipFile(os.path.join(out, name)) as wheel:
            names = wheel.namelist()
            for module in ("__init__.py", "aio.py", "client.py", "errors.py", "framing.py", "server.py", "wire.py", "py.typed"):
                self.assertIn(f"qormarshal/{module}", names)
            self.assertFalse([n for n in names if "__pycache__" in n or n.endswith(".pyc")])
            record = wheel.read("qormarshal-0.1.0.dist-info/RECORD").decode().splitlines()
            self.assertEqual(len(record), len(names))
            for line in record:
                path, digest, size = line.rsplit(",", 2)
                if path.endswith("RECORD"):
                    continue
                data = wheel.read(path)
                expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                self.assertEqual((digest, int(size)), (f"sha256={expected}", len(data)), path)
            metadata = wheel.read("qormarshal-0.1.0.dist-info/METADATA").decode()
            self.assertIn("Name: qormarshal\nVersion: 0.1.0\n", metadata)
            self.assertIn("Requires-Python: >=3.11\n", metadata)
            self.assertIn("# qormarshal for Python", metadata)  # the readme as the long description
            self.assertIn("License: MIT\nLicense-File: LICENSE\n", metadata)
            self.assertIn("MIT License", wheel.read("qormarshal-0.1.0.dist-info/licenses/LICENSE").decode())
            wheel.extractall(os.path.join(out, "site"))
        self.assertEqual(import_from(os.path.join(out, "site")), os.path.join(out, "site", "qormarshal", "__init__.py"))

    def test_sdist_and_editable(self) -> None:
        out = scratch_dir(self)
        with tarfile.open(os.path.join(out, backend.build_sdist(out))) as sdist:
            names = sdist.getnames()
            self.assertTrue(sdist.getmember("qormarshal-0.1.0/LICENSE").isfile())
        for member in ("pyproject.toml", "PKG-INFO", "LICENSE", "README.md", "build_backend/qormarshal_build.py", "src/qormarshal/server.py"):
            self.assertIn(f"qormarshal-0.1.0/{member}", names)
        with zipfile.ZipFile(os.path.join(out, backend.build_editable(out))) as wheel:
            pth = wheel.read("__editable__.qormarshal.pth").decode().strip()
        self.assertEqual(pth, os.path.join(PACKAGE_DIR, "src"))


if __name__ == "__main__":
    unittest.main()
