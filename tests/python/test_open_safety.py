"""Opens that must refuse clearly and change nothing: another element type than the files hold,
paths that are not what they seem (a NUL byte, a dangling symbolic link, a directory, a missing
vector file), and damaged files that must not be cut or guessed at (a lost main file, a flipped header
bit, damage in the middle of the log)."""

import json
import os
import struct
import zlib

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


@pytest.mark.parametrize("options, text", [
    ({"expected_nodes": 10**7, "memory_limit_mb": 1}, "Capacity reservation rejected"),
    ({"expected_nodes": 2**62}, "Capacity allocation failed"),
], ids=["over-the-memory-limit", "beyond-any-allocation"])
def test_an_open_refused_after_recovery_leaves_the_log_and_its_torn_tail(tmp_path, options, text):
    """The reservation for `expected_nodes` is checked after the log was replayed; when it refuses the
    open, the log keeps every byte (its torn tail included) until an open succeeds."""
    path = str(tmp_path / "torn.db")
    db = VizodozAV(path, dim=4)
    db.insert_with_id(1, [1.0, 2.0, 3.0, 4.0], {"n": 1})
    db.close()
    db = VizodozAV(path, dim=4)
    db.insert_with_id(2, [5.0, 6.0, 7.0, 8.0], {"n": 2})
    db.update_vector([0.5, 0.25, 0.125, 1.0], 1)
    del db  # the writes live only in the log
    with open(path + ".wal", "ab") as f:
        f.write(b"\x07\x00\x00")  # the first bytes of a record a crash cut short
    before = snapshot_files(tmp_path)
    with pytest.raises(RuntimeError, match=text):
        VizodozAV(path, dim=4, **options)
    assert snapshot_files(tmp_path) == before
    db = VizodozAV(path, dim=4)
    assert sorted(db.all_node_ids()) == [1, 2]
    assert db.get(1).vector == [0.5, 0.25, 0.125, 1.0]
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
    # Refused by its link count, as a hard-linked file is, where a directory has two links or more.
    links = os.stat(tmp_path / "dir.db").st_nlink
    return str(tmp_path / "dir.db"), ValueError, "must not have hard links" if links >= 2 else "is a directory"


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


def _saved_with_everything(path):
    """A saved database with a vector file, a marker, a property index, a text index and edges."""
    db = VizodozAV(path, dim=2, load_text_index=True)
    db.insert_with_id(1, [1.0, 0.0], {"k": "a"})
    db.insert_with_id(2, [0.0, 1.0], {"k": "b"})
    db.create_index("k")
    db.index_text(1, "alpha beta")
    db.close()


@pytest.mark.parametrize("suffix", ["", ".wal", ".flush_ok", ".text", ".pidx", ".lock", ".vec", ".gidx",
                                    ".duroro", ".text.meta"])
def test_a_fifo_under_a_database_name_is_refused_without_blocking(tmp_path, run_python, suffix):
    """A FIFO opened for reading waits for a writer, with the interpreter lock held: every open mode
    refuses it with a clear error at once, and no file changes. Run in a child process, so that a
    regression times out instead of hanging the suite."""
    path = str(tmp_path / "fifo.db")
    _saved_with_everything(path)
    target = path + suffix
    if os.path.exists(target):
        os.remove(target)
    os.mkfifo(target)
    before = snapshot_files(tmp_path)
    code = f"""
import vizodozav
for mode in ("read_write", "read_only"):
    try:
        vizodozav.VizodozAV({path!r}, dim=2, access_mode=mode, load_text_index=True)
        print("OPENED", mode)
    except Exception as e:
        print("REFUSED", mode, type(e).__name__, str(e))
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2, done.stdout
    for line in lines:
        assert line.startswith("REFUSED"), line
        assert "not a regular file" in line and os.path.realpath(target) in line, line
    assert snapshot_files(tmp_path) == before


def test_names_too_long_for_the_staged_files_are_refused_at_open(tmp_path):
    """A name that fits but leaves no room for the longest derived name (".manifest.json.tmp") would
    accept writes that no flush, compaction or close could ever save: refused before anything is
    created. A name with room to spare works end to end."""
    name_max = os.pathconf(str(tmp_path), "PC_NAME_MAX")
    too_long = str(tmp_path / ("n" * (name_max - 10)))
    with pytest.raises(ValueError, match="Database file name too long"):
        VizodozAV(too_long, dim=2)
    assert os.listdir(tmp_path) == []
    fits = str(tmp_path / ("n" * (name_max - len(".manifest.json.tmp"))))
    db = VizodozAV(fits, dim=2)
    db.insert_with_id(1, [1.0, 0.0], {"a": 1})
    db.flush()
    db.publish_generation_manifest("g1")
    db.close()
    assert VizodozAV(fits, dim=2, access_mode="immutable").get(1).payload == {"a": 1}


def test_damaged_sidecars_fail_the_open_naming_the_file_and_stay(tmp_path):
    """A property sidecar or text index that fails its checksum never loses its definitions or texts:
    the open that would drop them is refused naming the file, nothing is rewritten, and a reader never
    answers text searches from a damaged index."""
    for suffix in (".pidx", ".text"):
        path = str(tmp_path / f"dmg{suffix[1:]}.db")
        _saved_with_everything(path)
        raw = bytearray(open(path + suffix, "rb").read())
        raw[len(raw) - 3] ^= 0x10
        open(path + suffix, "wb").write(bytes(raw))
        before = snapshot_files(tmp_path)
        modes = ["read_write"] + (["read_only"] if suffix == ".text" else [])
        for mode in modes:
            with pytest.raises(Exception) as info:
                VizodozAV(path, dim=2, access_mode=mode, load_text_index=True)
            assert "Corrupted file" in str(info.value) and os.path.realpath(path) + suffix in str(info.value)
        assert snapshot_files(tmp_path) == before
        if suffix == ".text":
            # Opened without the text index: the close does not seal the damaged file, and indexing more
            # text fails instead of being acknowledged and dropped.
            db = VizodozAV(path, dim=2)
            with pytest.raises(Exception, match="Corrupted file"):
                db.index_text(2, "gamma")
            db.close()
            assert open(path + suffix, "rb").read() == bytes(raw)
            with pytest.raises(Exception, match="Corrupted file"):
                VizodozAV(path, dim=2, load_text_index=True)
        else:
            reader = VizodozAV(path, dim=2, access_mode="read_only")  # lookups scan the payloads
            assert reader.get(1).payload == {"k": "a"}
            reader.close()



def _graph_sidecar(node_count, blocks, directory=None, block_count=None):
    """A graph sidecar whose checksums all hold: the header (block_count: the number of blocks unless
    given), blocks of (source, edge_count, edge bytes) and, when given, the directory bytes."""
    count = len(blocks) if block_count is None else block_count
    out = b"UGIX" + struct.pack("<HHQQ", 2, 0, node_count, count)
    for source, edge_count, body in blocks:
        out += struct.pack("<QIIII", source, edge_count, len(body), zlib.crc32(body), 0) + body
    if directory is not None:
        out += struct.pack("<QII", len(directory), zlib.crc32(directory), 0) + directory
    return out + struct.pack("<I", zlib.crc32(out))


@pytest.mark.parametrize("sidecar, field", [
    # 2^40 blocks announced in a file that holds none.
    (_graph_sidecar(2**40, [], block_count=2**40), "source"),
    # Blocks claiming 2^32-1 edges in no bytes, then 2^40 incoming entries in an 8-byte directory.
    (_graph_sidecar(2**41, [(s, 2**32 - 1, b"") for s in range(1, 258)], struct.pack("<Q", 2**40)),
     "incoming_target"),
], ids=["blocks", "incoming entries"])
def test_a_graph_sidecar_announcing_more_than_it_holds_fails_the_reader_as_truncated(tmp_path, sidecar, field):
    """A graph sidecar that is not this image's is read through before it is set aside, with the node count
    its own header names: counts in it that the file cannot hold are refused as a truncation, whatever the
    header says, never met by sizing tables for them (an allocation failure, or gigabytes of memory)."""
    path = str(tmp_path / "g.db")
    db = VizodozAV(path, dim=1)
    db.insert([1.0], {})
    db.insert([1.0], {})
    db.link(1, 2)
    db.close()
    open(path + ".gidx", "wb").write(sidecar)
    with pytest.raises(RuntimeError) as info:
        VizodozAV(path, dim=1, access_mode="read_only")
    assert str(info.value) == f"文件损坏 (Corrupted file): 图块 {field} 被截断"


@pytest.mark.parametrize("suffix, access, refusal", [
    (".flush_ok", "read_write", "RuntimeError: 文件损坏 (Corrupted file): 拒绝不完整的 .udb/.vec generation"),
    (".flush_ok", "read_only", "RuntimeError: 文件损坏 (Corrupted file): 拒绝不完整的 .udb/.vec generation"),
    (".text.meta", "read_write", "RuntimeError: 文件损坏 (Corrupted file): TextIndex sidecar 损坏或未通过校验"),
    (".text.meta", "read_only", "RuntimeError: 文件损坏 (Corrupted file): TextIndex sidecar 损坏或未通过校验"),
    (".duroro.meta", "read_write", None),
    (".duroro.meta", "read_only", None),
    (".manifest.json", "immutable", "ImmutableArtifactError: 不可变 generation 不完整或校验失败 (Immutable "
                                    "generation invalid): 无法读取 "),
])
def test_an_oversized_record_file_is_refused_without_reading_it_whole(tmp_path, run_python, suffix, access,
                                                                       refusal):
    """The flush marker and the index metadata are records of a few dozen bytes, the manifest a short
    text. Grown to 16 GiB (a sparse file), each is refused as the wrong record, or read as failing, in a
    process whose address space is capped at 4 GiB: never an internal fault from a failed allocation,
    nor gigabytes taken for a file whose first bytes already show that it is wrong. The metadata of the
    graph index is only set aside (the index is rebuilt)."""
    path = str(tmp_path / "big.db")
    _saved_with_everything(path)
    db = VizodozAV(path, dim=2)
    db.publish_generation_manifest("g")
    db.close()
    with open(path + ".duroro", "wb") as f:
        f.write(b"QUIV")  # any index file: its metadata is read first
    with open(path + suffix, "ab") as f:
        f.truncate(16 << 30)
    code = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import vizodozav
try:
    db = vizodozav.VizodozAV({path!r}, dim=2, access_mode={access!r}, load_text_index=True)
    print("OPENED", db.get_payload(1))
except BaseException as e:
    print(f"{{type(e).__name__}}: {{e}}")
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    if refusal is None:
        assert done.stdout.strip() == "OPENED {'k': 'a'}"
    else:
        assert done.stdout.startswith(refusal), done.stdout


def _restamp_flush_marker(path):
    """Rewrites the flush marker for the files as they are now: sizes, CRC-32s and its own checksum."""
    with open(path + ".flush_ok", "rb") as f:
        marker = bytearray(f.read())
    main = open(path, "rb").read()
    vec = open(path + ".vec", "rb").read() if os.path.exists(path + ".vec") else b""
    marker[13:37] = struct.pack("<QQII", len(main), len(vec), zlib.crc32(main), zlib.crc32(vec))
    marker[37:41] = struct.pack("<I", zlib.crc32(bytes(marker[:37])))
    with open(path + ".flush_ok", "wb") as f:
        f.write(bytes(marker))


def test_a_signature_block_of_another_length_than_the_slots_is_not_taken_into_memory(tmp_path, run_python):
    """The main file ends with one binary signature per slot; a block of another length is rebuilt
    whole before any use. Two million one-word signatures (16 MB of file) beside two slots are left
    unread: restored, each took 48 words (about 770 MB). The store opens and searches as it should."""
    path = str(tmp_path / "sig.db")
    db = VizodozAV(path, dim=2)
    db.insert_with_id(1, [1.0, 0.0], {"n": 1})
    db.insert_with_id(2, [0.0, 1.0], {"n": 2})
    db.close()
    with open(path, "rb") as f:
        main = f.read()
    bq_offset = struct.unpack_from("<Q", main, 50)[0]
    count = 2_000_000
    with open(path, "wb") as f:
        f.write(main[:bq_offset] + b"UBQF" + struct.pack("<HHQ", 1, 1, count) + b"\x5a" * (8 * count))
    _restamp_flush_marker(path)
    code = f"""
import json, resource
import vizodozav
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
db = vizodozav.VizodozAV({path!r}, dim=2, access_mode="read_only")
grown_mb = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
print(json.dumps([grown_mb, [h.id for h in db.search([0.9, 0.1], 1)], [h.id for h in db.search_exact([0.1, 0.9], 2)]]))
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    grown_mb, hits, exact = json.loads(done.stdout)
    assert grown_mb < 200, done.stdout
    assert (hits, exact) == ([1], [2, 1])


def test_an_image_without_slots_opens_whatever_dimension_its_header_names(tmp_path, run_python):
    """A saved store without nodes holds no vector, so its header's dimension is backed by nothing in the
    file: the largest one (2^32 - 1, 16 GiB per f32 vector) opens in every mode in a process capped at
    4 GiB of address space, and the dimension refuses vectors of any other length, instead of the open
    setting memory aside for one vector of that length and failing as an internal fault."""
    path = str(tmp_path / "wide.db")
    VizodozAV(path, dim=2).close()
    with open(path, "r+b") as f:
        f.seek(6)
        f.write(struct.pack("<I", 2**32 - 1))
    _restamp_flush_marker(path)
    code = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import vizodozav
for mode in ("read_write", "read_only"):
    try:
        db = vizodozav.VizodozAV({path!r}, dim=2, access_mode=mode)
        print(mode, db.dim(), len(db))
        try:
            db.search([1.0, 0.0], 1)
        except RuntimeError as e:
            print(mode, e)
        db.close()
    except BaseException as e:
        print(mode, type(e).__name__, e)
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    mismatch = "向量维度不匹配 (Vector dimension mismatch): 期望 4294967295，实际 2"
    assert done.stdout.splitlines() == [f"read_write {2**32 - 1} 0", f"read_write {mismatch}",
                                        f"read_only {2**32 - 1} 0", f"read_only {mismatch}"]


