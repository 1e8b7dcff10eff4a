"""patch_payload: $set, $inc and $unset on a node's payload object."""

import os

import pytest

from vizodozav import VizodozAV

API_REMOVED = ("API 已移除 (API removed): patch_payload(普通对象简写)；请改用 patch_payload({\"$set\": {...}}) 或 "
               "update_payload() (use patch_payload({\"$set\": {...}}) 或 update_payload() instead)")


def wal_size(path):
    return os.path.getsize(path + ".wal")


@pytest.fixture
def db(db_path):
    return VizodozAV(db_path, dim=1)


# (stored payload, patch, payload after the patch)
PATCHES = [
    ({"visits": 1}, {"$inc": {"visits": 1}}, {"visits": 2}),
    ({"v": 1.5}, {"$inc": {"v": 0.5}}, {"v": 2}),
    ({"v": 1}, {"$inc": {"v": 0.25}}, {"v": 1.25}),
    ({}, {"$inc": {"v": -3}}, {"v": -3}),
    # Integers stay exact.
    ({"v": 2**53 + 1}, {"$inc": {"v": 1}}, {"v": 2**53 + 2}),
    ({"v": 2**63 - 1}, {"$inc": {"v": 1}}, {"v": 2**63}),
    ({"v": 2**64 - 2}, {"$inc": {"v": 1}}, {"v": 2**64 - 1}),
    ({"v": -2**63 + 1}, {"$inc": {"v": -1}}, {"v": -2**63}),
    ({}, {"$inc": {"v": 2**64 - 1}}, {"v": 2**64 - 1}),
    # With a float the sum is a float, an int only where it is exact and integral.
    ({"v": 2**63}, {"$inc": {"v": 1.5}}, {"v": 9.223372036854776e18}),
    ({"v": 2.0**63}, {"$inc": {"v": 0.0}}, {"v": 2**63}),
    ({"v": 2**53}, {"$inc": {"v": 1.0}}, {"v": 9007199254740992.0}),
    # $set comes first, $inc reads its value, $unset ignores its values.
    ({"n": 1, "old": 1}, {"$unset": {"old": False}, "$inc": {"n": 2}, "$set": {"n": 10}}, {"n": 12}),
    ({"a": 1}, {"$set": 5}, {"a": 1}),
    ({"a": 1}, {"$unset": ["a"]}, {"a": 1}),
    ({"a": 1}, {"$set": {"b": {"c": [None]}}, "other": 1}, {"a": 1, "b": {"c": [None]}}),
]


@pytest.mark.parametrize("before,patch,after", PATCHES)
def test_patch(db, before, patch, after):
    db.insert([1.0], before)
    assert db.patch_payload(1, patch) is None
    result = db.get_payload(1)
    assert result == after
    assert [type(v) for v in result.values()] == [type(v) for v in after.values()]


def test_keys_come_back_sorted(db):
    db.insert([1.0], {"b": 1})
    db.patch_payload(1, {"$set": {"c": 1, "a": 1}})
    assert list(db.get_payload(1)) == ["a", "b", "c"]


# (stored payload, $inc operand, the refusal's reason) -- each refused with nothing changed. A delta
# or a target that is not a number used to replace the target or be ignored; an integer sum beyond
# 64 bits used to become a rounded float.
INC_REFUSALS = [
    ({"v": "text"}, {"v": 4}, "$inc 的目标字段不是数字 ($inc target is not a number): v"),
    ({"v": True}, {"v": 1}, "$inc 的目标字段不是数字 ($inc target is not a number): v"),
    ({"v": None}, {"v": 1}, "$inc 的目标字段不是数字 ($inc target is not a number): v"),
    ({"v": [1]}, {"v": 1}, "$inc 的目标字段不是数字 ($inc target is not a number): v"),
    ({"v": 7}, {"v": "a"}, "$inc 的增量不是数字 ($inc delta is not a number): v"),
    ({"v": 7}, {"v": True}, "$inc 的增量不是数字 ($inc delta is not a number): v"),
    ({}, {"v": None}, "$inc 的增量不是数字 ($inc delta is not a number): v"),
    ({"v": 7}, {"v": {"x": 1}}, "$inc 的增量不是数字 ($inc delta is not a number): v"),
    # The first key in order is fine, the second fails: nothing of the patch is kept.
    ({"a": 1, "b": "x"}, {"a": 1, "b": 1}, "$inc 的目标字段不是数字 ($inc target is not a number): b"),
    ({"v": 2**64 - 1}, {"v": 1},
     "$inc 结果超出 64 位整数范围 ($inc result outside the 64-bit integer range): v"),
    ({"v": -2**63}, {"v": -1},
     "$inc 结果超出 64 位整数范围 ($inc result outside the 64-bit integer range): v"),
    ({"v": 1e308}, {"v": 1e308}, "$inc 结果溢出为无穷大 ($inc result overflows to infinity): v"),
]


