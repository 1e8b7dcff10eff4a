"""The record classes as Python sees them: read-only attributes, which getters give the same object
and which build new lists, the two reprs, and their part in the cycle collector. Instances are made
through the companion module (the public classes have no constructor)."""

import gc
import weakref

import pytest


def test_search_hit_attributes(vt):
    payload = {"k": [1, 2]}
    hit = vt.make_search_hit(2**64 - 1, 0.1, payload)
    assert hit.id == 2**64 - 1
    # The score is the 32-bit value widened exactly.
    assert hit.score == 0.10000000149011612
    assert hit.payload is payload and hit.payload is hit.payload
    hit.payload["k"].append(3)
    assert hit.payload == {"k": [1, 2, 3]}
    assert type(hit).__name__ == "SearchHit"
    assert repr(hit).startswith("<builtins.SearchHit object at ")


def test_search_hit_attribute_reads_by_any_spelling_agree(vt):
    payload = {"k": 1}
    hit = vt.make_search_hit(2**40 + 7, 0.25, payload)
    for name, want in (("id", 2**40 + 7), ("score", 0.25)):
        # A name built at run time is not interned and takes the interpreter's generic lookup.
        built = "".join(list(name))
        assert getattr(hit, name) == getattr(hit, built) == type(hit).__dict__[name].__get__(hit) == want
    assert getattr(hit, "".join(["pay", "load"])) is hit.payload is payload
    # Integers are fresh values on each read; the class's own attributes are still found.
    assert hit.id is not hit.id
    assert hit.__class__ is type(hit) and callable(hit.__sizeof__)
    for missing in ("ids", "".join(["i", "dd"]), "__missing__"):
        with pytest.raises(AttributeError, match=f"object has no attribute '{missing}'"):
            getattr(hit, missing)
    with pytest.raises(TypeError):
        getattr(hit, 1)


@pytest.mark.parametrize("attr", ["id", "score", "payload"])
def test_attributes_are_read_only(vt, attr):
    hit = vt.make_search_hit(1, 0.5, None)
    with pytest.raises(AttributeError):
        setattr(hit, attr, 1)
    with pytest.raises(AttributeError):
        delattr(hit, attr)


