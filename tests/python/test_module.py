"""Import of the module: its attributes in registration order, exception classes, record classes."""

import sys

import pytest

import vizodozav

EXCEPTIONS = ["ReadOnlyError", "RecoveryRequiredError", "ImmutableArtifactError", "GenerationBusyError",
              "UnsupportedDatabaseVersionError"]
CLASSES = ["PreparedUql", "VizodozAV", "SearchHit", "GroupedSearchResult", "ReachabilityStep", "ReachabilityResult",
           "Edge", "IncomingEdge", "NodeView", "QueryRow", "HookContext", "Transaction"]
# Classes built by components that register them in their places of the order.
REGISTERED_ELSEWHERE = {"PreparedUql", "VizodozAV", "Transaction"}
RECORDS = [c for c in CLASSES if c not in REGISTERED_ELSEWHERE]

RECORD_DOCS = {
    "SearchHit": "Python 侧的查询命中结果",
    "GroupedSearchResult": None,
    "ReachabilityStep": None,
    "ReachabilityResult": None,
    "Edge": None,
    "IncomingEdge": None,
    "NodeView": "Python 侧的节点完整视图",
    "HookContext": "Hook 管线执行上下文（包含各阶段计时统计和自定义数据）",
}


def public_attributes(module):
    return [name for name in vars(module) if not name.startswith("__")]


def test_attributes_in_registration_order():
    expected = EXCEPTIONS + CLASSES + ["init_logger"]
    public = public_attributes(vizodozav)
    # Every attribute is one of the 18, in their order; only classes registered elsewhere may be absent.
    assert public == [name for name in expected if hasattr(vizodozav, name)]
    assert set(expected) - set(public) <= REGISTERED_ELSEWHERE
    assert vizodozav.__doc__ is None


def test_second_import_returns_the_same_module_and_classes():
    first = vizodozav
    classes = [getattr(first, n) for n in EXCEPTIONS + RECORDS]
    del sys.modules["vizodozav"]
    try:
        import vizodozav as again
        assert again is first
        assert [getattr(again, n) for n in EXCEPTIONS + RECORDS] == classes
    finally:
        sys.modules["vizodozav"] = first


def test_import_from_a_subinterpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError) as info:
            interpreters.run_string(interp, "import vizodozav")
        assert "ImportError" in str(info.value)
        assert "subinterpreters" in str(info.value)
    finally:
        interpreters.destroy(interp)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes_derive_directly_from_runtime_error(name):
    cls = getattr(vizodozav, name)
    assert cls.__bases__ == (RuntimeError,)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__module__ == "vizodozav"
    assert cls.__doc__ is None
    # Nothing added to RuntimeError: the message is the single argument.
    assert set(vars(cls)) <= {"__module__", "__doc__", "__weakref__"}
    err = cls("只读数据库不允许执行操作 (Read-only database operation denied): flush")
    assert isinstance(err, RuntimeError)
    assert err.args == ("只读数据库不允许执行操作 (Read-only database operation denied): flush",)


@pytest.mark.parametrize("name", RECORDS)
def test_record_classes_refuse_construction_and_subclassing(name):
    cls = getattr(vizodozav, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        cls(1, payload=2)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class 'builtins.{name}'>"


@pytest.mark.parametrize("name,doc", sorted(RECORD_DOCS.items()))
def test_record_class_documentation(name, doc):
    assert getattr(vizodozav, name).__doc__ == doc


def test_query_row_documentation_has_four_lines():
    lines = vizodozav.QueryRow.__doc__.split("\n")
    assert lines[:3] == ["Python 侧的 Cypher 查询单行结果", "每一行是一个变量名 -> 节点视图的映射",
                         "例如: MATCH (a)-[:knows]->(b) RETURN a, b"]
    assert len(lines) == 4 and lines[3].startswith("则") and lines[3].endswith("各返回对应的节点")
    assert vizodozav.QueryRow.row.__doc__ == "变量名 -> (id, payload_dict)"


def test_hook_context_attribute_documentation():
    hc = vizodozav.HookContext
    assert hc.timings.__doc__ == "各管线阶段的耗时统计（阶段名 → 耗时微秒数）"
    assert hc.counts.__doc__ == "每阶段候选数量"
    assert hc.custom_data.__doc__ == "Hook 注入的自定义数据"
    assert hc.observations.__doc__ is None
    assert hc.aborted.__doc__ == "管线是否被 Hook 提前终止"


def test_init_logger_signature():
    assert vizodozav.init_logger.__text_signature__ == "()"
    assert vizodozav.init_logger.__doc__ is None
    assert vizodozav.init_logger.__module__ == "vizodozav"
    with pytest.raises(TypeError):
        vizodozav.init_logger(1)
