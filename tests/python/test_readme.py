"""Every Python block of README.md runs against the installed module, on its own, in a fresh folder.

A `text` block that follows a Python block (only blank lines between) is the output the block must
print, exactly. A Python block right after the line "<!-- readme-test: skip ... -->" is not run (the
reason is on that line); it is still type-checked. With mypy installed, all blocks pass
`mypy --strict` against the installed type stubs.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SKIP_MARK = re.compile(r"^<!-- readme-test: skip (.*?) -->$")


def blocks(text):
    """(line number, code, expected output or None, skip reason or None) of each Python block."""
    lines = text.splitlines()
    fences = []  # (info, first line number, body)
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            info, start, body = lines[i][3:].strip(), i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            fences.append((info, start, "\n".join(body) + "\n", i))
        i += 1
    found = []
    for n, (info, start, body, end) in enumerate(fences):
        if info != "python":
            continue
        expected = None
        if n + 1 < len(fences) and fences[n + 1][0] == "text":
            between = lines[end + 1:fences[n + 1][1] - 1]
            if all(not line.strip() for line in between):
                expected = fences[n + 1][2]
        previous = next((line for line in reversed(lines[:start - 1]) if line.strip()), "")
        mark = SKIP_MARK.match(previous.strip())
        found.append((start, body, expected, mark.group(1) if mark else None))
    return found


BLOCKS = blocks(README.read_text(encoding="utf-8"))


def test_the_readme_has_blocks_with_outputs():
    assert len(BLOCKS) >= 15
    assert sum(1 for b in BLOCKS if b[2] is not None) >= 10


@pytest.mark.parametrize("line,code,expected,skip", BLOCKS, ids=[f"line{b[0]}" for b in BLOCKS])
def test_readme_block_runs(line, code, expected, skip, tmp_path):
    if skip:
        pytest.skip(skip)
    env = {k: v for k, v in os.environ.items() if k not in ("SPDLOG_LEVEL", "NO_COLOR")}
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, f"README block at line {line} failed:\n{done.stderr}"
    if expected is not None:
        assert done.stdout == expected, f"README block at line {line} printed something else"


def test_readme_blocks_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    files = []
    for line, code, _, _ in BLOCKS:
        path = tmp_path / f"readme_line{line}.py"
        path.write_text(code, encoding="utf-8")
        files.append(str(path))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(README.parent / "build" / "mypy-cache"),
                           "--python-executable", sys.executable, *files],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


QUERY_WORDS = re.compile(r"\b(MATCH|FIND|SEARCH|WITH|EXPAND|RETURN|WHERE)\b")
QUERY_START = re.compile(r"^(EXPLAIN (ANALYZE )?)?(OPTIONAL MATCH|MATCH|FIND|SEARCH)\b")
PARSE_ERROR = "查询解析错误 (Query parse error)"


def prose_queries(text):
    """(line number, text) of each inline code span outside the fenced blocks that reads as a query:
    three or more words, one of them a query keyword."""
    found, inside, paragraph, start = [], False, [], 0

    def flush():
        joined = " ".join(paragraph)
        for span in re.findall(r"`([^`]+)`", joined):
            span = " ".join(span.split())
            if len(span.split()) >= 3 and QUERY_WORDS.search(span):
                found.append((start, span))
    for n, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            flush()
            paragraph, inside = [], not inside
            continue
        if inside:
            continue
        if not line.strip():
            flush()
            paragraph = []
            continue
        if not paragraph:
            start = n
        paragraph.append(line.strip())
    flush()
    return found


PROSE_QUERIES = prose_queries(README.read_text(encoding="utf-8"))


def test_every_query_in_the_prose_is_whole_and_parses(tmp_path):
    """A query quoted in the text is written as the language takes it: a whole query that parses (it may
    still be one the text says is refused when it runs)."""
    import vizodozav

    assert len(PROSE_QUERIES) >= 5
    db = vizodozav.VizodozAV(str(tmp_path / "q.db"), dim=2)
    bad = []
    for line, query in PROSE_QUERIES:
        if not QUERY_START.match(query):
            bad.append((line, query, "not a whole query"))
            continue
        try:
            db.prepare_uql(query)
        except RuntimeError as e:
            if str(e).startswith(PARSE_ERROR):
                bad.append((line, query, str(e)))
    db.close()
    assert bad == []
