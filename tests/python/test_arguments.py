"""The argument parser, the strict converters, the per-object use flags and the interpreter-lock
helpers, driven through the companion module's Probe class and functions."""

import gc
import sys
import threading
import time
import weakref

import pytest


@pytest.fixture
def probe(vt):
    return vt.Probe()


# Probe.write(a, b, c=None, d=False): a u64, b str, c optional float, d bool; exclusive use.
MATCH_ERRORS = [
    ((), {}, "Probe.write() missing 2 required positional arguments: 'a' and 'b'"),
    ((1,), {}, "Probe.write() missing 1 required positional argument: 'b'"),
    ((1, "b", 2.0, True, 5), {}, "Probe.write() takes from 2 to 4 positional arguments but 5 were given"),
    ((1, "b"), {"e": 3}, "Probe.write() got an unexpected keyword argument 'e'"),
    ((1, "b"), {"a": 3}, "Probe.write() got multiple values for argument 'a'"),
]


@pytest.mark.parametrize("args,kwargs,text", MATCH_ERRORS)
def test_matching_errors(probe, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        probe.write(*args, **kwargs)
    assert str(info.value) == text


def test_matching_error_texts_for_exact_and_keyword_only_signatures(probe):
    with pytest.raises(TypeError, match=r"^Probe\.exact\(\) takes 1 positional arguments but 2 were given$"):
        probe.exact(1, 2)
    with pytest.raises(TypeError) as info:
        probe.exact()
    assert str(info.value) == "Probe.exact() missing 1 required positional argument: 'a'"
    with pytest.raises(TypeError) as info:
        probe.kwonly(1)
    assert str(info.value) == "Probe.kwonly() missing 1 required keyword argument: 'k'"
    with pytest.raises(TypeError) as info:
        probe.kwonly(1, 2)
    assert str(info.value) == "Probe.kwonly() takes 1 positional arguments but 2 were given"
    assert probe.kwonly(1, k=2) == (1, 2, None)
    assert probe.kwonly(a=1, m=3, k=2) == (1, 2, 3)


def test_three_missing_names_are_listed_with_a_serial_comma(vt):
    with pytest.raises(TypeError) as info:
        vt.engine_error()
    assert str(info.value) == "engine_error() missing 3 required positional arguments: 'kind', 'text', and 'mapped'"


def test_arguments_by_position_and_keyword(probe):
    assert probe.write(1, "b") == (1, "b", None, False)
    assert probe.write(b="x", a=2, d=True) == (2, "x", None, True)
    assert probe.write(3, "y", None, False) == (3, "y", None, False)
    assert probe.write(3, "y", c=2) == (3, "y", 2.0, False)


def test_keywords_match_by_text_whatever_string_object_names_them(probe):
    # Names built at run time are equal strings, not the interned ones a call site passes; a str subclass
    # too. Both match as the literal names do, and an unknown or repeated one is refused the same way.
    class Name(str):
        pass

    built = {"".join(["b"]): "x", "".join(["a"]): 2, Name("d"): True}
    assert probe.write(**built) == (2, "x", None, True)
    with pytest.raises(TypeError) as info:
        probe.write(1, "b", **{"".join(["e"]): 3})
    assert str(info.value) == "Probe.write() got an unexpected keyword argument 'e'"
    with pytest.raises(TypeError) as info:
        probe.write(1, "b", **{"".join(["a"]): 3})
    assert str(info.value) == "Probe.write() got multiple values for argument 'a'"
    # A name that is no UTF-8 text (a lone surrogate) is still only an unknown keyword, as the
    # interpreter reports it for its own functions.
    with pytest.raises(TypeError) as info:
        probe.write(1, "b", **{"\udcff": 3})
    assert type(info.value) is TypeError
    assert str(info.value) == "Probe.write() got an unexpected keyword argument '\udcff'"


CONVERSION_ERRORS = [
    # (args, kwargs, exception, exact text)
    (("x", "b"), {}, TypeError, "argument 'a': 'str' object cannot be interpreted as an integer"),
    ((1.0, "b"), {}, TypeError, "argument 'a': 'float' object cannot be interpreted as an integer"),
    ((None, "b"), {}, TypeError, "argument 'a': 'NoneType' object cannot be interpreted as an integer"),
    ((-1, "b"), {}, OverflowError, "can't convert negative int to unsigned"),
    ((2**64, "b"), {}, OverflowError, "int too big to convert"),
    ((1, 2), {}, TypeError, "argument 'b': 'int' object cannot be converted to 'str'"),
    ((1, None), {}, TypeError, "argument 'b': 'NoneType' object cannot be converted to 'str'"),
    ((1, "b", "x"), {}, TypeError, "argument 'c': must be real number, not str"),
    ((1, "b"), {"d": 1}, TypeError, "argument 'd': 'int' object cannot be converted to 'bool'"),
    ((1, "b"), {"d": None}, TypeError, "argument 'd': 'NoneType' object cannot be converted to 'bool'"),
]


@pytest.mark.parametrize("args,kwargs,exc,text", CONVERSION_ERRORS)
def test_conversion_errors_name_the_argument_except_overflow(probe, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        probe.write(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text
    if exc is TypeError:
        assert isinstance(info.value.__cause__, TypeError)  # the conversion's own error


def test_arguments_are_converted_in_signature_order(probe):
    # Both a and b are wrong: the error names the first.
    with pytest.raises(TypeError, match="^argument 'a'"):
        probe.write(b=5, a="x")


def test_use_check_comes_after_matching_and_before_conversion(probe):
    seen = []

    def inside():
        # Count errors come first, even while the object is in use.
        with pytest.raises(TypeError, match="missing"):
            probe.write()
        # A type error would come after the use check: the use conflict is what is reported.
        with pytest.raises(RuntimeError) as info:
            probe.write("not an int", 5)
        seen.append(str(info.value))
        # Shared uses overlap.
        seen.append(probe.read(7))

    probe.hold_shared(inside)
    assert seen == ["Already borrowed", 7]


def test_exclusive_use_excludes_shared_use(probe):
    seen = []

    def inside():
        for call in (lambda: probe.read(1), lambda: probe.read("x")):
            with pytest.raises(RuntimeError) as info:
                call()
            seen.append(str(info.value))
        with pytest.raises(RuntimeError) as info:
            probe.write(1, "b")
        seen.append(str(info.value))

    probe.hold_exclusive(inside)
    assert seen == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]
    # Released afterwards, also after a failing call.
    assert probe.write(1, "b") == (1, "b", None, False)
    with pytest.raises(ZeroDivisionError):
        probe.hold_exclusive(lambda: 1 / 0)
    assert probe.read(2) == 2


def test_write_from_another_thread_while_lock_is_released_is_refused(probe):
    holder = threading.Thread(target=probe.hold_shared_released, args=(1.0,))
    holder.start()
    refusal, read = None, None
    # Until the holder has taken its use the write goes through; then it is refused.
    while holder.is_alive() and refusal is None:
        try:
            probe.write(1, "b")
            time.sleep(0.01)
        except RuntimeError as e:
            refusal = str(e)
            read = probe.read(3)  # shared uses still overlap
    holder.join()
    assert refusal == "Already borrowed" and read == 3
    assert probe.write(1, "b")[0] == 1


def test_use_flags_are_per_object(vt):
    a, b = vt.Probe(), vt.Probe()
    assert a.hold_exclusive(lambda: b.write(1, "x")) == (1, "x", None, False)


CONVERTED = [
    ("u64", 0, 0),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", True, 1),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("i64", -(2**63), -(2**63)),
    ("f64", 3, 3.0),
    ("f64", 1.5, 1.5),
    ("f32", 0.1, 0.10000000149011612),
    ("bool", True, True),
    ("bool", False, False),
    ("str", "中文", "中文"),
    ("opt_u64", None, None),
    ("opt_u64", 5, 5),
    ("vec_u64", [1, 2], [1, 2]),
    ("vec_u64", (1, 2), [1, 2]),
    ("vec_u64", range(3), [0, 1, 2]),
    ("vec_str", ("a", "b"), ["a", "b"]),
]


@pytest.mark.parametrize("kind,value,expected", CONVERTED)
def test_converters_accept(vt, kind, value, expected):
    got = vt.convert(kind, value)
    assert got == expected and type(got) is type(expected)


class Indexable:
    def __index__(self):
        return 42


class Floaty:
    def __float__(self):
        return 2.5


REFUSED = [
    ("u64", 1.0, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("u64", -1, OverflowError, "can't convert negative int to unsigned"),
    ("u32", 2**32, OverflowError, "Python int too large to convert to a 32-bit unsigned integer"),
    ("i64", 2**63, OverflowError, None),
    ("f64", "1.0", TypeError, "argument 'value': must be real number, not str"),
    ("bool", 1, TypeError, "argument 'value': 'int' object cannot be converted to 'bool'"),
    ("str", b"x", TypeError, "argument 'value': 'bytes' object cannot be converted to 'str'"),
    ("opt_u64", "x", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    ("vec_u64", "12", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    ("vec_str", "ab", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    ("vec_u64", 5, TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
    ("vec_u64", {1: 2}, TypeError, "argument 'value': 'dict' object cannot be converted to 'Sequence'"),
    ("vec_u64", [1, -1], OverflowError, "can't convert negative int to unsigned"),
    ("vec_u64", [1, "x"], TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    ("list", (1, 2), TypeError, "argument 'value': 'tuple' object cannot be converted to 'list'"),
    ("dict", [], TypeError, "argument 'value': 'list' object cannot be converted to 'dict'"),
]


@pytest.mark.parametrize("kind,value,exc,text", REFUSED)
def test_converters_refuse(vt, kind, value, exc, text):
    with pytest.raises(exc) as info:
        vt.convert(kind, value)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text


def test_converters_accept_protocols_and_subclasses(vt):
    assert vt.convert("u64", Indexable()) == 42
    assert vt.convert("f64", Floaty()) == 2.5
    assert vt.convert("f64", Indexable()) == 42.0

    class MyList(list):
        pass

    class MyStr(str):
        pass

    mine = MyList([1])
    assert vt.convert("list", mine) is mine
    assert vt.convert("str", MyStr("s")) == "s"


@pytest.fixture
def np():
    return pytest.importorskip("numpy")


def test_numpy_bool_and_integers(vt, np):
    assert vt.convert("bool", np.bool_(True)) is True
    assert vt.convert("bool", np.bool_(False)) is False
    assert vt.convert("u64", np.uint64(2**64 - 1)) == 2**64 - 1
    assert vt.convert("vec_u64", np.arange(3, dtype=np.int64)) == [0, 1, 2]
    with pytest.raises(TypeError, match="^argument 'value': "):
        vt.convert("bool", np.int64(1))


def test_unnamed_conversion_reports_its_own_error(vt):
    with pytest.raises(TypeError) as info:
        vt.convert_direct("abc")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(OverflowError):
        vt.convert_direct([-1])


def test_reference_dropped_without_the_lock_is_released_on_next_entry(vt):
    class Thing:
        pass

    thing = Thing()
    ref = weakref.ref(thing)
    # Garbage left by earlier tests may hold handles whose release enters the module and so empties the
    # queue early: collect it first, and keep the collector from running it in between.
    gc.collect()
    gc.disable()
    try:
        vt.drop_later(thing)  # a thread without the lock drops its reference: queued
        del thing
        assert ref() is not None  # still held by the queue
        vt.noop()
        assert ref() is None
    finally:
        gc.enable()


def test_foreign_thread_takes_the_lock_to_call_python(vt):
    seen = []
    assert vt.call_from_thread(lambda: seen.append(threading.current_thread().name) or 7) == 7
    assert len(seen) == 1 and seen[0] != threading.main_thread().name


class ClaimedLength:
    """A sequence that yields its items but claims, through __len__, to hold many more."""

    def __init__(self, items, claimed):
        self.items = list(items)
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        raise IndexError(i)


# Each call hands one sequence argument whose __len__ lies; the vector element values suit f32 and u64.
LYING_SEQUENCES = [
    ("insert vector", lambda db, seq: db.insert(seq([1, 2, 3, 4]), {})),
    ("search query", lambda db, seq: db.search(seq([1, 2, 3, 4]))),
    ("search_exact query", lambda db, seq: db.search_exact(seq([1, 2, 3, 4]), 1)),
    ("search_batch queries", lambda db, seq: db.search_batch(seq([[1, 2, 3, 4]]))),
    ("search_batch one query", lambda db, seq: db.search_batch([seq([1, 2, 3, 4])])),
    ("batch_insert_with_ids ids", lambda db, seq: db.batch_insert_with_ids(seq([9]), [[1, 2, 3, 4]], [{}])),
    ("neighbors labels", lambda db, seq: db.neighbors(1, labels=seq(["r"]))),
    ("search_graph_first anchors", lambda db, seq: db.search_graph_first([1, 2, 3, 4], seq([1]), 1)),
    ("create_composite_index fields", lambda db, seq: db.create_composite_index(seq(["a", "b"]))),
    ("transaction insert vector", lambda db, seq: db.transaction().insert(seq([1, 2, 3, 4]), {})),
]


@pytest.mark.parametrize("dtype", ["f32", "u64"])
def test_sequence_claiming_a_huge_length_raises_its_own_error(db_path, dtype):
    # The claimed length must not size an allocation: the walk stops with the sequence's own
    # IndexError, never an internal fault, and the handle goes on working.
    from vizodozav import VizodozAV

    db = VizodozAV(db_path, dim=4, dtype=dtype)
    db.insert_with_id(1, [1, 2, 3, 4], {"a": 1, "b": 2})
    db.insert_with_id(2, [1, 2, 3, 5], {})
    db.link(1, 2, "r")
    for claimed in (2**40, sys.maxsize):
        for name, call in LYING_SEQUENCES:
            with pytest.raises(IndexError):
                call(db, lambda items: ClaimedLength(items, claimed))
    # A sequence whose length is true converts as a list does.
    node = db.insert(ClaimedLength([1, 2, 3, 6], 4), {})
    assert db.get(node).vector == [1, 2, 3, 6]
    assert [h.id for h in db.search_exact(ClaimedLength([1, 2, 3, 4], 4), 1)] == [1]
    assert db.neighbors(1, labels=ClaimedLength(["r"], 1)) == [2]
    assert len(db) == 3
    db.close()


def test_hook_query_claiming_a_huge_length_is_discarded(db_path):
    # A hook's replacement query that fails to convert leaves the query as it was; a lying length is
    # such a failure, not a reason to fail the search.
    from vizodozav import VizodozAV

    class Hook:
        def on_pre_search(self, query, ctx):
            return ClaimedLength([0.0, 0.0, 0.0, 1.0], 2**40)

    db = VizodozAV(db_path, dim=4)
    db.insert_with_id(1, [1.0, 0.0, 0.0, 0.0], {})
    db.insert_with_id(2, [0.0, 0.0, 0.0, 1.0], {})
    db.set_hook(Hook())
    assert [h.id for h in db.search([1.0, 0.0, 0.0, 0.0], top_k=1)] == [1]
    assert [[h.id for h in hits] for hits in db.search_batch([[1.0, 0.0, 0.0, 0.0]], top_k=1)] == [[1]]
    db.close()
