"""The typed canonical form as both digest paths feed it, the string escaper,
the streaming writer's chunking and the JsonBuffer type."""

import copy
import gc
import hashlib
import itertools
import json
import pickle
import sys
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import corpus
from digest_paths import (
    CHUNK,
    PATHS,
    RecordingHashlib,
    sha,
    small_interpreter,
    small_native,
    streamed,
)
from model import canonical_form, json_string, primitive_values


@pytest.fixture(params=sorted(PATHS))
def form_of(request, pw):
    """The bytes one of the three ways feeds the digest for a value."""
    feed = PATHS[request.param]
    return lambda value: feed(pw, value)


WORKED = [
    (None, b'["NoneType",null]'),
    (True, b'["bool",true]'),
    (False, b'["bool",false]'),
    (0, b'["int",0]'),
    (-42, b'["int",-42]'),
    (2**64, b'["int",18446744073709551616]'),
    (1.0, b'["float64","0x1.0000000000000p+0"]'),
    (0.1, b'["float64","0x1.999999999999ap-4"]'),
    (-2.75, b'["float64","-0x1.6000000000000p+1"]'),
    (-0.0, b'["float64","-0x0.0p+0"]'),
    (5e-324, b'["float64","0x0.0000000000001p-1022"]'),
    ("", b'["str",""]'),
    ('a"b\\c', b'["str","a\\"b\\\\c"]'),
    ("\n\t/", b'["str","\\n\\t/"]'),
    ("\x00\x7f", b'["str","\\u0000\\u007f"]'),
    ("\u00e9", b'["str","\\u00e9"]'),
    ("\U0001f600", b'["str","\\ud83d\\ude00"]'),
    ("\ud800", b'["str","\\ud800"]'),
    (b"", b'["bytes",""]'),
    (b"\x00\xffAZ", b'["bytes","00ff415a"]'),
    ((), b'["tuple",[]]'),
    ([], b'["list",[]]'),
    ([1, "a"], b'["list",[["int",1],["str","a"]]]'),
    ((None, (True,)), b'["tuple",[["NoneType",null],["tuple",[["bool",true]]]]]'),
    ({}, b'["dict",[]]'),
    ({"b": 1, "a": None}, b'["dict",[["a",["NoneType",null]],["b",["int",1]]]]'),
    (
        {"a": [1, 2.5], "b": (None, b"\x00\xff")},
        b'["dict",[["a",["list",[["int",1],["float64","0x1.4000000000000p+1"]]]],'
        b'["b",["tuple",[["NoneType",null],["bytes","00ff"]]]]]]',
    ),
]


@pytest.mark.parametrize("value, form", WORKED, ids=[repr(v)[:40] for v, _ in WORKED])
def test_worked_examples(form_of, value, form):
    assert form_of(value) == form
    assert canonical_form(value) == form


def test_kinds_that_compare_equal_differ(form_of):
    forms = [form_of(v) for v in (1, 1.0, True, (1,), [1])]
    assert len(set(forms)) == len(forms)


def test_dict_form_ignores_insertion_order_and_repeats_shared_values(form_of):
    assert form_of({"x": 1, "y": 2}) == form_of({"y": 2, "x": 1})
    inner = [1]
    assert form_of([inner, inner]) == b'["list",[["list",[["int",1]]],["list",[["int",1]]]]]'


KEY_ORDERS = [
    # code point order, not the order of the escaped or UTF-16 text
    (
        ["b", "a", "B", "", "ab", "\u00e9", "\U0001f600", "\uffff"],
        ["", "B", "a", "ab", "b", "\u00e9", "\uffff", "\U0001f600"],
    ),
    (["#", '"'], ['"', "#"]),
    (["\\", "["], ["[", "\\"]),
    (["\U0001f600", "\uffff", "\ud83d"], ["\ud83d", "\uffff", "\U0001f600"]),
    (["ab", "a", "a\x00"], ["a", "a\x00", "ab"]),
    (["\u0100", "\xff", "\U00010000", "~"], ["~", "\xff", "\u0100", "\U00010000"]),
]


