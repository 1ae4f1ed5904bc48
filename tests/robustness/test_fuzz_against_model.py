"""Differential tests: both functions against the pure-Python model.

`make fuzz` (HYPOTHESIS_PROFILE=long) runs the same properties much longer.
"""

import hashlib

from hypothesis import given
from hypothesis import strategies as st

import kelvaroth.drummelin.qez._primitive_walk as pw
import model
from support import assert_independent_copy

values = st.one_of(model.primitive_values, model.near_primitive_values())


def _large(head, items, as_tuple, levels):
    value = [head, *items]
    value = tuple(value) if as_tuple else value
    for level in range(levels):  # reached through dicts only: still streamed
        value = {"k%d" % level: value, "z": head}
    return value


# More than 256 elements, at the top or under up to three dicts: the streamed
# path, with every kind of value in it.
large_values = st.builds(
    _large,
    model.primitive_values,
    st.lists(model.scalars | st.lists(model.scalars, max_size=3), min_size=256, max_size=300),
    st.booleans(),
    st.integers(0, 3),
)


def check_digest(value):
    want = model.digest_model(value)
    got = pw.whole_body_digest(value)
    if want is model.DECLINED:
        assert got is pw.FALLBACK
    else:
        assert got == want


def check_graph(value):
    want = model.graph_model(value)
    got = pw.independent_primitive_graph(value)
    if want is model.DECLINED:
        assert got is pw.FALLBACK
    else:
        assert_independent_copy(got, value)


@given(model.primitive_values)
def test_digest_of_primitive_values(value):
    check_digest(value)


@given(model.near_primitive_values())
def test_digest_near_the_edges(value):
    check_digest(value)


@given(large_values)
def test_digest_of_large_values(value):
    check_digest(value)


@given(model.primitive_values)
def test_copy_of_primitive_values(value):
    check_graph(value)


@given(model.near_primitive_values())
def test_copy_near_the_edges(value):
    check_graph(value)


@given(values, st.integers(1, 64))
def test_model_streams_the_same_bytes(value, piece):
    # The streaming renderer backs the huge-value tests; it must agree with
    # the plain one however the pieces fall.
    if not model.shape_accepts(value):
        return
    chunks = []
    model.feed_canonical_form(value, chunks.append, piece=piece)
    assert b"".join(chunks) == model.canonical_form(value)
    assert all(len(chunk) >= piece for chunk in chunks[:-1])
    digest = hashlib.sha256()
    model.feed_canonical_form(value, digest.update, piece=piece)
    assert digest.hexdigest() == model.digest_model(value)
