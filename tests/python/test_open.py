"""The VizodozAV constructor: its options, the order of their checks, and the open's own failures."""

import os

import pytest

import vizodozav
from vizodozav import VizodozAV


def test_path_alone_opens_a_1536_f32_database(db_path):
    db = VizodozAV(db_path)
    assert db.dtype == "f32"
    assert db.dim() == 1536
    assert repr(db) == "VizodozAV(dtype=f32, nodes=0, dim=1536)"
    # Parent directories are made for a read-write open.
    assert os.path.isdir(os.path.dirname(db_path))


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_dtype_selects_the_element_type(db_path, dtype):
    db = VizodozAV(db_path, dim=3, dtype=dtype)
    assert db.dtype == dtype
    assert repr(db) == f"VizodozAV(dtype={dtype}, nodes=0, dim=3)"


def test_every_option_by_keyword(db_path):
    db = VizodozAV(path=db_path, dim=8, dtype="f16", sync_mode="full", load_text_index=True,
                   auto_build_duroro=False, expected_nodes=100, memory_limit_mb=64, access_mode="read_write",
                   missing_index_policy="build_in_memory", max_query_rows=10, row_overflow="break")
    assert (db.dtype, db.dim()) == ("f16", 8)


# Each row: the keyword arguments, the exception class and its exact text (None: only the class).
OPTION_ERRORS = [
    ({"sync_mode": "Full"}, ValueError,
     "不支持的同步模式 (Unsupported sync_mode): 'Full'。请使用 'full', 'normal' 或 'off'"),
    ({"memory_limit_mb": 2**44}, OverflowError, "memory_limit_mb 换算字节时溢出"),
    ({"access_mode": "readonly"}, ValueError, "access_mode 必须是 read_write / read_only / immutable"),
    ({"missing_index_policy": "build"}, ValueError,
     "missing_index_policy 必须是 fallback / build_in_memory / error"),
    ({"row_overflow": "Break"}, ValueError, "row_overflow 必须是 throw / break"),
    ({"dtype": "F32"}, ValueError, "Unsupported dtype. Use 'f32', 'f16', or 'u64'"),
    ({"dtype": "float32"}, ValueError, "Unsupported dtype. Use 'f32', 'f16', or 'u64'"),
    ({"dim": 0}, ValueError, "Vector dimension must be at least 1"),
    ({"dim": 65537}, ValueError,
     "Vector dimension 65537 exceeds maximum allowed 65536 (would require 0MB per vector pool page)"),
    # The megabytes per pool page are the dimension times 4 bytes, exactly, however large the dimension.
    ({"dim": 2**20}, ValueError,
     "Vector dimension 1048576 exceeds maximum allowed 65536 (would require 4MB per vector pool page)"),
    ({"dim": 2**62}, ValueError,
     f"Vector dimension {2**62} exceeds maximum allowed 65536 (would require {2**44}MB per vector pool page)"),
    ({"dim": 2**64 - 1}, ValueError,
     f"Vector dimension {2**64 - 1} exceeds maximum allowed 65536 (would require {(2**64 - 1) >> 18}MB per "
     "vector pool page)"),
    ({"dim": None}, TypeError, None),
    ({"dim": -1}, OverflowError, None),
    ({"dim": 2.0}, TypeError, None),
    ({"load_text_index": 1}, TypeError, None),
    ({"expected_nodes": -1}, OverflowError, None),
    ({"path": b"x.db"}, TypeError, None),
]


@pytest.mark.parametrize("kwargs,cls,text", OPTION_ERRORS)
def test_option_errors(tmp_path, kwargs, cls, text):
    args = {"path": str(tmp_path / "new" / "x.db"), "dim": 4, **kwargs}
    with pytest.raises(cls) as info:
        VizodozAV(**args)
    assert type(info.value) is cls
    if text is not None:
        assert str(info.value) == text
    if cls is TypeError:
        param = next(iter(kwargs))
        assert str(info.value).startswith(f"argument '{param}': ")
    # The options are checked before anything touches the file system.
    assert not (tmp_path / "new").exists()


def test_option_checks_come_in_their_order(tmp_path):
    path = str(tmp_path / "x.db")
    with pytest.raises(ValueError, match="sync_mode"):
        VizodozAV(path, sync_mode="bad", memory_limit_mb=2**44, access_mode="bad")
    with pytest.raises(OverflowError):
        VizodozAV(path, memory_limit_mb=2**44, access_mode="bad")
    with pytest.raises(ValueError, match="access_mode"):
        VizodozAV(path, access_mode="bad", dtype="bad")
    with pytest.raises(ValueError, match="missing_index_policy"):
        VizodozAV(path, missing_index_policy="bad", row_overflow="bad", dtype="bad")
    with pytest.raises(ValueError, match="row_overflow"):
        VizodozAV(path, row_overflow="bad", dtype="bad")


def test_largest_memory_limit_is_accepted(db_path):
    VizodozAV(db_path, dim=2, memory_limit_mb=2**44 - 1)


def test_argument_count_errors(db_path):
    with pytest.raises(TypeError) as info:
        VizodozAV(db_path, 4, "f32", "normal", False, True, None, 0, "read_write", "fallback", None, "throw", 1)
    assert str(info.value) == "VizodozAV.__new__() takes from 1 to 12 positional arguments but 13 were given"
    with pytest.raises(TypeError) as info:
        VizodozAV(db_path, dims=4)
    assert str(info.value) == "VizodozAV.__new__() got an unexpected keyword argument 'dims'"


def test_second_read_write_handle_is_refused(db_path):
    first = VizodozAV(db_path, dim=2)
    with pytest.raises(RuntimeError) as info:
        VizodozAV(db_path, dim=2)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("数据库已锁定 (Database locked): Database '")
    assert str(info.value).endswith("' is already opened with an incompatible access mode")
    del first
    # Released without close: the lock goes with the handle.
    VizodozAV(db_path, dim=2)


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_reader_of_a_missing_database_is_refused(tmp_path, mode):
    path = str(tmp_path / "missing.db")
    with pytest.raises(ValueError) as info:
        VizodozAV(path, dim=2, access_mode=mode)
    assert str(info.value).startswith("只读模式要求数据库文件已存在: ")
    assert not os.path.exists(path)


def test_reader_refuses_a_log_that_needs_recovery(db_path):
    db = VizodozAV(db_path, dim=2)
    db.close()
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {})
    del db  # released without close: the insert stays in the log only
    with pytest.raises(vizodozav.RecoveryRequiredError):
        VizodozAV(db_path, dim=2, access_mode="read_only")


def test_reader_and_writer_share_nothing(db_path):
    db = VizodozAV(db_path, dim=2)
    db.insert([1.0, 0.0], {"a": 1})
    db.close()
    reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    assert reader.get_payload(1) == {"a": 1}
    with pytest.raises(RuntimeError, match="Database locked"):
        VizodozAV(db_path, dim=2)
    second_reader = VizodozAV(db_path, dim=2, access_mode="read_only")
    assert len(second_reader) == 1


def test_a_saved_database_keeps_its_dimension_whatever_dim_is_given(db_path):
    # The documented rule for `dim` on an existing database: a saved one keeps its own (the default
    # 1536 of a careless reopen included); one known only from its log refuses another length.
    db = VizodozAV(db_path, dim=4)
    db.insert([1.0, 0.0, 0.0, 0.0], {})
    del db  # only the log holds the node
    with pytest.raises(RuntimeError, match="向量维度不匹配"):
        VizodozAV(db_path, dim=8)
    VizodozAV(db_path, dim=4).close()  # replayed and saved
    for mode in ("read_write", "read_only"):
        db = VizodozAV(db_path, access_mode=mode)
        assert (db.dim(), len(db), db.get(1).vector) == (4, 1, [1.0, 0.0, 0.0, 0.0])
        db.close()