@pytest.mark.parametrize("keys, ordered", KEY_ORDERS)
def test_dict_key_order(form_of, keys, ordered):
    value = {key: index for index, key in enumerate(keys)}
    expected = (
        b'["dict",['
        + b",".join(b"[%s,%s]" % (json_string(key).encode(), canonical_form(value[key])) for key in ordered)
        + b"]]"
    )
    assert form_of(value) == expected


@settings(max_examples=60, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    keys=st.sets(st.text("ab\u00e9\U0001f600", min_size=0, max_size=24), max_size=30),
    prefix=st.text("xyz", max_size=20),
)
def test_key_order_with_long_common_prefixes(pw, keys, prefix):
    value = {prefix + key: len(key) for key in keys}
    form = canonical_form(value)
    assert small_native(pw, value) == form
    assert streamed(pw, value) == form


# Dicts of more than 48 keys are sorted on a prefix of each key taken after
# the code points all keys share; prefixes tie for keys that differ only past
# it, for a key that is a prefix of another and for U+0000 against its end.
LARGE_DICT_ALPHABETS = ["ab\x00", "ab\x00\xe9\xff", "a\x00\u0100\uffff", "a\x00\ud800\U0001f600\U0010ffff"]


@settings(max_examples=40, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data(), alphabet=st.sampled_from(LARGE_DICT_ALPHABETS), prefix=st.text("k\xe9\u4e2d", max_size=12))
def test_large_dict_key_order(pw, data, alphabet, prefix):
    keys = data.draw(st.sets(st.text(alphabet, max_size=14), min_size=49, max_size=120))
    narrow = data.draw(st.booleans())  # keys all of one-byte storage, or mixed with wider ones
    value = {
        (prefix.encode("latin-1", "ignore").decode("latin-1") if narrow else prefix) + key: i
        for i, key in enumerate(keys)
    }
    form = canonical_form(value)
    assert small_native(pw, value) == form
    assert streamed(pw, value) == form


@pytest.mark.parametrize(
    "keys",
    [
        [f"key{i:06d}" for i in range(2000)],
        [f"{i:06d}" * 3 for i in range(500)],  # ties on every prefix but the first
        ["x" * i for i in range(100)],  # each a prefix of the next
        ["x" * i + "\x00" for i in range(100)] + ["x" * i for i in range(100)],
        [chr(c) for c in range(0x20, 0x2000, 7)] + [chr(c) for c in range(0x10000, 0x10400, 13)],
        # neighbouring code points of every width at every place of the prefix
        [
            "".join(p)
            for n in (1, 2, 3, 4)
            for p in itertools.product("\x00ab\xff\u0100\uffff\U00010000\U0010ffff", repeat=n)
            if n < 4 or p[0] == "a"
        ],
    ],
)
def test_large_dict_key_order_cases(form_of, keys):
    import random

    random.Random(5).shuffle(keys)
    value = {key: None for key in keys}
    assert form_of(value) == canonical_form(value)


# Dicts of 8 to 48 keys, all of one-byte storage, are sorted on their first
# eight bytes first: keys of every length up to and past eight, each byte
# of them low or high in turn, and prefixes of each other.
NARROW_KEYS = sorted(
    {""}
    | {"a" * n for n in range(1, 11)}
    | {
        "a" * place + low_or_high + "a" * (n - place - 1)
        for n in range(1, 11)
        for place in range(n)
        for low_or_high in "\x00\xff"
    }
)


@pytest.mark.parametrize("count", [8, 9, 16, 31, 48])
def test_narrow_keys_tying_on_their_first_bytes(form_of, count):
    import random

    rng = random.Random(count)
    for _ in range(4):
        value = {key: None for key in rng.sample(NARROW_KEYS, count)}
        assert form_of(value) == canonical_form(value)


