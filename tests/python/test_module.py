"""Import of the module: its attributes in registration order, exception classes, record classes."""

import sys

import pytest

import vizodozav

EXCEPTIONS = ["ReadOnlyError", "RecoveryRequiredError", "ImmutableArtifactError", "GenerationBusyError",
              "UnsupportedDatabaseVersionError"]
CLASSES = ["PreparedUql", "VizodozAV", "SearchHit", "GroupedSearchResult", "ReachabilityStep", "ReachabilityResult",
           "Edge", "IncomingEdge", "NodeView", "QueryRow", "HookContext", "Transaction"]
# Classes built by components that register them in their places of the order.
REGISTERED_ELSEWHERE = {"PreparedUql"}
RECORDS = [c for c in CLASSES if c not in REGISTERED_ELSEWHERE | {"VizodozAV", "Transaction"}]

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
    classes = [getattr(first, n) for n in EXCEPTIONS + RECORDS + ["VizodozAV", "Transaction"]]
    del sys.modules["vizodozav"]
    try:
        import vizodozav as again
        assert again is first
        assert [getattr(again, n) for n in EXCEPTIONS + RECORDS + ["VizodozAV", "Transaction"]] == classes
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


def test_database_class_shape():
    cls = vizodozav.VizodozAV
    assert cls.__doc__ == "Python 侧的 VizodozAV 包装器"
    assert cls.__text_signature__ == (
        '(path, dim=1536, dtype="f32", sync_mode="normal", load_text_index=False, auto_build_duroro=True, '
        'expected_nodes=None, memory_limit_mb=0, access_mode="read_write", missing_index_policy="fallback", '
        'max_query_rows=None, row_overflow="throw")')
    assert repr(cls) == "<class 'builtins.VizodozAV'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value).startswith("VizodozAV.__new__() missing 1 required positional argument")
    assert cls.insert.__text_signature__ == "($self, vector, payload)"
    assert cls.update_vector.__text_signature__ == "($self, vector, id)"
    assert cls.close.__doc__ == "显式关闭数据库（落盘后释放资源）"
    assert cls.get_payload.__doc__ == "获取节点的 payload（不含向量，比 get() 更轻量）"
    assert cls.transaction.__doc__.startswith("开启一个轻量级事务，返回 PyTransaction 对象")
    assert cls.patch_payload.__doc__.split("\n")[:5] == [
        "部分更新节点 Payload（$set / $inc / $unset）", "", "只修改指定字段，其他字段保持不变。", "", "示例："]


def test_transaction_class_shape():
    cls = vizodozav.Transaction
    lines = cls.__doc__.split("\n")
    assert lines[0] == "Python 侧的轻量级事务对象" and lines[1] == "" and lines[-1] == "支持上下文管理器 (with 语句)。"
    assert len(lines) == 4
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == "No constructor defined for Transaction"
    assert cls.link.__text_signature__ == '($self, src, dst, label="related", weight=1.0)'
    assert cls.update_vector.__text_signature__ == "($self, id, vector)"
    assert cls.commit.__doc__ == "原子提交事务：Dry-Run 预检 + WAL-first 写入"
