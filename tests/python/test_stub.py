"""The type stubs installed with the module describe it: the same public names, classes, methods,
properties and text signatures (parameter names, kinds and defaults), an English documentation text
for each, and the examples pass `mypy --strict` against them (skipped when mypy is not installed).
"""

import ast
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import vizodozav

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE_STUB = ROOT / "src" / "bindings" / "vizodozav.pyi"
MYPY_CACHE = ROOT / "build" / "mypy-cache"
# Special methods the classes implement through type slots (no text signature to compare).
SLOT_METHODS = {"__new__", "__len__", "__contains__"}


def installed_stub():
    module_dir = pathlib.Path(vizodozav.__file__).parent
    return module_dir / "__init__.pyi", module_dir / "py.typed"


def test_stub_and_marker_are_installed_beside_the_module():
    stub, marker = installed_stub()
    assert vizodozav.__file__.endswith("__init__.abi3.so")
    assert stub.is_file() and marker.is_file()
    assert stub.read_text(encoding="utf-8") == SOURCE_STUB.read_text(encoding="utf-8")


def parse_stub():
    tree = ast.parse(SOURCE_STUB.read_text(encoding="utf-8"))
    top = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top[node.name] = node
    return top


def stub_params(fn):
    """[(name, default or inspect.Parameter.empty)] of a stub function, self included."""
    args = fn.args
    assert not args.kwonlyargs and args.vararg is None and args.kwarg is None, fn.name
    names = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(names) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, d) for a, d in zip(names, defaults)]


def runtime_params(obj):
    """[(name, default)] of a runtime signature; every parameter but `self` (which "$self" makes
    positional-only) may be given by position or keyword."""
    params = list(inspect.signature(obj).parameters.values())
    rest = params[1:] if params and params[0].name == "self" else params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in rest), obj
    return [(p.name, p.default) for p in params]


def same_params(stub, runtime):
    # Compare names and defaults, the default's type included (1 and 1.0 differ).
    return [(n, type(d), d) for n, d in stub] == [(n, type(d), d) for n, d in runtime]


def is_english(text):
    """A documentation text in English; the engine's own messages it quotes may be Chinese."""
    prose = re.sub(r'"[^"]*"|`[^`]*`', "", text or "")
    return bool(prose.strip()) and all(ord(ch) < 0x2E80 for ch in prose)


def test_every_public_name_is_in_the_stub_and_nothing_else():
    top = parse_stub()
    public = [n for n in vars(vizodozav) if not n.startswith("_")]
    assert sorted(public) == sorted(n for n in top if not n.startswith("_"))


def test_module_function_signature():
    fn = parse_stub()["init_logger"]
    assert stub_params(fn) == [] == runtime_params(vizodozav.init_logger)
    assert is_english(ast.get_docstring(fn))


def test_classes_methods_properties_and_signatures_match():
    top = parse_stub()
    problems = []
    for name, obj in vars(vizodozav).items():
        if name.startswith("_") or not isinstance(obj, type):
            continue
        cls = top[name]
        if not is_english(ast.get_docstring(cls)):
            problems.append(f"{name}: no English documentation")
        if issubclass(obj, BaseException):
            assert [b.id for b in cls.bases] == [obj.__base__.__name__], name
            continue
        members = {n: m for n, m in vars(obj).items() if not (n.startswith("__") and n not in ("__enter__", "__exit__"))}
        methods = {n: m for n, m in members.items() if getattr(m, "__text_signature__", None)}
        props = {n for n, m in members.items() if inspect.isgetsetdescriptor(m)}
        stub_fns = {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}
        stub_props = {n for n, f in stub_fns.items()
                      if any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list)}
        stub_methods = {n: f for n, f in stub_fns.items() if n not in stub_props and n not in SLOT_METHODS}
        if set(methods) != set(stub_methods):
            problems.append(f"{name}: methods differ: runtime only {sorted(set(methods) - set(stub_methods))}, "
                            f"stub only {sorted(set(stub_methods) - set(methods))}")
        if props != stub_props:
            problems.append(f"{name}: properties differ: {sorted(props)} vs {sorted(stub_props)}")
        for m, fn in stub_methods.items():
            if m in methods and not same_params(stub_params(fn), runtime_params(methods[m])):
                problems.append(f"{name}.{m}: stub {stub_params(fn)} vs runtime {runtime_params(methods[m])}")
        for m, fn in stub_fns.items():
            if not is_english(ast.get_docstring(fn)):
                problems.append(f"{name}.{m}: no English documentation")
        for m in SLOT_METHODS & set(stub_fns):
            assert hasattr(obj, m), f"{name}.{m}"
        if name == "VizodozAV":
            ctor = [(n, d) for n, d in stub_params(stub_fns["__new__"])[1:]]
            if not same_params(ctor, runtime_params(obj)):
                problems.append(f"VizodozAV(): stub {ctor} vs runtime {runtime_params(obj)}")
        elif "__new__" in stub_fns or "__init__" in stub_fns:
            problems.append(f"{name}: has no constructor")
    assert not problems, "\n".join(problems)


