"""Text signatures and documentation of every database method outside the search and query families.

Callers (and their tools) read these: parameter names are what keyword calls use, the defaults are the
documented ones, and methods without documentation text must not grow any.
"""

import pytest

import vizodozav
from vizodozav import VizodozAV

BUDGETS = ('min_depth=1, max_depth=1, labels=None, direction="outgoing", max_visited_nodes=10000, '
           'max_results=10000, max_edges=50000')

SIGNATURES = [
    ("all_node_ids", "($self)"),
    ("batch_insert", "($self, vectors, payloads)"),
    ("batch_insert_with_ids", "($self, ids, vectors, payloads)"),
    ("build_text_index", "($self)"),
    ("close", "($self)"),
    ("compact", "($self)"),
    ("create_bitmap_index", "($self, field)"),
    ("create_composite_index", "($self, fields)"),
    ("create_index", "($self, field)"),
    ("create_ordered_index", "($self, field)"),
    ("delete", "($self, id)"),
    ("dim", "($self)"),
    ("disable_auto_compaction", "($self)"),
    ("drop_bitmap_index", "($self, field)"),
    ("drop_composite_index", "($self, fields)"),
    ("drop_index", "($self, field)"),
    ("drop_ordered_index", "($self, field)"),
    ("enable_auto_compaction", "($self, interval_secs=7200)"),
    ("estimated_memory", "($self)"),
    ("flush", "($self)"),
    ("get", "($self, id)"),
    ("get_edge", "($self, src, dst, label)"),
    ("get_edges", "($self, id)"),
    ("get_incoming_edges", "($self, id, label=None)"),
    ("get_payload", "($self, id)"),
    ("graph_stats", "($self)"),
    ("index_info", "($self)"),
    ("index_keyword", "($self, id, keyword)"),
    ("index_text", "($self, id, text)"),
    ("insert", "($self, vector, payload)"),
    ("insert_with_id", "($self, id, vector, payload)"),
    ("leiden_cluster", "($self, min_community_size=3, max_iterations=15, compute_centroids=True)"),
    ("link", '($self, src, dst, label="related", weight=1.0)'),
    ("migrate", "($self, new_path, new_dim)"),
    ("neighbors", "($self, id, depth=1, labels=None)"),
    ("node_count", "($self)"),
    ("patch_payload", "($self, id, patch)"),
    ("publish_generation_manifest", "($self, generation_id)"),
    ("query_subgraph", f"($self, id, {BUDGETS})"),
    ("reachable", f"($self, id, {BUDGETS})"),
    ("reachable_detailed", f"($self, id, {BUDGETS})"),
    ("repair_graph_indexes", "($self)"),
    ("reserve_nodes", "($self, additional)"),
    ("set_auto_build_duroro", "($self, enabled)"),
    ("set_memory_limit", "($self, mb=0)"),
    ("set_sync_mode", "($self, mode)"),
    ("storage_info", "($self)"),
    ("transaction", "($self)"),
    ("unlink", "($self, src, dst, label=None)"),
    ("update_edge", "($self, src, dst, label, weight=None, metadata=None)"),
    ("update_payload", "($self, id, payload)"),
    ("update_vector", "($self, vector, id)"),
    ("upsert_edge", "($self, src, dst, label, weight=1.0, metadata=None)"),
    ("upsert_with_id", "($self, id, vector, payload)"),
    ("validate_graph", "($self)"),
    ("__enter__", "($self)"),
    ("__exit__", "($self, _exc_type=None, _exc_val=None, _exc_tb=None)"),
]

