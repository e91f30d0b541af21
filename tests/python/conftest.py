# SPDX-License-Identifier: MIT
# Shared fixtures of the velorin module's tests: the bundled example record,
# velorin-cli (for answers to compare with) and small, fast fit settings.
import os
import pathlib
import subprocess

import pytest

import velorin

EXAMPLES = pathlib.Path(os.environ.get("VELORIN_EXAMPLES", pathlib.Path(__file__).parents[2] / "examples"))
CLI = os.environ.get("VELORIN_CLI", "")

# The example needs no rise time and no IRF delay (examples/README.md); a
# coarse grid and few L-curve points keep each fit well under a second.
FAST = {"include_rise_time": False, "offset_irf": 0.0, "M": 60, "n_lambda_test": 6}


@pytest.fixture(scope="session")
def decay():
    return velorin.load(EXAMPLES / "decay.phu")


@pytest.fixture(scope="session")
def irf():
    return velorin.load(EXAMPLES / "irf.phu")


@pytest.fixture(scope="session")
def cli():
    if not CLI or not os.access(CLI, os.X_OK):
        pytest.skip("velorin-cli not found (VELORIN_CLI is unset); CTest sets it")
    return CLI


def run_cli(cli, *args):
    """Runs velorin-cli; returns (exit status, stdout, stderr)."""
    done = subprocess.run([cli, *map(str, args)], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr
