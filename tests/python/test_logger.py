"""init_logger in fresh interpreters: output on standard output, the colour switch, the
SPDLOG_LEVEL directives, the note for a bad directive and the single installation. Events are
emitted through the companion module, whose init_logger is the same code as the public one."""

import re

import pytest

ESC = "\x1b["
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) (\S+): (.*)$")

EMIT_ALL = """
t = companion()
t.init_logger()
for target in ('vizodozav::storage::wal', 'vizodozav::database', 'vizodozav::index::duroro'):
    for level in ('error', 'warn', 'info', 'debug', 'trace'):
        t.log(level, target, level + ' event')
"""


def events(stdout):
    """(level, target) of every log line, colour escapes removed."""
    out = []
    for line in re.sub(r"\x1b\[[0-9;]*m", "", stdout).splitlines():
        m = LINE.match(line)
        assert m, f"unexpected output line {line!r}"
        out.append((m.group(1).strip(), m.group(2)))
    return out


def shown(stdout, target):
    return [level for level, t in events(stdout) if t == target]


def test_public_init_logger_returns_none_twice(run_python):
    p = run_python("import vizodozav\nprint(vizodozav.init_logger(), vizodozav.init_logger())")
    assert p.returncode == 0, p.stderr
    assert p.stdout == "None None\n"
    assert p.stderr == ""


def test_public_init_logger_notes_a_bad_directive_on_stderr(run_python):
    p = run_python("import vizodozav\nvizodozav.init_logger()", SPDLOG_LEVEL="vizodozav::storage::wal=loud")
    assert p.returncode == 0, p.stderr
    assert p.stdout == ""
    assert p.stderr.count("\n") == 1
    assert "vizodozav::storage::wal=loud" in p.stderr and "loud" in p.stderr


def test_nothing_is_written_before_init_logger(run_python):
    p = run_python("t = companion()\nt.log('error', 'vizodozav::database', 'early')")
    assert p.returncode == 0, p.stderr
    assert p.stdout == "" and p.stderr == ""


def test_default_level_is_info_on_stdout(run_python):
    p = run_python(EMIT_ALL)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    for target in ("vizodozav::storage::wal", "vizodozav::database", "vizodozav::index::duroro"):
        assert shown(p.stdout, target) == ["ERROR", "WARN", "INFO"]
    assert "info event k=v" in p.stdout  # structured fields after the message


def run_on_terminal(companion_path, code, **env_changes):
    """Runs the code like run_python, but with standard output on a pseudo-terminal; returns its output."""
    import os
    import pty
    import subprocess
    import sys

    prelude = ("import importlib.util, os\n"
               "def companion():\n"
               "    s = importlib.util.spec_from_file_location('_vizodozav_testing', os.environ['VZ_COMPANION'])\n"
               "    m = importlib.util.module_from_spec(s)\n"
               "    s.loader.exec_module(m)\n"
               "    return m\n")
    env = dict(os.environ)
    env["VZ_COMPANION"] = str(companion_path)
    for key in ("SPDLOG_LEVEL", "NO_COLOR"):
        env.pop(key, None)
    for key, value in env_changes.items():
        if value is not None:
            env[key] = value
    leader, follower = pty.openpty()
    p = subprocess.Popen([sys.executable, "-c", prelude + code], stdout=follower, stderr=subprocess.PIPE, env=env)
    os.close(follower)
    chunks = []
    while True:
        try:
            data = os.read(leader, 65536)
        except OSError:  # the terminal is gone once the child has exited
            break
        if not data:
            break
        chunks.append(data)
    os.close(leader)
    assert p.wait(timeout=120) == 0, p.stderr.read()
    return b"".join(chunks).decode().replace("\r\n", "\n")


# Colour codes only on a terminal, and never with NO_COLOR set to a non-empty text: a log written to a
# file or a pipe stays plain text whatever NO_COLOR says.
@pytest.mark.parametrize("value,coloured", [(None, True), ("", True), ("1", False), ("yes", False)])
def test_colour_only_on_a_terminal(run_python, companion_path, value, coloured):
    p = run_python(EMIT_ALL, NO_COLOR=value)
    assert p.returncode == 0, p.stderr
    assert ESC not in p.stdout
    assert len(events(p.stdout)) == 9
    out = run_on_terminal(companion_path, EMIT_ALL, NO_COLOR=value)
    assert (ESC in out) == coloured
    assert len(events(out)) == 9