def test_a_damaged_log_followed_by_bytes_laid_out_as_long_records_is_refused_at_once(tmp_path):
    """After a damaged record the open looks for an intact one further on, to tell a torn tail (cut) from
    damage in the middle (refused). Bytes that read, at every eighth offset, as a record reaching to the
    end of the file cost a checksum each: quadratic time, about an hour for 16 MB. The search stops
    after checksumming many times the file's bytes and refuses the open, leaving the log as it is."""
    path = str(tmp_path / "long.db")
    db = VizodozAV(path, dim=2)
    db.insert_with_id(1, [1.0, 0.0], {"n": 1})
    db.close()
    size = 4_000_000
    body = b"".join(struct.pack("<II", max(12, size - p - 8), 4) for p in range(0, size, 8))
    damaged = struct.pack("<IIQI", 12, 4, 1, 0xDEADBEEF)  # a Delete whose checksum does not hold
    with open(path + ".wal", "ab") as f:
        f.write(damaged + body)
    before = snapshot_files(tmp_path)
    with pytest.raises(RuntimeError) as info:
        VizodozAV(path, dim=2)
    assert ("WAL record 0 at offset 6 is damaged and too much follows it to tell whether an intact record "
            "does; the log was left unchanged") in str(info.value)
    after = {k: v for k, v in snapshot_files(tmp_path).items() if not k.endswith(".lock")}
    assert after == {k: v for k, v in before.items() if not k.endswith(".lock")}


def test_many_edges_between_one_pair_under_different_labels_load_in_linear_time(tmp_path, run_python):
    """Each edge read from the main file is looked up among its source's edges before it is added; the
    look-up table was hashed by target alone, so 200,000 edges from one node to one other under as many
    labels formed one probe chain and the open took minutes of processor time (quadratic). The open runs
    in a child process allowed 30 processor seconds; it now takes well under one."""
    path = str(tmp_path / "pair.db")
    db = VizodozAV(path, dim=2)
    db.insert_with_id(1, [1.0, 0.0], {})
    db.insert_with_id(2, [0.0, 1.0], {})
    db.close()
    with open(path, "rb") as f:
        main = f.read()
    edge_offset, bq_offset = struct.unpack_from("<QQ", main, 42)
    assert edge_offset == bq_offset  # no edges yet
    count = 200_000
    edges = b"".join(struct.pack("<QQH", 1, 2, len(label)) + label + struct.pack("<fI", 1.0, 4) + b"null"
                     for label in (b"l%d" % i for i in range(count)))
    header = main[:50] + struct.pack("<Q", edge_offset + len(edges))
    with open(path, "wb") as f:
        f.write(header + main[58:edge_offset] + edges + main[bq_offset:])
    _restamp_flush_marker(path)
    code = f"""
import resource
resource.setrlimit(resource.RLIMIT_CPU, (30, 30))
import vizodozav
db = vizodozav.VizodozAV({path!r}, dim=2)
db.link(1, 2, "l7", 2.0)
db.link(1, 2, "new", 3.0)
edges = db.get_edges(1)
print(len(edges), sorted(e.weight for e in edges if e.label in ("l7", "l8", "new")), len(db.get_incoming_edges(2)))
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(count + 1), "[1.0,", "2.0,", "3.0]", str(count + 1)]


@pytest.mark.parametrize("next_id", [1, 5, 9], ids=["below-all", "between", "equal-to-largest"])
def test_a_main_file_whose_next_id_is_not_above_its_node_ids_is_refused(tmp_path, next_id):
    """The header's next id is the id the next insert takes. One that is not above every stored node's id
    (written into an otherwise sound image, its marker vouching for it) would make inserts report an id
    that a stored node already holds, while the inserted node itself is never kept. Such a file is
    refused, in every mode, and left as it is; the next id just above the largest opens."""
    path = str(tmp_path / "ids.db")
    db = VizodozAV(path, dim=2)
    for i in (3, 5, 9):
        db.insert_with_id(i, [1.0, float(i)], {"n": i})
    db.delete(5)
    db.close()

    def set_next_id(value):
        with open(path, "r+b") as f:
            f.seek(10)
            f.write(struct.pack("<Q", value))
        _restamp_flush_marker(path)

    set_next_id(next_id)
    before = snapshot_files(tmp_path)
    for access in ("read_write", "read_only"):
        with pytest.raises(RuntimeError) as info:
            VizodozAV(path, dim=2, access_mode=access)
        assert "main file header next_id is not above its node ids" in str(info.value)
        assert f"next_id = {next_id}，最大节点 ID 9" in str(info.value)
    after = {k: v for k, v in snapshot_files(tmp_path).items() if not k.endswith(".lock")}
    assert after == {k: v for k, v in before.items() if not k.endswith(".lock")}

    set_next_id(10)
    db = VizodozAV(path, dim=2)
    assert db.insert([0.5, 0.5], {"new": True}) == 10
    assert db.get_payload(10) == {"new": True}
    assert db.get_payload(9) == {"n": 9}
    assert len(db) == 3
    db.close()


WRITER = """
import sys, vizodozav
path, rounds = sys.argv[1], int(sys.argv[2])
db = vizodozav.VizodozAV(path, dim=8)
for r in range(rounds):
    for i in range(20):
        db.insert([float((r * 20 + i) % 7), 1.0, 0.5, float(i), 0.0, 1.0, 2.0, 3.0], {"r": r, "i": i})
    db.flush()
    db.publish_generation_manifest(f"g{r}")