def test_records_sharing_key_objects(form_of):
    # Parsed records share their key objects; dicts with the same keys in
    # the same or another insertion order, with subsets of them and with
    # equal keys that are other objects must each come out sorted.
    import random

    rng = random.Random(7)
    keys = [f"field_{i:02d}_{'x' * (i % 5)}" for i in range(60)]
    records = []
    for n in (2, 3, 8, 16, 17, 40, 48, 49, 60):
        chosen = rng.sample(keys, n)
        for _ in range(4):
            records.append({key: len(records) for key in chosen})  # same order
        rng.shuffle(chosen)
        records.append({key: None for key in chosen})  # same keys, other order
        records.append({key: True for key in chosen[: n // 2]})  # a subset
        records.append({"".join(list(key)): 1.5 for key in chosen})  # equal, not the same
    value = {"records": records}
    assert form_of(value) == canonical_form(value)


# Keys that a remembered order marks plain are copied as they are, the others
# escaped: lengths on both sides of each word the copy takes, and keys with a
# character that is escaped, in one-byte storage or wider, side by side.
PLAIN_AND_ESCAPED_KEYS = [
    "",
    "a",
    "ab",
    "abc",
    "abcd",
    "abcdefg",
    "abcdefgh",
    "abcdefghi",
    "p" * 15,
    "p" * 16,
    "p" * 17,
    "q" * 41,
    'a"b',
    "a\\b",
    "tab\there",
    "\x7f",
    "~ !",
    "caf\xe9",
    "\u4e2d",
    "x\U0001f600",
]


@pytest.mark.parametrize("size", [2, 3, 5, 8, 20])
def test_records_with_plain_and_escaped_keys(pw, form_of, size):
    # Records of the same key objects, enough of them that their order is
    # remembered and then found, with values written in place and the
    # general way.
    keys = PLAIN_AND_ESCAPED_KEYS
    records = [
        {keys[(start + i) % len(keys)]: [n] if (n + i) % 3 == 0 else n for i in range(size)}
        for start in range(0, len(keys), 3)
        for n in range(12)
    ]
    form = canonical_form(records)
    assert form_of(records) == form
    assert pw.whole_body_digest(records) == sha(form)
    # Across a cut, at every offset of an entry or two: a key that does not
    # fit before the cut goes through the sink.
    opening = b'["list",['
    repeats = CHUNK // len(form) + 2
    block = opening + b",".join([form[len(opening) : -2]] * repeats) + b"]]"
    for shift in range(48):
        pad = "p" * shift
        assert streamed(pw, [pad, records * repeats]) == opening + canonical_form(pad) + b"," + block + b"]]"


@pytest.mark.parametrize("length", [2, 3, 6, 11])
def test_dicts_of_new_keys_at_addresses_freed_by_earlier_ones(pw, length):
    # Each dict's keys are new objects of one size, made as the last dict's
    # are freed, so they mostly take the addresses those had, with other
    # texts (some escaped) in another order: an order kept from an earlier
    # call is only a guess, and a key of a new text is escaped anew.
    import random

    rng = random.Random(length)
    alphabet = 'abcdef"\\\t'
    addresses = set()
    reused = 0
    for round_ in range(150):
        texts = ["".join(rng.choice(alphabet) for _ in range(length)) + f"{i:x}" for i in range(12)]
        value = {"".join(list(text)): round_ for text in texts}
        ids = tuple(map(id, value))
        reused += ids in addresses
        addresses.add(ids)
        assert pw.whole_body_digest(value) == sha(canonical_form(value))
        del value, texts
    if reused == 0:  # under a sanitizer's allocator, which keeps freed addresses back
        pytest.skip("no new dict took the addresses of an earlier one's keys")


ESCAPES = [
    ('"', '"\\""'),
    ("\\", '"\\\\"'),
    ('"#', '"\\"#"'),
    ("/", '"/"'),
    ("\b\t\n\f\r", '"\\b\\t\\n\\f\\r"'),
    ("\x00\x01\x1f", '"\\u0000\\u0001\\u001f"'),
    ("\x0b\x0e", '"\\u000b\\u000e"'),
    (" ~", '" ~"'),
    ("\x7f", '"\\u007f"'),
    ("\x80\xff", '"\\u0080\\u00ff"'),  # one-byte storage, read unsigned
    ("\u0100\u4e2d\uffff", '"\\u0100\\u4e2d\\uffff"'),
    ("\ud800\udfff", '"\\ud800\\udfff"'),  # lone surrogates, as they are
    ("\U00010000", '"\\ud800\\udc00"'),
    ("\U0001f600", '"\\ud83d\\ude00"'),
    ("\U0010ffff", '"\\udbff\\udfff"'),
    ('a\u00e9\U0001f600"', '"a\\u00e9\\ud83d\\ude00\\""'),
]


@pytest.mark.parametrize("text, escaped", ESCAPES)
def test_string_escapes(form_of, text, escaped):
    assert form_of(text) == b'["str",' + escaped.encode() + b"]"
    assert json_string(text) == escaped


def test_every_control_and_latin1_character(form_of):
    text = "".join(map(chr, range(256)))
    assert form_of(text) == canonical_form(text)
    assert form_of(text) == b'["str",' + json.dumps(text).encode() + b"]"


SPECIALS = ['"', "\\", "\n", "\x00", "\x1f", " ", "~", "\x7f", "\x80", "\xe9", "\xff"]


@pytest.mark.parametrize("filler", ["a", "\xe0", "\u4e2d", "\U0001f600"])
def test_escapes_at_every_place_of_short_texts(form_of, filler):
    # Texts of 0 to 19 code points with one character needing (or not
    # needing) an escape at each place: the lengths and offsets where the
    # escaper switches between whole words and single code points.
    texts = {}
    for length in range(20):
        texts[f"plain {length}"] = filler * length
        for place in range(length):
            for special in SPECIALS:
                text = filler * place + special + filler * (length - place - 1)
                texts[f"{length} {place} {special!r}"] = text
    assert form_of(texts) == canonical_form(texts)


# Code points that take \uXXXX: every hex digit in each of the four places,
# lone surrogates, and both ends of the two-byte range.
WIDE = "\u0080\u0123\u4567\u89ab\ucdef\ufedc\uba98\u7654\u3210\ud800\udbff\udc00\udfff\uffff\u0100\u07ff\u8000"
RUN_ENDS = ["", "a", '"', "\\", "\n", "\x00", "\x1f", "\x7f", "\U00010000", "\U0001f600", "\U0010ffff"]


@pytest.mark.parametrize("wider", ["", "\U0001f600"], ids=["two-byte", "four-byte"])
def test_runs_of_u_escapes_of_every_length(form_of, wider):
    # Runs of 0 to 26 such code points, each ended or broken by another
    # kind, in two- and four-byte storage: the lengths and ends around the
    # eight in a row that are escaped at once, and the last code point.
    texts = []
    for length in range(27):
        run = (WIDE * 2)[length % 5 : length % 5 + length]
        for end in RUN_ENDS:
            texts += [wider + run + end, run + end + run + wider]
    for text in texts:
        assert form_of(text) == b'["str",' + json.dumps(text).encode() + b"]", ascii(text)
    assert form_of({text: text for text in texts}) == canonical_form({text: text for text in texts})


@pytest.mark.parametrize("wider", ["", "\U0001f600"], ids=["two-byte", "four-byte"])
@pytest.mark.parametrize("shift", [0, 3])
def test_every_two_byte_code_point_in_one_run(form_of, wider, shift):
    # U+0080 to U+FFFF in a row, cut by the stream at several places.
    text = "a" * shift + "".join(map(chr, range(0x80, 0x10000))) + wider
    assert form_of(text) == b'["str",' + json.dumps(text).encode() + b"]"


BYTES = [
    b"",
    bytes(range(256)),
    b"\xff",
    bytes(4096),
    bytes(range(256)) * 16 + b"\x7f",  # 4097 bytes
    bytes(range(251)) * 300,  # crosses 64 KiB boundaries on the stream
]


@pytest.mark.parametrize("data", BYTES, ids=lambda b: f"{len(b)} bytes")
def test_bytes_as_hex(form_of, data):
    assert form_of(data) == b'["bytes","' + data.hex().encode() + b'"]'


INTS = [
    # around the compact ints (below 2**30 in magnitude) and their digit groups
    9,
    10,
    -99,
    100,
    9999,
    -10000,
    99999999,
    10**8,
    10**9,
    -(2**30 - 1),
    2**30 - 1,
    2**30,
    -(2**30),
    2**31 - 1,
    2**31,
    2**63 - 1,
    2**63,
    -(2**63),
    -(2**63) - 1,
    2**64 - 1,
    -(2**64),
    10**19,
    -(10**19),
    10**20,
    7**300,
    -(7**300),
]


@pytest.mark.parametrize("number", INTS)
def test_integer_text_around_the_machine_word(pw, form_of, number):
    form = b'["int",%d]' % number
    assert form_of(number) == form
    # in place, as a list element and as a dict value
    in_place = b'["list",[%s,["dict",[["k",%s]]]]]' % (form, form)
    assert form_of([number, {"k": number}]) == in_place
    assert pw.whole_body_digest([number, {"k": number}]) == sha(in_place)


@pytest.mark.parametrize("path", sorted(PATHS))
def test_integer_beyond_str_limit_raises_its_value_error(pw, path):
    huge = 10 ** (sys.get_int_max_str_digits() + 10)
    with pytest.raises(ValueError) as caught:
        str(huge)
    with pytest.raises(ValueError) as raised:
        PATHS[path](pw, huge)
    assert str(raised.value) == str(caught.value)


@settings(max_examples=300, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(x=st.floats(allow_nan=False, allow_infinity=False))
def test_native_float_text_matches_float_hex(pw, x):
    expected = b'["float64","' + x.hex().encode() + b'"]'
    assert small_native(pw, x) == expected
    assert streamed(pw, x) == expected


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow]
)
@given(value=primitive_values)
def test_paths_feed_identical_bytes(pw, value):
    form = canonical_form(value)
    assert small_native(pw, value) == form
    assert streamed(pw, value) == form
    assert small_interpreter(pw, value) == form
    pw.json, pw.hashlib = json, hashlib
    assert pw.whole_body_digest(value) == hashlib.sha256(form).hexdigest()


@settings(max_examples=100, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=st.text(st.characters(exclude_categories=())))
def test_escaper_on_any_text(pw, text):
    form = b'["str",' + json.dumps(text).encode() + b"]"
    assert small_native(pw, text) == form
    assert streamed(pw, text) == form


@pytest.mark.parametrize("name", corpus.DOCUMENTS)
def test_documents(pw, name):
    document = corpus.load(name)
    form = canonical_form(document)
    assert small_native(pw, document) == form
    assert small_interpreter(pw, document) == form
    assert streamed(pw, document) == form


# --- chunking ---------------------------------------------------------------------


def stream_chunks(pw, value, on_update=None):
    recorder = RecordingHashlib(on_update)
    pw.hashlib = recorder
    result = pw.whole_body_digest(value)
    digest = recorder.digest
    assert result == sha(digest.data)
    return digest


def list_with_form_size(total):
    """A large value whose form is exactly `total` bytes."""
    rest = [None] * 256
    fixed = len(canonical_form([""] + rest))
    return ["x" * (total - fixed)] + rest


@pytest.mark.parametrize(
    "total, sizes",
    [
        (65535, [65535]),
        (65536, [65536]),
        (65537, [65536, 1]),
        (100 + 200_000, [65536, 65536, 65536, 3492]),
        (3 * CHUNK, [CHUNK] * 3),
    ],
)
def test_stream_cut_points(pw, total, sizes):
    value = list_with_form_size(total)
    digest = stream_chunks(pw, value)
    assert digest.sizes == sizes
    assert digest.data == canonical_form(value)


@pytest.mark.parametrize(
    "unit",
    ["\x01", "\u00e9", "\u4e2d", "\U0001f600", '"', "ab", "\\\n", "\x00a\u00ff"],
)
def test_escapes_straddling_cut_points(pw, unit):
    # Units of 1 to 12 output bytes, repeated past several boundaries at
    # every offset, so some escape is split by a cut point.
    text = "".join(unit * n + "." for n in range(1, 40)) * 200
    value = [text, text[1:], text[2:]] + [None] * 256
    digest = stream_chunks(pw, value)
    assert digest.data == canonical_form(value)
    assert all(size == CHUNK for size in digest.sizes[:-1])


def test_bytes_straddling_cut_points(pw):
    # Odd offsets put the two hex digits of one byte on both sides of a cut.
    value = [b"\xab" * 40001, "x", b"\xcd" * 40000, b"", bytes(range(256)) * 99] + [None] * 256
    digest = stream_chunks(pw, value)
    assert digest.data == canonical_form(value)
    assert all(size == CHUNK for size in digest.sizes[:-1])


@pytest.mark.parametrize("filler", [0, 1, 7, 13])
def test_short_bytes_in_runs_across_cut_points(pw, filler):
    # Short bytes are written in place among other scalars until one no
    # longer fits before the end of the block.
    value = ["y" * filler] + [bytes([i % 256]) * (i % 23) for i in range(9000)]
    digest = stream_chunks(pw, value)
    assert digest.data == canonical_form(value)
    assert all(size == CHUNK for size in digest.sizes[:-1])


IN_PLACE_ITEMS = [
    None,
    True,
    False,
    0,
    -7,
    2**63 - 1,
    -(2**63),
    2**64,
    0.1,
    -5e-324,
    -1.5e308,
    "",
    "k\u00e9\n",
    "\U0001f600x",
    b"",
    b"\x00\xff",
    [],
    {},
    (),
]


@pytest.mark.parametrize("item", IN_PLACE_ITEMS, ids=repr)
def test_in_place_forms_at_every_offset_before_a_cut(pw, item):
    # Each form written in place checks its own room. Shifted across every
    # offset before a cut, as list elements and as dict values, a form is
    # written whole in place or whole through the sink, on every path.
    form = len(canonical_form(item))
    count = CHUNK // form + 2
    rest = [[item] * count, {f"k{i:05d}": item for i in range(count)}] + [None] * 256
    opening = b'["list",['
    tail = canonical_form(rest)[len(opening) :]
    real_hashlib = pw.hashlib
    for shift in range(form + 12):
        pad = "p" * shift
        value = [pad] + rest
        expected = opening + canonical_form(pad) + b"," + tail
        assert pw.whole_body_digest(value) == sha(expected)
        digest = stream_chunks(pw, value)
        assert digest.data == expected
        assert all(size == CHUNK for size in digest.sizes[:-1])
        pw.hashlib = real_hashlib


def test_small_path_is_one_update(pw):
    value = {"k": ["x" * 100_000, b"\x00" * 50_000]}
    for feed in (small_native, small_interpreter):
        assert feed(pw, value) == canonical_form(value)


# --- JsonBuffer ---------------------------------------------------------------------


class Sink:
    def update(self, chunk):
        pass


def test_json_buffer_type(pw):
    assert pw.JsonBuffer.__name__ == "JsonBuffer"
    assert pw.JsonBuffer.__module__ == "kelvaroth.drummelin.qez._primitive_walk"
    assert pw.JsonBuffer.__qualname__ == "JsonBuffer"
    buffer = pw.JsonBuffer(Sink())
    assert type(buffer) is pw.JsonBuffer
    assert pw.JsonBuffer(digest=Sink()) is not None
    assert pw.JsonBuffer(None) is not None  # the digest is not checked


def test_json_buffer_is_a_static_type(pw):
    # Py_TPFLAGS_IMMUTABLETYPE, BASETYPE, READY and HAVE_GC; not HEAPTYPE.
    assert pw.JsonBuffer.__flags__ == (1 << 8) | (1 << 10) | (1 << 12) | (1 << 14)
    assert pw.JsonBuffer.__doc__ is None
    assert pw.JsonBuffer.__bases__ == (object,)
    assert sorted(pw.JsonBuffer.__dict__) == ["__doc__", "__new__", "__reduce__", "__setstate__"]
    assert (pw.JsonBuffer.__itemsize__, pw.JsonBuffer.__dictoffset__) == (0, 0)
    assert pw.JsonBuffer.__weakrefoffset__ == 0
    with pytest.raises(TypeError, match="immutable type"):
        pw.JsonBuffer.extra = 1


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "JsonBuffer() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, "JsonBuffer() takes exactly 1 positional argument (2 given)"),
        ((1, 2), {"digest": 3}, "JsonBuffer() takes exactly 1 positional argument (2 given)"),
        ((1,), {"digest": 2}, "JsonBuffer() got multiple values for keyword argument 'digest'"),
        ((), {"x": 1}, "JsonBuffer() got an unexpected keyword argument 'x'"),
        ((), {"digest": 1, "x": 2}, "JsonBuffer() got an unexpected keyword argument 'x'"),
        ((1,), {"x": 2}, "JsonBuffer() got an unexpected keyword argument 'x'"),
    ],
)
def test_json_buffer_construction_errors(pw, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        pw.JsonBuffer(*args, **kwargs)
    assert str(raised.value) == message


def test_json_buffer_hides_its_fields(pw):
    buffer = pw.JsonBuffer(Sink())
    for name in ("digest", "data", "__dict__", "flush", "put", "literal"):
        with pytest.raises(AttributeError):
            getattr(buffer, name)
    with pytest.raises(AttributeError):
        buffer.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(buffer)


@pytest.mark.parametrize(
    "refuse",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda b: pickle.dumps(b, protocol=0)],
    ids=["pickle", "copy", "deepcopy", "pickle0"],
)
def test_json_buffer_refuses_pickling(pw, refuse):
    with pytest.raises(TypeError, match="pickle"):
        refuse(pw.JsonBuffer(Sink()))


def test_json_buffer_pickling_hooks_check_arguments(pw):
    buffer = pw.JsonBuffer(Sink())
    with pytest.raises(TypeError, match="pickle"):
        buffer.__reduce__()
    with pytest.raises(TypeError, match="pickle"):
        buffer.__setstate__({})
    with pytest.raises(TypeError, match="takes no arguments"):
        buffer.__reduce__(1)
    with pytest.raises(TypeError, match="exactly one argument"):
        buffer.__setstate__()


def test_json_buffer_subclass_and_collection(pw):
    finalised = []

    class Buffer(pw.JsonBuffer):
        def __del__(self):
            finalised.append(True)

    class Cyclic:
        def update(self, chunk):
            pass

    digest = Cyclic()
    buffer = Buffer(digest)
    assert isinstance(buffer, pw.JsonBuffer)
    digest.buffer = buffer  # a cycle through the buffer's digest reference
    alive = weakref.ref(digest)
    del buffer, digest
    gc.collect()
    assert alive() is None
    assert finalised == [True]


def test_json_buffer_tracks_its_digest_for_gc(pw):
    digest = Sink()
    buffer = pw.JsonBuffer(digest)
    assert gc.is_tracked(buffer)
    assert digest in gc.get_referents(buffer)