WAL, DB, DURORO = "vizodozav::storage::wal", "vizodozav::database", "vizodozav::index::duroro"
INFO = ["ERROR", "WARN", "INFO"]
DEBUG = ["ERROR", "WARN", "INFO", "DEBUG"]
TRACE = DEBUG + ["TRACE"]

DIRECTIVES = [
    # A bare level changes nothing: the catch-all level is always info.
    ("debug", {WAL: INFO, DB: INFO, DURORO: INFO}),
    ("error", {WAL: INFO, DB: INFO, DURORO: INFO}),
    ("off", {WAL: INFO, DB: INFO, DURORO: INFO}),
    (f"{WAL}=debug", {WAL: DEBUG, DB: INFO, DURORO: INFO}),
    (f"{DURORO}=off", {WAL: INFO, DB: INFO, DURORO: []}),
    (f"{DURORO}=warn,{WAL}=trace", {WAL: TRACE, DB: INFO, DURORO: ["ERROR", "WARN"]}),
    # The longest matching prefix decides.
    ("vizodozav=debug,vizodozav::storage=error", {WAL: ["ERROR"], DB: DEBUG, DURORO: DEBUG}),
    ("vizodozav::storage=error,vizodozav=debug", {WAL: ["ERROR"], DB: DEBUG, DURORO: DEBUG}),
    # A later directive for the same target wins.
    (f"{WAL}=debug,{WAL}=error", {WAL: ["ERROR"], DB: INFO, DURORO: INFO}),
    # Empty pieces, blanks and level case are tolerated.
    (f" ,{WAL} = DEBUG,,", {WAL: DEBUG, DB: INFO, DURORO: INFO}),
]


@pytest.mark.parametrize("value,expected", DIRECTIVES)
def test_spdlog_level_directives(run_python, value, expected):
    p = run_python(EMIT_ALL, SPDLOG_LEVEL=value, NO_COLOR="1")
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    for target, levels in expected.items():
        assert shown(p.stdout, target) == levels, target


def test_bad_pieces_are_noted_and_good_ones_kept(run_python):
    p = run_python(EMIT_ALL, SPDLOG_LEVEL=f"{WAL}=debug,nonsense,{DB}=chatty,=info", NO_COLOR="1")
    assert p.returncode == 0, p.stderr
    notes = p.stderr.splitlines()
    assert len(notes) == 3
    assert "'nonsense'" in notes[0] and f"'{DB}=chatty'" in notes[1] and "'=info'" in notes[2]
    assert shown(p.stdout, WAL) == DEBUG
    assert shown(p.stdout, DB) == INFO


def test_second_call_keeps_the_first_configuration(run_python):
    code = f"""
import os
t = companion()
t.init_logger()
os.environ['SPDLOG_LEVEL'] = '{WAL}=debug'
os.environ['NO_COLOR'] = ''
print(t.init_logger(), flush=True)
t.log('debug', '{WAL}', 'hidden')
t.log('info', '{WAL}', 'shown')
"""
    p = run_python(code, NO_COLOR="1")
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert lines[0] == "None"
    assert ESC not in p.stdout
    assert shown("\n".join(lines[1:]), WAL) == ["INFO"]


# The engine's own events carry the target names of the code that emits them, so a directive naming that
# target decides for them: here the query executor's warning for a result cut at its row cap.
ROW_CAP_WARNING = """
import os, tempfile, vizodozav
vizodozav.init_logger()
db = vizodozav.VizodozAV(os.path.join(tempfile.mkdtemp(), 'q.db'), dim=2, max_query_rows=2, row_overflow='break')
for i in range(5):
    db.insert([1.0, float(i)], {'i': i})
assert len(db.uql('MATCH (n) RETURN n')) == 2
"""


@pytest.mark.parametrize("value, warned", [
    (None, True),
    ("vizodozav::query::uql_executor=off", False),
    ("vizodozav::query=error", False),
    ("vizodozav::query::uql_executor=warn,vizodozav::query=off", True),
])
def test_query_executor_events_carry_their_module_target(run_python, value, warned):
    p = run_python(ROW_CAP_WARNING, SPDLOG_LEVEL=value, NO_COLOR="1")
    assert p.returncode == 0, p.stderr
    got = [(level, target) for level, target in events(p.stdout) if target.startswith("vizodozav::query")]
    assert got == ([("WARN", "vizodozav::query::uql_executor")] if warned else [])
