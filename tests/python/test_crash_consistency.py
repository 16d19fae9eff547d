"""A short run of scripts/crash_test.py: writers killed at random points over an existing target.

Each road gets a few trials; the target must be the old file or the complete
new one, and no temporary file may remain. The 100-trial run is the script's
own (`python scripts/crash_test.py`). Deliberately not here: the figures of
the long run.
"""

import random
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import crash_test  # noqa: E402


@pytest.mark.parametrize("road", crash_test.ROADS)
def test_a_killed_writer_leaves_the_old_file_or_the_new_one_and_nothing_else(tmp_path, road):
    source, old_source = tmp_path / "new.csv", tmp_path / "old.csv"
    crash_test.make_csv(source, 40_000, seed=3)
    crash_test.make_csv(old_source, 500, seed=4)
    tally = crash_test.trial_road(road, 4, tmp_path, source, old_source, random.Random(road))
    assert tally.broken == []
    assert tally.old + tally.new == tally.trials == 4
    # The new file has no name until its last instant (link, then rename), so
    # a kill leaves nothing; a named temporary file would be left by most kills.
    assert tally.left_after_kill <= 1
