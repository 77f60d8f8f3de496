"""Training, transform and refinement give exactly the outputs recorded before the speed and
structure work, on a table of configurations (see results_table.py). Where equal feature values
may be taken in any order without changing a sum, each bin's samples are compared as a set."""

import pytest

import results_table

RECORDED = results_table.load_recorded()
TABLE = results_table.table()


def test_recording_covers_every_configuration():
    assert sorted(TABLE) == sorted(RECORDED)


@pytest.mark.parametrize("name", sorted(TABLE))
def test_outputs_are_unchanged(name):
    case = TABLE[name]
    got, want = results_table.outputs(name, case), RECORDED[name]
    assert got.keys() == want.keys()
    for field in want:
        assert results_table.same_field(case, field, got[field], want[field]), field

