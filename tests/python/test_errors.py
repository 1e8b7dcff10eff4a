"""Engine errors turned into Python exceptions: the mapped and the plain conventions, and the
internal-fault class. Driven through the companion module, which carries its own copies of the
module's exception classes (made by the same code)."""

import pytest

# ErrorKind tag values.
KINDS = {
    "Io": 0, "Serialization": 1, "DimensionMismatch": 2, "NodeNotFound": 3, "InvalidVector": 4,
    "PayloadTooLarge": 5, "NodeAlreadyExists": 6, "DatabaseLocked": 7, "ReadOnly": 8, "RecoveryRequired": 9,
    "ImmutableGenerationInvalid": 10, "GenerationBusy": 11, "Corrupted": 12, "QueryParse": 13,
    "QueryExecution": 14, "QueryRowBudgetExceeded": 15, "TraversalBudgetExceeded": 16, "HookExecution": 17,
    "HookLoad": 18, "WalClosed": 19, "CapacityReservationRejected": 20, "CapacityAllocationFailed": 21,
    "DatabaseClosed": 22, "UnsupportedWalVersion": 23, "UnsupportedDatabaseVersion": 24, "ApiRemoved": 25,
    "UnsupportedSidecarVersion": 26, "InvalidInput": 27, "DatabaseError": 28,
}
MODULE_CLASS_FOR = {
    "ReadOnly": "ReadOnlyError",
    "RecoveryRequired": "RecoveryRequiredError",
    "ImmutableGenerationInvalid": "ImmutableArtifactError",
    "GenerationBusy": "GenerationBusyError",
    "UnsupportedDatabaseVersion": "UnsupportedDatabaseVersionError",
}


def raised(vt, kind, text, mapped):
    with pytest.raises(BaseException) as info:
        vt.engine_error(KINDS[kind], text, mapped)
    return info.value


@pytest.mark.parametrize("kind", sorted(KINDS, key=KINDS.get))
def test_mapped_convention_picks_the_class_by_kind(vt, kind):
    err = raised(vt, kind, "detail", True)
    plain = raised(vt, kind, "detail", False)
    # The plain convention: always RuntimeError with the display text.
    assert type(plain) is RuntimeError
    assert len(plain.args) == 1
    if kind == "InvalidInput":
        assert type(err) is ValueError
        assert err.args == ("detail",)
        assert plain.args == ("无效输入 (Invalid input): detail",)
    elif kind in MODULE_CLASS_FOR:
        assert type(err) is getattr(vt, MODULE_CLASS_FOR[kind])
        assert isinstance(err, RuntimeError)
        assert err.args == plain.args
    else:
        assert type(err) is RuntimeError
        assert err.args == plain.args


def test_read_only_display_text_and_class_identity(vt):
    err = raised(vt, "ReadOnly", "flush", True)
    assert str(err) == "只读数据库不允许执行操作 (Read-only database operation denied): flush"
    assert type(err) is vt.ReadOnlyError
    assert type(err).__module__ == "vizodozav" and type(err).__name__ == "ReadOnlyError"
    assert type(err).__bases__ == (RuntimeError,)
    # A RuntimeError handler catches it.
    try:
        vt.engine_error(KINDS["ReadOnly"], "flush", True)
    except RuntimeError as caught:
        assert type(caught) is vt.ReadOnlyError


def test_invalid_input_through_the_mapped_convention_keeps_only_its_text(vt):
    err = raised(vt, "InvalidInput", "数据库活动操作计数溢出", True)
    assert type(err) is ValueError and str(err) == "数据库活动操作计数溢出"


def test_to_py_error_returns_the_exception_unraised(vt):
    value = vt.error_value(KINDS["GenerationBusy"], "gen-1")
    assert type(value) is vt.GenerationBusyError
    assert value.args == ("generation 仍被 Reader 使用 (Generation is busy): gen-1",)
    value = vt.error_value(KINDS["NodeNotFound"], "")
    assert type(value) is RuntimeError and value.args == ("节点不存在 (Node not found): 7",)


@pytest.mark.parametrize("trigger", ["internal_fault", "std_exception"])
def test_internal_faults_become_the_internal_fault_class(vt, trigger):
    with pytest.raises(BaseException) as info:
        getattr(vt, trigger)("断言失败 (assertion failed)")
    err = info.value
    assert type(err) is vt.InternalFault
    assert not isinstance(err, Exception)  # derived from BaseException only
    assert str(err) == "断言失败 (assertion failed)"
    # The module keeps working after a fault.
    assert vt.roundtrip([1]) == [1]
