# SPDX-License-Identifier: MIT
# Ctrl+C cancels a running fit through the core's token, a progress function's
# exception does too, and fits on several threads at once give their own answers.
import os
import signal
import threading
import time

import numpy as np
import pytest

import velorin
from conftest import FAST

MLE_LCURVE = dict(FAST, fit_method="poisson_mle", n_lambda_test=8)


def test_sigint_during_an_mle_lcurve_cancels_it(decay, irf):
    calls = []

    def progress(stage, k, n):
        calls.append((stage, k, n))
        if stage == "L-curve" and k == 2:
            signal.raise_signal(signal.SIGINT)  # as Ctrl+C would, to this process

    with pytest.raises(KeyboardInterrupt):
        velorin.fit(decay, irf, progress=progress, **MLE_LCURVE)
    # Cancelled at the first check after the signal: no L-curve point after the third started.
    assert calls[-1] == ("L-curve", 2, 8)
    # The next fit runs, and gives what an undisturbed fit gives.
    steps = []
    done = velorin.fit(decay, irf, progress=lambda *a: steps.append(a), **MLE_LCURVE)
    assert steps[-1] == ("L-curve", 8, 8)
    assert len(done.lcurve_lambda) == 8 and "[ 8/8]" in done.log


def test_sigint_from_another_thread_reaches_a_fit_without_python_code(decay, irf):
    # list.append is C: no Python bytecode runs during this fit, so only the
    # module's own signal check can stop it (a Python progress function would
    # let the interpreter run the handler by itself).
    lines = []
    points = 400  # ample time for the sender; cancelled after a few

    def interrupt():
        while len(lines) < 2:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            velorin.fit(decay, irf, log=lines.append, **dict(MLE_LCURVE, n_lambda_test=points))
    finally:
        sender.join()
    assert 2 <= len(lines) < points
    assert not any(f"[{points}/{points}]" in line for line in lines)


def test_progress_exception_cancels_and_is_raised(decay, irf):
    class Stop(Exception):
        pass

    seen = []

    def progress(stage, k, n):
        seen.append(k)
        if k == 1:
            raise Stop("enough")

    with pytest.raises(Stop, match="enough"):
        velorin.fit(decay, irf, progress=progress, **MLE_LCURVE)
    assert seen == [0, 1]
    base = velorin.fit(decay, irf, **dict(FAST, n_lambda_test=1))
    with pytest.raises(Stop):
        velorin.bootstrap(base, samples=20, threads=1, progress=progress)


def test_two_threads_fit_at_once(decay, irf):
    jobs = {"mle": dict(MLE_LCURVE), "wls": dict(FAST, auto_offset=True)}
    alone = {name: velorin.fit(decay, irf, **fields) for name, fields in jobs.items()}
    together = {}
    barrier = threading.Barrier(len(jobs))

    def run(name):
        barrier.wait()
        together[name] = velorin.fit(decay, irf, **jobs[name])

    threads = [threading.Thread(target=run, args=(name,)) for name in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name in jobs:
        for field in ("tau_ns", "amplitudes", "photon_fractions", "fit", "lcurve_rho"):
            assert np.array_equal(getattr(together[name], field), getattr(alone[name], field)), (name, field)
        assert together[name].lambda_used == alone[name].lambda_used
        assert together[name].offset_bins == alone[name].offset_bins
