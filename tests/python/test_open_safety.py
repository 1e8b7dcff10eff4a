"""Opens that must refuse clearly and change nothing: another element type than the files hold,
paths that are not what they seem (a NUL byte, a dangling symbolic link, a directory, a missing
vector file), and damaged files that must not be cut or guessed at (a lost main file, a flipped header
bit, damage in the middle of the log)."""

import os

import pytest

import vizodozav
from vizodozav import VizodozAV


def snapshot_files(directory):
    """Every file of the directory with its bytes."""
    out = {}
    for name in sorted(os.listdir(directory)):
        full = os.path.join(directory, name)
        if os.path.isfile(full):
            with open(full, "rb") as f:
                out[name] = f.read()
    return out


def make_f32_database(path, state):
    """"saved": two nodes saved; "saved+log": then an insert, a vector update and a delete left in the
    log; "log-only": an empty saved image and every write in the log."""
    db = VizodozAV(path, dim=4, dtype="f32")
    if state != "log-only":
        db.insert_with_id(1, [1.0, 2.0, 3.0, 4.0], {"n": 1})
        db.insert_with_id(2, [5.0, 6.0, 7.0, 8.0], {"n": 2})
    db.close()
    if state == "saved":
        return [1, 2], {1: [1.0, 2.0, 3.0, 4.0], 2: [5.0, 6.0, 7.0, 8.0]}
    db = VizodozAV(path, dim=4, dtype="f32")
    if state == "log-only":
        db.insert_with_id(1, [1.0, 2.0, 3.0, 4.0], {"n": 1})
        db.insert_with_id(2, [5.0, 6.0, 7.0, 8.0], {"n": 2})
    db.insert_with_id(3, [9.0, 10.0, 11.0, 12.0], {"n": 3})
    db.update_vector([0.5, 0.25, 0.125, 1.0], 1)
    db.delete(2)
    del db  # released without close: the writes live only in the log
    return [1, 3], {1: [0.5, 0.25, 0.125, 1.0], 3: [9.0, 10.0, 11.0, 12.0]}


@pytest.mark.parametrize("state", ["saved", "saved+log", "log-only"])
@pytest.mark.parametrize("dtype", ["f16", "u64"])
def test_wrong_dtype_is_refused_and_changes_no_file(tmp_path, dtype, state):
    path = str(tmp_path / "typed.db")
    ids, vectors = make_f32_database(path, state)
    before = snapshot_files(tmp_path)
    for access in ("read_write", "read_only"):
        if access == "read_only" and state == "log-only":
            # A reader refuses a log that needs recovery before it reads it.
            with pytest.raises(vizodozav.RecoveryRequiredError):
                VizodozAV(path, dim=4, dtype=dtype, access_mode=access)
            continue
        with pytest.raises(ValueError) as info:
            VizodozAV(path, dim=4, dtype=dtype, access_mode=access)
        assert f"database holds f32 vectors, opened as {dtype}" in str(info.value), access
    assert snapshot_files(tmp_path) == before
    db = VizodozAV(path, dim=4, dtype="f32")
    assert sorted(db.all_node_ids()) == ids
    for node, vector in vectors.items():
        assert db.get(node).vector == vector
    db.close()


def test_read_only_open_changes_no_file(tmp_path):
    path = str(tmp_path / "ro.db")
    make_f32_database(path, "saved")
    db = VizodozAV(path, dim=4)
    db.update_vector([4.0, 3.0, 2.0, 1.0], 2)
    db.close()
    before = snapshot_files(tmp_path)
    reader = VizodozAV(path, dim=4, access_mode="read_only")
    assert reader.get(2).vector == [4.0, 3.0, 2.0, 1.0]
    reader.close()
    del reader
    assert snapshot_files(tmp_path) == before


def _nul(tmp_path):
    real = str(tmp_path / "a.db")
    db = VizodozAV(real, dim=2)
    db.insert([1.0, 2.0], {"real": True})
    db.close()
    return real + "\0.other", ValueError, "embedded null byte"


def _fresh_nul(tmp_path):
    return str(tmp_path / "fresh.db") + "\0tail", ValueError, "embedded null byte"


def _directory(tmp_path):
    os.mkdir(tmp_path / "dir.db")
    return str(tmp_path / "dir.db"), ValueError, "is a directory"


def _missing_vec(tmp_path):
    path = str(tmp_path / "novec.db")
    db = VizodozAV(path, dim=2)
    db.insert([1.0, 2.0], {})
    db.close()
    os.remove(path + ".vec")
    return path, RuntimeError, "(missing vector file) " + os.path.realpath(path) + ".vec"


def _saved_with_log(tmp_path, name):
    """Three nodes saved, ten more left in the log (released without close)."""
    path = str(tmp_path / name)
    db = VizodozAV(path, dim=2)
    for i in range(3):
        db.insert([1.0, float(i)], {"i": i})
    db.close()
    db = VizodozAV(path, dim=2)
    for i in range(3, 13):
        db.insert([1.0, float(i)], {"i": i})
    del db
    return path


def _missing_main(tmp_path):
    path = _saved_with_log(tmp_path, "nomain.db")
    os.remove(path)
    return path, RuntimeError, "(missing main file): " + os.path.realpath(tmp_path) + "/nomain.db"


def _header_bit_flip(tmp_path):
    # One bit of vector_offset (header bytes 34..41): the flush marker no longer vouches for the file,
    # and the offsets no longer follow from the sections.
    path = _saved_with_log(tmp_path, "flip.db")
    with open(path, "r+b") as f:
        f.seek(35)
        b = f.read(1)
        f.seek(35)
        f.write(bytes([b[0] ^ 0x01]))
    return path, RuntimeError, "main file header does not match its sections"


def _log_damaged_in_the_middle(tmp_path):
    path = _saved_with_log(tmp_path, "midlog.db")
    with open(path + ".wal", "r+b") as f:
        f.seek(6 + 40)  # inside the first record; nine intact records follow
        b = f.read(1)
        f.seek(6 + 40)
        f.write(bytes([b[0] ^ 0x20]))
    return path, RuntimeError, "is damaged but an intact record follows at offset"


@pytest.mark.parametrize("make", [_nul, _fresh_nul, _directory, _missing_vec, _missing_main, _header_bit_flip,
                                  _log_damaged_in_the_middle],
                         ids=["nul-beside-database", "nul-fresh", "directory", "missing-vector-file",
                              "missing-main-file", "header-bit-flip", "log-damaged-in-the-middle"])
def test_paths_that_are_refused_with_what_is_wrong(tmp_path, make):
    path, cls, text = make(tmp_path)
    before = snapshot_files(tmp_path)
    with pytest.raises(cls) as info:
        VizodozAV(path, dim=2)
    assert type(info.value) is cls
    assert text in str(info.value)
    after = snapshot_files(tmp_path)
    after = {k: v for k, v in after.items() if not k.endswith(".lock")}
    before = {k: v for k, v in before.items() if not k.endswith(".lock")}
    assert after == before, "the refused open changed the directory"


def test_symlink_to_a_database_never_saved_shares_its_lock_and_files(tmp_path):
    target = tmp_path / "data" / "target.db"
    os.mkdir(tmp_path / "data")
    link = tmp_path / "link.db"
    os.symlink(os.path.relpath(target, tmp_path), link)
    first = VizodozAV(str(link), dim=2)
    with pytest.raises(RuntimeError) as info:
        VizodozAV(str(target), dim=2)
    assert "already opened with an incompatible access mode" in str(info.value)
    first.insert([1.0, 2.0], {"via": "link"})
    first.close()
    # The save went to the target; the link is still the link.
    assert os.path.islink(link)
    assert os.path.isfile(target)
    assert not os.path.exists(str(link) + ".vec")
    db = VizodozAV(str(target), dim=2)
    assert db.get_payload(1) == {"via": "link"}
    db.close()
