"""How many threads an operation runs: the one ``jobs`` rule of the package.

``None`` means the cores this process may run on; otherwise ``jobs`` must be
an int (not a bool) of at least 1. A non-int is a ``TypeError``, a count
below 1 a ``ValueError``; the wording of the second is the caller's, since
each entry point has kept its own.

Deliberately not here: how a count is spent (the native pools do that).
"""

from __future__ import annotations

import os


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not on Linux
        return max(1, os.cpu_count() or 1)


def check_jobs(jobs: object, below_one: str = "jobs must be at least 1, not {jobs}") -> int:
    """``jobs`` as a thread count; ``below_one`` is the message for a count under 1 (``{jobs}`` is the count)."""
    if jobs is None:
        return available_cores()
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError(f"jobs must be an int or None, not {type(jobs).__name__}")
    if jobs < 1:
        raise ValueError(below_one.format(jobs=jobs))
    return jobs
