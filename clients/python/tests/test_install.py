"""The package as a host gets it: `pip install clients/python` into a fresh
virtual environment with no package index at all, then the README's
examples run there, as written but for the binaries' paths, against the
real sidecar and sidecar-sim."""

from __future__ import annotations

import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest
from typing import Dict, List

from .support import BUILD_DIR, PRODUCT, SIDECAR, SIDECAR_SIM

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def readme_examples() -> List[str]:
    with open(os.path.join(PACKAGE, "README.md"), encoding="utf-8") as file:
        return re.findall(r"```python\n(.*?)```", file.read(), re.DOTALL)


class InstallTest(unittest.TestCase):
    directory: str
    python: str
    env: Dict[str, str]

    @classmethod
    def setUpClass(cls) -> None:
        cls.directory = tempfile.mkdtemp(prefix="sidecar-client-venv-")
        venv = os.path.join(cls.directory, "venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        cls.python = os.path.join(venv, "bin", "python")
        # No index, no configuration of this machine, no cache: only what the
        # directory itself holds.
        cls.env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON", "PIPEWIRE"))}
        cls.env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1",
                       PIP_DISABLE_PIP_VERSION_CHECK="1", XDG_RUNTIME_DIR=os.path.join(cls.directory, "no-runtime"))
        subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--quiet", PACKAGE], check=True, env=cls.env,
                       cwd=cls.directory)

    @classmethod
    def tearDownClass(cls) -> None:
        subprocess.run(["rm", "-rf", cls.directory], check=True)

    def run_example(self, source: str) -> str:
        path = os.path.join(self.directory, "example.py")
        with open(path, "w", encoding="utf-8") as file:
            file.write(source)
        done = subprocess.run([self.python, path], capture_output=True, text=True, env=self.env,
                              cwd=self.directory, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""), source)
        return done.stdout

    def test_installs_the_typed_package_under_the_mit_licence(self) -> None:
        found = subprocess.run([self.python, "-c", "import sidecar_client, os; print(os.path.dirname(sidecar_client.__file__))"],
                               capture_output=True, text=True, check=True, env=self.env, cwd=self.directory).stdout.strip()
        self.assertTrue(found.startswith(self.directory), found)
        self.assertTrue(os.path.exists(os.path.join(found, "py.typed")))
        info = glob.glob(os.path.join(os.path.dirname(found), "sidecar_client-*.dist-info"))
        self.assertEqual(len(info), 1)
        with open(os.path.join(info[0], "METADATA"), encoding="utf-8") as file:
            self.assertIn("\nLicense: MIT\n", file.read())
        with open(os.path.join(info[0], "LICENSE"), encoding="utf-8") as file:
            self.assertTrue(file.read().startswith("MIT License\n\nCopyright (c) 2026 The sidecar authors\n"))

    def test_the_readme_examples_run_where_watching_works_and_where_it_is_unsupported(self) -> None:
        first, second, harness = readme_examples()
        for example in (first, second):
            self.assertEqual(example.count('"/path/to/sidecar"'), 1)
        self.assertEqual(harness.count('"/path/to/sidecar-sim"'), 1)
        on_substitute = self.run_example(first.replace("/path/to/sidecar", SIDECAR))
        self.assertRegex(on_substitute, r"^sidecar on macos, microphone use traced per_app\nmicrophone idle\nwindow None\n$")
        product = self.run_example(first.replace("/path/to/sidecar", PRODUCT))
        self.assertRegex(product, r"^sidecar on \w+, microphone use traced \w+\n")
        if sys.platform == "linux" and PRODUCT != SIDECAR:
            self.assertIn("\nno microphone reports here: ", product)
        self.assertRegex(self.run_example(second.replace("/path/to/sidecar", SIDECAR)),
                         r"^macos\nMicActivity\(active=False, apps=\(\)\)\nwindow None\n$")
        self.assertEqual(self.run_example(harness.replace("/path/to/sidecar-sim", SIDECAR_SIM)), "")


if __name__ == "__main__":
    unittest.main()