# Full documentation texts of the methods that have one of a single line or a few.
DOCS = {
    "all_node_ids": "获取所有活跃节点的 ID 列表",
    "close": "显式关闭数据库（落盘后释放资源）",
    "drop_index": "删除属性索引（查询仍可用，退化为全扫描）",
    "estimated_memory": "查询当前估算内存占用（字节）",
    "get_edges": "获取节点的出边列表",
    "get_payload": "获取节点的 payload（不含向量，比 get() 更轻量）",
    "reserve_nodes": "为后续插入主动预留额外节点容量。",
    "set_memory_limit": "设置内核内存预算（MiB），0 表示不限制。",
    "set_sync_mode": '运行时切换 WAL 同步模式: "full" / "normal" / "off"',
    "create_index": "\n".join([
        "创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询", "", "示例：", "```python",
        "db.create_index(\"name\")    # 之后 uql('FIND {name: \"Alice\"} RETURN *') 使用 O(1) 索引",
        'db.create_index("type")', "```"]),
    "migrate": "\n".join([
        "维度迁移：将当前数据库的所有节点和边迁移到一个新维度的数据库。", "",
        "向量会被置零（因为维度变了），需要后续调用 update_vector 按节点 ID 逐个更新。", "",
        "返回需要更新向量的节点 ID 列表。", "", "示例：", "```python",
        'ids = old_db.migrate("new.udb", new_dim=1536)', 'new_db = vizodozav.VizodozAV("new.udb", dim=1536)',
        "for nid in ids:", '    new_vec = new_model.encode(payloads[nid]["text"]).tolist()',
        "    new_db.update_vector(new_vec, nid)", "```"]),
    "leiden_cluster": "\n".join([
        "Leiden 社区聚类", "", "基于图谱边结构进行 Leiden/Louvain 近似社区发现。", "返回一个字典，包含:",
        "- communities: list[list[int]] — 每个社区的节点 ID 列表",
        "- centroids: dict[int, list[float]] — 社区质心向量（可选）", "- num_clusters: int — 发现的社区总数", "",
        "示例：", "```python", "result = db.leiden_cluster(min_community_size=3, max_iterations=15)",
        'for community in result["communities"]:', '    print(f"社区: {community}")', "```"]),
}
# Documented elsewhere in the suite by their first lines only.
DOC_PREFIXES = {"patch_payload", "transaction"}


@pytest.mark.parametrize("name,signature", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_text_signature_and_documentation(name, signature):
    method = getattr(VizodozAV, name)
    assert method.__text_signature__ == signature
    if name in DOCS:
        assert method.__doc__ == DOCS[name]
    elif name not in DOC_PREFIXES:
        assert method.__doc__ is None


def methods_without_parameters():
    """(class, method name) of every method whose text signature names no parameter but the object."""
    found = []
    for cls in (vizodozav.VizodozAV, vizodozav.Transaction, vizodozav.PreparedUql):
        for name in sorted(vars(cls)):
            if getattr(vars(cls)[name], "__text_signature__", None) == "($self)":
                found.append((cls.__name__, name))
    return found


def test_surplus_arguments_to_methods_without_parameters_meet_the_parser_texts(tmp_path):
    # A method without parameters refuses a surplus argument in the words every other method uses,
    # not the interpreter's own ("takes no arguments (1 given)", "takes no keyword arguments"), and
    # before it does anything: the database is still open afterwards.
    db = VizodozAV(str(tmp_path / "db"), dim=2)
    objects = {"VizodozAV": db, "Transaction": db.transaction(),
               "PreparedUql": db.prepare_uql("MATCH (n) RETURN n")}
    found = methods_without_parameters()
    assert {("VizodozAV", "close"), ("VizodozAV", "__enter__"), ("Transaction", "commit"),
            ("PreparedUql", "parameter_names"), ("VizodozAV", "validate_graph")} <= set(found)
    for cls, name in found:
        method = getattr(objects[cls], name)
        with pytest.raises(TypeError) as info:
            method(1)
        assert str(info.value) == f"{cls}.{name}() takes 0 positional arguments but 1 was given"
        with pytest.raises(TypeError) as info:
            method(1, 2)
        assert str(info.value) == f"{cls}.{name}() takes 0 positional arguments but 2 were given"
        with pytest.raises(TypeError) as info:
            method(extra=1)
        assert str(info.value) == f"{cls}.{name}() got an unexpected keyword argument 'extra'"
    assert objects["Transaction"].pending_count() == 0
    db.insert([1.0, 0.0], {})
    assert len(db) == 1
    db.close()