def test_help_lists_the_classes():
    text = __import__("pydoc").render_doc(vizodozav, renderer=__import__("pydoc").plaintext)
    for name in ("VizodozAV", "SearchHit", "Transaction", "ReadOnlyError", "init_logger"):
        assert name in text


def test_stub_and_examples_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    checks = [[str(SOURCE_STUB)], examples]
    for files in checks:
        done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(MYPY_CACHE),
                               "--python-executable", sys.executable, *files],
                              cwd=tmp_path, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vizodozav"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_sees_the_stub_types(tmp_path):
    pytest.importorskip("mypy")
    probe = tmp_path / "probe.py"
    probe.write_text("import vizodozav\n"
                     "db = vizodozav.VizodozAV('x.db', dim=2)\n"
                     "reveal_type(db.search([1.0, 0.0]))\n"
                     "db.insert('not a vector', {}, 3)\n", encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(MYPY_CACHE),
                           "--python-executable", sys.executable, str(probe)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert re.search(r'Revealed type is "(builtins\.)?list\[vizodozav\.SearchHit\]"', done.stdout), done.stdout
    assert "Too many arguments" in done.stdout, done.stdout


# Calls whose containers the module takes, and calls it refuses with TypeError: the stub must let the first
# through and flag each of the second.
CONTAINER_CALLS = """\
import collections
import numpy as np
import vizodozav
db = vizodozav.VizodozAV('c.db', dim=2)
db.batch_insert(collections.deque([[1.0, 0.0]]), [None])
db.batch_insert(((1.0, 0.0),), [None])
db.batch_insert(np.ones((1, 2), dtype=np.float32), [None])
db.batch_insert_with_ids((5,), [[1.0, 0.0]], [None])
db.search_batch(collections.deque([[1.0, 0.0]]), top_k=1)
# refused
db.batch_insert([[1.0, 0.0]], (None,))
db.batch_insert_with_ids([6], [[1.0, 0.0]], (None,))
db.batch_insert({(1.0, 0.0)}, [None])
"""


def test_the_stub_and_the_module_agree_on_containers(tmp_path):
    accepted, refused = CONTAINER_CALLS.split("# refused\n")
    scope = {}
    exec(accepted.replace("'c.db'", repr(str(tmp_path / "c.db"))), scope)
    refused_lines = refused.splitlines()
    for line in refused_lines:
        with pytest.raises(TypeError):
            exec(line, scope)
    pytest.importorskip("mypy")
    probe = tmp_path / "containers.py"
    probe.write_text(CONTAINER_CALLS, encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(MYPY_CACHE),
                           "--python-executable", sys.executable, str(probe)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    first_refused = len(accepted.splitlines()) + 2
    flagged = {int(m) for m in re.findall(r"^containers\.py:(\d+): error:", done.stdout, re.M)}
    assert flagged == set(range(first_refused, first_refused + len(refused_lines))), done.stdout
