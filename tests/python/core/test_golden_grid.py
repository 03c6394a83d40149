"""Several hundred pinned digests of models, validation losses and predictions (see
golden_grid.py for the data and how to record them)."""

import pytest

import golden_grid


def _param(case):
    marks = [pytest.mark.slow] if case.split("/")[0] in golden_grid.SLOW else []
    return pytest.param(case, marks=marks, id=case)


_DIGESTS = golden_grid.load_digests()


@pytest.mark.parametrize("case", [_param(c) for c in golden_grid.case_ids()])
def test_digest_is_pinned(case):
    assert golden_grid.compute(case) == _DIGESTS[case]
