"""A disk that fills up during a save: the save fails, the previous image stays openable, the handle
stays usable, and once space is free a reopen holds every acknowledged write and a flush succeeds.

Runs on a small tmpfs of its own, which needs root with CAP_SYS_ADMIN; skipped otherwise.
"""

import os
import subprocess
import uuid

import pytest

from vizodozav import VizodozAV

DIM = 256
NODES = 2000


@pytest.fixture
def small_disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mount_point)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.decode(errors="replace").strip())
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)


def vec(i, salt=0.0):
    return [float(i % 89) + salt] + [0.5] * (DIM - 1)


def fill_up(directory, leave):
    """Takes all free space of the file system but `leave` bytes; returns the filler's path."""
    st = os.statvfs(directory)
    free = st.f_bavail * st.f_frsize
    filler = os.path.join(directory, "filler-" + uuid.uuid4().hex)
    with open(filler, "wb") as f:
        chunk = b"\0" * (1 << 16)
        remaining = max(0, free - leave)
        while remaining > 0:
            n = min(remaining, len(chunk))
            try:
                f.write(chunk[:n])
                f.flush()
            except OSError:
                break
            remaining -= n
    return filler


def check(db, updated):
    assert len(db.all_node_ids()) == NODES
    for i, node in enumerate(sorted(db.all_node_ids())):
        want = vec(i, 1.0) if node in updated else vec(i)
        assert db.get(node).vector == want, node


def test_a_full_disk_during_a_save_loses_nothing(small_disk):
    path = str(small_disk / "full.db")
    db = VizodozAV(path, dim=DIM)
    ids = db.batch_insert([vec(i) for i in range(NODES)], [{"i": i} for i in range(NODES)])
    db.flush()
    vec_bytes = os.path.getsize(path + ".vec")
    main_bytes = os.path.getsize(path)

    # A vector update makes the next save rewrite the whole vector file; leave room for that file but
    # not for the main file after it.
    updated = {ids[3], ids[7]}
    for node in sorted(updated):
        db.update_vector(vec(ids.index(node), 1.0), node)
    filler = fill_up(str(small_disk), vec_bytes + main_bytes // 2)
    with pytest.raises(RuntimeError) as info:
        db.flush()
    assert "No space left on device" in str(info.value)
    check(db, updated)  # the handle still answers with every write

    # Space freed, the process gone without a successful save: the reopen has every write.
    os.remove(filler)
    del db
    db = VizodozAV(path, dim=DIM)
    check(db, updated)

    # Full again during a save of the same handle; once space is free the next flush succeeds.
    more = {ids[11]}
    db.update_vector(vec(ids.index(ids[11]), 1.0), ids[11])
    updated |= more
    # (The staged vector file the failed save left behind is rewritten in place, so leave nothing.)
    filler = fill_up(str(small_disk), 0)
    with pytest.raises(RuntimeError):
        db.flush()
    os.remove(filler)
    db.flush()
    db.close()
    db = VizodozAV(path, dim=DIM)
    check(db, updated)
    db.close()