@pytest.mark.parametrize("before,inc,reason", INC_REFUSALS)
def test_inc_refusals_change_nothing(db, db_path, before, inc, reason):
    db.insert([1.0], before)
    wal_before = wal_size(db_path)
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(1, {"$inc": inc, "$set": {"marker": 1}})
    assert str(info.value) == "无效输入 (Invalid input): " + reason
    assert db.get_payload(1) == before
    assert wal_size(db_path) == wal_before


def test_overflow_to_infinity_is_refused_and_writes_nothing(db, db_path):
    db.insert([1.0], {"v": 1e308, "w": 1})
    before = wal_size(db_path)
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(1, {"$inc": {"w": 1, "v": 1e308}})
    assert str(info.value).startswith("无效输入 (Invalid input): ")
    assert db.get_payload(1) == {"v": 1e308, "w": 1}
    assert wal_size(db_path) == before


@pytest.mark.parametrize("stored,patch,text", [
    ({"a": 1}, {}, API_REMOVED),
    ({"a": 1}, {"a": 2}, API_REMOVED),
    ({"a": 1}, [1], "无效输入 (Invalid input): patch_payload 的 patch 参数必须是 JSON 对象"),
    (None, {"$set": {"a": 1}}, "无效输入 (Invalid input): Payload 不是 JSON 对象"),
    ([1], [1], "无效输入 (Invalid input): Payload 不是 JSON 对象"),  # the stored payload is tested first
])
def test_refusals(db, db_path, stored, patch, text):
    db.insert([1.0], stored)
    before = wal_size(db_path)
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(1, patch)
    assert type(info.value) is RuntimeError and str(info.value) == text
    assert db.get_payload(1) == stored and wal_size(db_path) == before


def test_absent_node(db):
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(3, {"$set": {"a": 1}})
    assert str(info.value) == "节点不存在 (Node not found): 3"
    with pytest.raises(TypeError, match=r"^argument 'id': "):
        db.patch_payload("3", {})


def test_patch_that_changes_nothing_is_still_logged(db, db_path):
    db.insert([1.0], {"a": 1})
    before = wal_size(db_path)
    db.patch_payload(1, {"$set": {"a": 1}})
    assert wal_size(db_path) > before


def test_patched_payload_limit(db):
    db.insert([1.0], {})
    fits = "x" * (8388608 - 8)  # {"s":"..."} adds eight bytes
    db.patch_payload(1, {"$set": {"s": fits}})
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(1, {"$set": {"s": fits + "x"}})
    assert str(info.value) == "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节"
    assert len(db.get_payload(1)["s"]) == len(fits)


def test_patch_updates_what_the_reads_see_after_reopen(db_path):
    db = VizodozAV(db_path, dim=1)
    db.insert([1.0], {"count": 1})
    db.patch_payload(1, {"$inc": {"count": 41}, "$set": {"name": "x"}})
    del db
    assert VizodozAV(db_path, dim=1).get_payload(1) == {"count": 42, "name": "x"}


def test_reader_and_closed_handles(db_path):
    db = VizodozAV(db_path, dim=1)
    db.insert([1.0], {"a": 1})
    db.close()
    with pytest.raises(RuntimeError) as info:
        db.patch_payload(1, {"$set": {"a": 2}})
    assert str(info.value) == "数据库已关闭 (Database closed)"
    reader = VizodozAV(db_path, dim=1, access_mode="read_only")
    for patch in ({"$set": {"a": 2}}, [1]):
        with pytest.raises(RuntimeError) as info:
            reader.patch_payload(1, patch)
        assert str(info.value) == "只读数据库不允许执行操作 (Read-only database operation denied): patch_payload"