db.close()
print("WRITER DONE")
"""


def test_readers_never_see_a_half_saved_image(tmp_path):
    """A writer process saves (and publishes a manifest) in a loop while this process opens immutable
    readers again and again: each open sees a whole image or is refused for a reason the modes promise
    (the generation changed since the manifest, or the log needs recovery), never a "Corrupted file"
    from a mixture of old and new files."""
    import subprocess
    import sys
    import time

    path = str(tmp_path / "soak.db")
    db = VizodozAV(path, dim=8)
    db.insert([1.0] * 8, {"seed": True})
    db.flush()
    db.publish_generation_manifest("g-seed")
    db.close()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, "60"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    opened, refused, other = 0, 0, []
    try:
        while writer.poll() is None:
            try:
                r = VizodozAV(path, dim=8, access_mode="immutable")
                count = len(r.all_node_ids())
                assert count >= 1
                r.close()
                opened += 1
            except (vizodozav.ImmutableArtifactError, vizodozav.RecoveryRequiredError):
                refused += 1  # the generation changed, or the writer's log holds unsaved records
            except Exception as e:  # anything else is a reader that saw a half-saved image
                other.append(f"{type(e).__name__}: {e}")
            time.sleep(0.001)
    finally:
        out, err = writer.communicate(timeout=300)
    assert writer.returncode == 0, err
    assert "WRITER DONE" in out
    assert other == [], other[:5]
    assert opened + refused > 0


UPDATER = """
import sys, time, vizodozav
path, rounds, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = vizodozav.VizodozAV(path, dim=8)
for r in range(1, rounds + 1):
    for i in range(1, n + 1, 97):
        db.update_vector([float(i), float(r)] + [1.0] * 6, i)
        db.patch_payload(i, {"$set": {"r": r}})
    if r % 2:
        db.compact()
    db.publish_generation_manifest(f"g{r}")
    time.sleep(0.01)  # readers open while the log is empty, so only the replaced files can spoil them
db.close()
print("UPDATER DONE")
"""


def test_an_immutable_open_racing_saves_never_mixes_payloads_and_vectors_of_two_images(tmp_path):
    """A writer process rewrites vectors and payloads together and publishes each round while this
    process opens immutable readers: every reader that opens must hold one image, so each node's
    vector names the round its payload names (a load whose files were replaced under it is read again
    or refused, never kept as a mixture)."""
    import subprocess
    import sys

    n = 4000
    path = str(tmp_path / "race.db")
    db = VizodozAV(path, dim=8)
    db.batch_insert_with_ids(list(range(1, n + 1)), [[float(i), 0.0] + [1.0] * 6 for i in range(1, n + 1)],
                             [{"r": 0} for _ in range(n)])
    db.publish_generation_manifest("g0")
    db.close()
    writer = subprocess.Popen([sys.executable, "-c", UPDATER, path, "80", str(n)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    opened, mixed, other = 0, [], []
    try:
        while writer.poll() is None:
            try:
                r = VizodozAV(path, dim=8, access_mode="immutable")
            except (vizodozav.ImmutableArtifactError, vizodozav.RecoveryRequiredError):
                continue  # the generation changed, or the writer's log holds unsaved records
            except Exception as e:
                other.append(f"{type(e).__name__}: {e}")
                continue
            opened += 1
            for i in range(1, n + 1, 97):
                v = r.get(i).vector
                if v[1] != r.get_payload(i)["r"]:
                    mixed.append((i, r.get_payload(i)["r"], v[1]))
                    break
            r.close()
    finally:
        out, err = writer.communicate(timeout=300)
    assert writer.returncode == 0, err
    assert "UPDATER DONE" in out
    assert other == [], other[:5]
    assert mixed == [], mixed[:5]
