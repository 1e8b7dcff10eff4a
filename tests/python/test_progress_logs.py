"""Long work reports itself at info level once logging is on: the graph-index build, compaction, Leiden
clustering and dimension migration log their start, their progress and their end with counts and time."""

import re

CODE = """
import os, sys
import numpy as np
import vizodozav
from vizodozav import VizodozAV
vizodozav.init_logger()
path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.environ['VZ_DIR'], 'p.db')
db = VizodozAV(path, dim=8)
n = 12000
db.batch_insert(np.random.default_rng(5).standard_normal((n, 8)).astype(np.float32), [None] * n)
with db.transaction() as tx:
    for i in range(1, n):
        tx.link(i, i + 1)
print('MARK search', flush=True)
db.search(np.ones(8, dtype=np.float32), top_k=1)
print('MARK compact', flush=True)
db.compact()
print('MARK leiden', flush=True)
db.leiden_cluster(min_community_size=1, compute_centroids=False)
print('MARK migrate', flush=True)
db.migrate(path + '.new', 4)
print('MARK end', flush=True)
"""


def sections(stdout):
    """The log messages (without time, level and target) between the MARK lines, by section."""
    out, current = {}, None
    for line in stdout.splitlines():
        if line.startswith("MARK "):
            current = line[5:]
            out[current] = []
        elif current is not None:
            m = re.match(r"^\S+ +INFO (\S+): (.*)$", line)
            if m:
                out[current].append(m.group(2))
    return out


def test_long_work_logs_start_progress_and_end(run_python, tmp_path):
    p = run_python(CODE, VZ_DIR=str(tmp_path), NO_COLOR="1")
    assert p.returncode == 0, p.stderr
    s = sections(p.stdout)

    build = [m for m in s["search"] if "Graph index build" in m]
    # Every position once per layer it is on: at least the 12000 of layer 0.
    assert int(re.match(r"^图索引构建开始 \(Graph index build started\): (\d+) positions$", build[0]).group(1)) >= 12000
    progress = [m for m in build if "progress" in m]
    assert [re.search(r"(\d+)%", m).group(1) for m in progress] == [str(10 * k) for k in range(1, 10)]
    assert re.match(r"^图索引构建完成 \(Graph index build done\): \d+ positions, \d+\.\d\ds$", build[-1])

    compact = s["compact"]
    assert compact[0].startswith("手动压实开始 (Manual compaction started): ")
    steps = [m.split(": ", 1)[1].split(" done,")[0] for m in compact if m.startswith("压实进度 (Compaction progress)")]
    assert steps == ["signature refresh", "image and sidecars"]
    assert compact[-2].startswith("手动压实完成 (Manual compaction completed): ")
    assert re.match(r"^压实统计 \(Compaction summary\): 12000 nodes written, \d+\.\d\ds$", compact[-1])

    leiden = s["leiden"]
    assert leiden[0] == "Leiden 聚类开始 (Leiden clustering started): 12000 nodes, 11999 edges, max_iterations=15"
    assert any(m.startswith("Leiden 层完成 (Leiden level done): level 1, 12000 nodes -> ") for m in leiden)
    assert re.match(r"^Leiden 聚类完成 \(Leiden clustering done\): \d+ communities, 12000 nodes clustered, ",
                    leiden[-1])

    migrate = s["migrate"]
    assert migrate[0] == "维度迁移开始 (Dimension migration started): 23999 nodes and edges"
    assert len([m for m in migrate if "Dimension migration progress" in m]) == 9
    assert any(re.match(r"^维度迁移完成 \(Dimension migration done\): 23999 nodes and edges, ", m) for m in migrate)
    assert any(m.startswith("维度迁移完成: 8 → 4，共迁移 12000 个节点") for m in migrate)