def test_records_have_no_attribute_dict_and_no_weak_references(vt):
    hit = vt.make_search_hit(1, 0.5, None)
    with pytest.raises(AttributeError):
        hit.extra = 1
    assert not hasattr(hit, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(hit)


def test_records_do_not_compare_by_value(vt):
    a, b = vt.make_search_hit(1, 0.5, None), vt.make_search_hit(1, 0.5, None)
    assert a != b and a == a


def test_node_view_edges_are_new_objects_on_each_read(vt):
    meta = {"since": 2020}
    vector = [0.5, 1.5]
    node = vt.make_node_view(3, vector, {"name": "n"}, [(4, "knows", 0.25, meta), (5, "likes", 1.0, None)])
    assert node.id == 3 and node.num_edges == 2
    assert node.vector is vector and node.payload is node.payload
    first, second = node.edges, node.edges
    assert first is not second and first[0] is not second[0]
    assert first[0].metadata is second[0].metadata is meta
    assert [(e.target_id, e.label, e.weight, e.metadata) for e in first] == [(4, "knows", 0.25, meta), (5, "likes", 1.0, None)]
    assert type(first[0]).__name__ == "Edge"
    first.clear()  # changing a returned list changes nothing in the record
    assert node.num_edges == 2 and len(node.edges) == 2


def test_edge_and_incoming_edge(vt):
    e = vt.make_edge((9, "related", 0.123457, None))
    assert (e.target_id, e.label, e.weight, e.metadata) == (9, "related", 0.123457, None)
    meta = {"a": 1}
    ie = vt.make_incoming_edge((1, 2, "标签", 2.0, meta))
    assert (ie.source_id, ie.target_id, ie.label, ie.weight) == (1, 2, "标签", 2.0)
    assert ie.metadata is meta
    with pytest.raises(AttributeError):
        ie.label = "x"


def test_reachability_result_lists_are_new_on_each_read(vt):
    meta = {"m": 1}
    r = vt.make_reachability(1, 3, 2, [1, 2, 3], [(1, 2, "a", 1.0, meta), (2, 3, "b", 0.5, None)])
    assert (r.source_id, r.target_id, r.depth) == (1, 3, 2)
    assert r.path == [1, 2, 3] and r.path is not r.path
    steps = r.steps
    assert steps is not r.steps and steps[0] is not r.steps[0]
    assert [(s.from_id, s.to_id, s.label, s.weight) for s in steps] == [(1, 2, "a", 1.0), (2, 3, "b", 0.5)]
    assert steps[0].metadata is r.steps[0].metadata is meta
    assert type(steps[0]).__name__ == "ReachabilityStep"


def test_grouped_search_result_gives_its_lists(vt):
    semantic = [vt.make_search_hit(1, 1.0, None)]
    graph = []
    g = vt.make_grouped(semantic, graph)
    assert g.semantic_hits is semantic and g.graph_hits is graph


def test_hook_context_attributes_and_repr(vt):
    timings, counts, obs = {"graph_expand": 2.5}, {"rerank": 3}, {"node_count": 10}
    custom = {"note": "x"}
    ctx = vt.make_hook_context(timings, counts, custom, obs, False)
    assert ctx.timings is timings and ctx.counts is counts and ctx.observations is obs
    assert ctx.custom_data is custom and ctx.aborted is False
    assert repr(ctx) == "HookContext(aborted=false, timings=\"{'graph_expand': 2.5}\")"
    empty = vt.make_hook_context({}, {}, None, {}, True)
    assert repr(empty) == 'HookContext(aborted=true, timings="{}")'
    with pytest.raises(AttributeError):
        ctx.aborted = True


class BadRepr(dict):
    def __repr__(self):
        raise ValueError("no repr")


def test_hook_context_repr_of_a_failing_dict_repr_is_empty(vt):
    ctx = vt.make_hook_context(BadRepr(), {}, None, {}, False)
    assert repr(ctx) == 'HookContext(aborted=false, timings="")'


QUOTED = [
    ("plain", '"plain"'),
    ('say "hi"', '"say \\"hi\\""'),
    ("back\\slash", '"back\\\\slash"'),
    ("line\nfeed\ttab\rret\0nul", '"line\\nfeed\\ttab\\rret\\0nul"'),
    ("中文 and 'single'", "\"中文 and 'single'\""),
    ("bell\x07", '"bell\\u{7}"'),
    ("zero\u200bwidth", '"zero\\u{200b}width"'),
    ("del\x7f", '"del\\u{7f}"'),
    # Combining marks are written as escapes; the letter they would join stays as it is.
    ("e\u0301t\u00e9", '"e\\u{301}t\u00e9"'),
    ("enclosed\u20dd", '"enclosed\\u{20dd}"'),
]


@pytest.mark.parametrize("text,quoted", QUOTED)
def test_quoted_literal(vt, text, quoted):
    assert vt.quoted_literal(text) == quoted


def test_query_row_repr(vt):
    row = {"a": (1, {"name": 'x"y'})}
    qr = vt.make_query_row(row)
    assert qr.row is row
    assert repr(qr) == "QueryRow(\"{'a': (1, {'name': 'x\\\"y'})}\")"


def test_records_take_part_in_the_cycle_collector(vt):
    class Holder:
        pass

    holder = Holder()
    hit = vt.make_search_hit(1, 0.5, holder)
    holder.hit = hit  # hit -> holder -> hit
    node = vt.make_node_view(1, [], None, [(2, "l", 1.0, holder)])
    holder.node = node
    alive = weakref.ref(holder)
    del holder, hit, node
    gc.collect()
    assert alive() is None
