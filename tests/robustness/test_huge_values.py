"""Values whose expanded form is far larger than the value itself.

A doubling chain of shared lists (x0 = [1], x(k+1) = [xk, xk]) has k + 1
distinct lists, but its canonical form is 32 * 2**k - 12 bytes: 2 GiB at
k = 26. The digest accepts it (nothing limits size there) and must stream it
with bounded memory; the copy declines it by its cost ceiling from k = 23 on.
"""

import hashlib
from concurrent.futures import ThreadPoolExecutor

import pytest

import kelvaroth.drummelin.qez._primitive_walk as pw
import model
from support import doubling_chain, run_python_report, traced_peak, under_sanitizer

LEVELS = 26
MAX_GROWTH_KIB = 256 * 1024  # of peak resident memory, for 2 GiB of form
MAX_MODEL_BYTES = 32 * 2**20  # the model holds a few pieces of 1 MiB, never the form

MEASURE = r"""
import resource, sys
import kelvaroth.drummelin.qez._primitive_walk as pw
from support import doubling_chain
levels, address_space = int(sys.argv[1]), int(sys.argv[2])
if address_space:
    # Without a sanitizer (which reserves a huge address space) a value
    # built in memory fails fast instead of taking the machine's memory.
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
    limit = size * 1024 + address_space
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
value = doubling_chain(levels, [1])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
digest = pw.whole_body_digest(value)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
report({"digest": digest if digest is not pw.FALLBACK else None, "growth_kib": after - before})
"""


def chain(levels):
    return doubling_chain(levels, [1])


def streamed_model_digest(value):
    digest = hashlib.sha256()
    model.feed_canonical_form(value, digest.update)
    return digest.hexdigest()


def test_the_chain_form_grows_as_stated():
    for levels in range(6):
        assert len(model.canonical_form(chain(levels))) == 32 * 2**levels - 12


@pytest.mark.parametrize("levels", [0, 1, 5, 9, 14])
def test_short_chains_agree_with_the_model(levels):
    value = chain(levels)
    assert pw.whole_body_digest(value) == model.digest_model(value)


def test_copy_declines_the_chain_by_its_cost():
    assert model.limits_row(chain(22)) == (28 * 2**22 - 9, 23)
    assert pw.independent_primitive_graph(chain(16)) == chain(16)
    assert pw.independent_primitive_graph(chain(23)) is pw.FALLBACK
    assert pw.independent_primitive_graph(chain(31)) is pw.FALLBACK


def test_a_two_gigabyte_form_digests_in_bounded_memory():
    address_space = 0 if under_sanitizer() else 1 << 30
    with ThreadPoolExecutor(1) as pool:
        child = pool.submit(run_python_report, MEASURE, str(LEVELS), str(address_space))
        # Meanwhile the model renders the same form piece by piece, in little memory too.
        expected, peak = traced_peak(lambda: streamed_model_digest(chain(LEVELS)))
        report = child.result()
    assert report["growth_kib"] <= MAX_GROWTH_KIB, report
    assert peak <= MAX_MODEL_BYTES, peak
    assert report["digest"] == expected
