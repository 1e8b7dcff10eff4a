"""Type stubs of the extension module `vizodozav`: an embedded vector-and-graph database.

A program opens a database by path with `VizodozAV(path, dim=...)`; there is no server. Nodes carry a
vector and a JSON payload, edges join nodes with a label, a weight and JSON metadata.

Conventions that hold for every method below:

- Payloads and metadata are JSON-like Python values: dict (with `str` keys), list and tuple (as
  arrays), str, int from -2**63 to 2**64-1, finite float, bool, None, and number-like objects equal to
  an int or a float (NumPy scalars, `Decimal("0.5")`). Anything else (NaN and infinities, larger
  ints, lone surrogates, other keys, sets, bytes, ...) raises `TypeError` or `ValueError` naming the
  element, and nothing is written. Values read back are plain dicts, lists and scalars, with dict
  keys in ascending byte order.
- Ids are unsigned 64-bit integers; a negative or too large int raises `OverflowError`, a `float`
  raises `TypeError`. Booleans must be `bool` (an `int` raises `TypeError`).
- A vector is a sequence of numbers (not a `str`) of exactly the database's dimension: floats for the
  "f32" and "f16" element types (NaN and infinities are refused), integers 0..2**64-1 for "u64".
- A `TypeError` for an argument of the wrong type names the argument ("argument 'id': ..."),
  except for the vectors of the `VizodozAV` methods, whose error is the element's own ("Can't
  extract `str` to `Vec`", "must be real number, not str"). An `OverflowError` for a negative or too
  large int carries the conversion's own text ("can't convert negative int to unsigned").
- "Plain" methods raise every engine failure as `RuntimeError` whose text is the engine's bilingual
  message; "mapped" methods raise `ReadOnlyError`, `RecoveryRequiredError`, `ImmutableArtifactError`,
  `GenerationBusyError` or `UnsupportedDatabaseVersionError` for those failures, `ValueError` for
  invalid input (its text without the "无效输入 (Invalid input): " prefix) and `RuntimeError` for the
  rest. Each method says which it is.
- A method that writes takes the handle exclusively: called while another thread runs a search on the
  same handle (searches release the interpreter lock) it raises `RuntimeError("Already borrowed")`;
  a read called during such a write raises `RuntimeError("Already mutably borrowed")`.
- After `close()`, counted operations raise `RuntimeError("数据库已关闭 (Database closed)")`.
"""

from collections.abc import Sequence
from types import TracebackType
from typing import Any, Literal, Protocol, TypeAlias, final

from typing_extensions import Buffer, Self

__all__ = [
    "ReadOnlyError",
    "RecoveryRequiredError",
    "ImmutableArtifactError",
    "GenerationBusyError",
    "UnsupportedDatabaseVersionError",
    "PreparedUql",
    "VizodozAV",
    "SearchHit",
    "GroupedSearchResult",
    "ReachabilityStep",
    "ReachabilityResult",
    "Edge",
    "IncomingEdge",
    "NodeView",
    "QueryRow",
    "HookContext",
    "Transaction",
    "init_logger",
]

# A JSON-like value as stored in payloads and edge metadata.
_JsonValue: TypeAlias = Any
class _ArrayLike(Protocol):
    # numpy arrays (whose type stubs declare the buffer protocol only from Python 3.12 on).
    def __array__(self) -> Any: ...

# An object exposing its numbers through the buffer protocol, such as a numpy array.
_Buffer: TypeAlias = Buffer | _ArrayLike
# One vector: numbers of the database's element type (a 1-D numpy array is accepted as a sequence).
_Vector: TypeAlias = Sequence[float] | _Buffer
# Several vectors: a sequence of vectors, or a C-contiguous 2-D float32 / float64 (uint64 for "u64")
# buffer such as a numpy array.
_VectorBatch: TypeAlias = Sequence[Sequence[float]] | Sequence[_Buffer] | _Buffer
# A payload filter: {"field": value} for equality, {"field": {"$op": operand}}, "$and" / "$or" lists.
_PayloadFilter: TypeAlias = dict[str, Any]

class ReadOnlyError(RuntimeError):
    """A write, flush or setting on a handle opened with access_mode "read_only" or "immutable"
    (raised by the mapped methods; the plain ones raise `RuntimeError` with the same text)."""

class RecoveryRequiredError(RuntimeError):
    """The write-ahead log holds records that only a read-write handle may replay."""

class ImmutableArtifactError(RuntimeError):
    """An immutable generation is incomplete or fails its manifest checks."""

class GenerationBusyError(RuntimeError):
    """A generation is still in use by a reader."""

class UnsupportedDatabaseVersionError(RuntimeError):
    """The main data file's format version is outside the range this build reads."""

@final
class PreparedUql:
    """A parsed UQL query with `$name` parameters, made by `VizodozAV.prepare_uql`.

    Immutable and not tied to the database that prepared it: run it any number of times with
    `VizodozAV.execute_prepared_uql`.
    """

    def parameter_names(self) -> list[str]:
        """Return the names of the query's parameters, without the `$`, in ascending byte order
        (an empty list when the query has none)."""

@final
class SearchHit:
    """One search result."""

    @property
    def id(self) -> int:
        """The node id."""
    @property
    def score(self) -> float:
        """The hit's score (a 32-bit float widened exactly); for plain vector search the cosine
        similarity (f32 / f16) or the bit similarity (u64) to the query, higher is better."""
    @property
    def payload(self) -> _JsonValue:
        """The node's payload as it was when the hit was made (the same object on every access)."""

@final
class GroupedSearchResult:
    """The result of `VizodozAV.search_grouped`: recall hits and graph-expansion hits apart."""

    @property
    def semantic_hits(self) -> list[SearchHit]:
        """Hits found by the vector (and text) recall."""
    @property
    def graph_hits(self) -> list[SearchHit]:
        """Hits reached only by the graph expansion."""

@final
class ReachabilityStep:
    """One hop of a `ReachabilityResult` path."""

    @property
    def from_id(self) -> int:
        """The node the step leaves."""
    @property
    def to_id(self) -> int:
        """The node the step reaches."""
    @property
    def label(self) -> str:
        """The label of the edge taken."""
    @property
    def weight(self) -> float:
        """The weight of the edge taken."""
    @property
    def metadata(self) -> _JsonValue:
        """The metadata of the edge taken (`None` when it has none)."""

@final
class ReachabilityResult:
    """A node reached by `VizodozAV.reachable`, with the path that reached it."""

    @property
    def source_id(self) -> int:
        """The start node."""
    @property
    def target_id(self) -> int:
        """The node reached."""
    @property
    def depth(self) -> int:
        """The number of hops from the start."""
    @property
    def path(self) -> list[int]:
        """Node ids from the start to the reached node (a new list on every access)."""
    @property
    def steps(self) -> list[ReachabilityStep]:
        """One step per hop, in path order (new objects on every access)."""

@final
class Edge:
    """An out-edge as read by `get`, `get_edge` and `get_edges`."""

    @property
    def target_id(self) -> int:
        """The node the edge points at."""
    @property
    def label(self) -> str:
        """The edge label."""
    @property
    def weight(self) -> float:
        """The edge weight."""
    @property
    def metadata(self) -> _JsonValue:
        """The edge metadata (`None` when it has none)."""

@final
class IncomingEdge:
    """An edge that points at a node, as read by `get_incoming_edges`."""

    @property
    def source_id(self) -> int:
        """The node the edge leaves."""
    @property
    def target_id(self) -> int:
        """The node the edge points at."""
    @property
    def label(self) -> str:
        """The edge label."""
    @property
    def weight(self) -> float:
        """The edge weight."""
    @property
    def metadata(self) -> _JsonValue:
        """The edge metadata (`None` when it has none)."""

@final
class NodeView:
    """A node with its vector, payload and out-edges, as read by `VizodozAV.get`."""

    @property
    def id(self) -> int:
        """The node id."""
    @property
    def vector(self) -> list[float] | list[int]:
        """The vector: floats for "f32" and "f16", ints for "u64"."""
    @property
    def payload(self) -> _JsonValue:
        """The payload."""
    @property
    def edges(self) -> list[Edge]:
        """The out-edges in stored order (new objects on every access)."""
    @property
    def num_edges(self) -> int:
        """The number of out-edges."""

@final
class QueryRow:
    """One row of a UQL result."""

    @property
    def row(self) -> dict[str, Any]:
        """Column name to value. A node is a dict with "id", "payload" and "num_edges"; other
        columns are ints, floats, strs, bools, lists or `None`. Address columns by name: their order
        is not the order of the RETURN items."""

@final
class HookContext:
    """What a search recorded about its pipeline, returned by `VizodozAV.search_with_context`."""

    @property
    def timings(self) -> dict[str, float]:
        """Time per pipeline stage, in milliseconds, in the order recorded."""
    @property
    def counts(self) -> dict[str, int]:
        """Candidate counts per stage."""
    @property
    def custom_data(self) -> _JsonValue:
        """The custom data that hooks left in the context."""
    @property
    def observations(self) -> dict[str, int]:
        """Numeric observations recorded by the pipeline (key order unspecified)."""
    @property
    def aborted(self) -> bool:
        """Whether a hook stopped the search early."""

@final
class Transaction:
    """Write operations buffered in memory and committed atomically, made by
    `VizodozAV.transaction()`.

    Nothing reaches the log or the store before `commit()`. At commit every operation is validated
    against the store and the operations before it, then all are logged as one framed transaction
    with one sync, then applied; any failure writes none of them. As a context manager a normal exit
    commits and an exception discards the operations. Vectors are converted as in the direct writes
    (on "u64" databases every word is kept exactly; a negative or fractional element is refused).
    """

    def insert(self, vector: _Vector, payload: _JsonValue) -> None:
        """Buffer an insert; the id is assigned at commit and returned by `commit()`.

        Raises `RuntimeError` once the transaction is finished, `TypeError` for a vector that is
        not a sequence of numbers. Length and finiteness are checked at commit.
        """
    def insert_with_id(self, id: int, vector: _Vector, payload: _JsonValue) -> None:
        """Buffer an insert with the given id (not 0, not present at commit time).

        Raises `RuntimeError` once the transaction is finished; `TypeError` / `OverflowError` for
        arguments that do not convert.
        """
    def link(self, src: int, dst: int, label: str = "related", weight: float = 1.0) -> None:
        """Buffer an edge write from `src` to `dst` (default label "related", weight 1.0, no
        metadata); an edge with the same ends and label is replaced at commit.

        Raises `RuntimeError` once the transaction is finished. At commit both ends must exist and
        the weight must be finite.
        """
    def delete(self, id: int) -> None:
        """Buffer the removal of a node and all its edges.

        Raises `RuntimeError` once the transaction is finished; the node must exist at commit.
        """
    def unlink(self, src: int, dst: int, label: str | None = None) -> None:
        """Buffer the removal of the edges from `src` to `dst`: all of them when `label` is `None`,
        else only the one with that label.

        Raises `RuntimeError` once the transaction is finished; `src` must exist at commit (an absent
        `dst` or no matching edge is no error).
        """
    def update_payload(self, id: int, payload: _JsonValue) -> None:
        """Buffer a payload replacement for node `id`.

        Raises `RuntimeError` once the transaction is finished; the node must exist at commit.
        """
    def update_vector(self, id: int, vector: _Vector) -> None:
        """Buffer a vector replacement for node `id` (note: id first, unlike
        `VizodozAV.update_vector`).

        Raises `RuntimeError` once the transaction is finished; the node must exist at commit.
        """
    def pending_count(self) -> int:
        """Return the number of buffered operations (0 once the transaction is finished)."""
    def commit(self) -> list[int]:
        """Validate, log and apply every buffered operation atomically.

        Returns the ids of the inserted nodes, one per `insert` / `insert_with_id`, in operation
        order. The transaction is finished afterwards, also when the commit fails.

        Raises `RuntimeError`: when already finished; "dtype 不匹配"; and any engine failure with
        its text (read-only handle with "transaction commit", node not found, node already exists,
        dimension mismatch, invalid vector, non-finite weight, payload over 8 MiB, memory budget,
        database closed). Nothing is written on any failure before the log append.
        """
    def rollback(self) -> None:
        """Discard the buffered operations; nothing is written.

        Raises `RuntimeError` when the transaction is already finished.
        """
    def __enter__(self) -> Self:
        """Return the transaction itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        _exc_val: BaseException | None = None,
        _exc_tb: TracebackType | None = None,
    ) -> Literal[False]:
        """Commit on a normal exit (raising the commit's error), discard on an exception; does
        nothing when already finished. Never suppresses the exception."""

@final
class VizodozAV:
    """An open database: nodes with vectors and JSON payloads, labelled weighted edges, searches,
    graph walks and the UQL query language.

    Searches release the interpreter lock, so Python threads search in parallel; every other
    method holds it. Serialise writes: a write issued while another thread searches the same handle
    raises `RuntimeError("Already borrowed")`.
    """

    def __new__(
        cls,
        path: str,
        dim: int = 1536,
        dtype: str = "f32",
        sync_mode: str = "normal",
        load_text_index: bool = False,
        auto_build_duroro: bool = True,
        expected_nodes: int | None = None,
        memory_limit_mb: int = 0,
        access_mode: str = "read_write",
        missing_index_policy: str = "fallback",
        max_query_rows: int | None = None,
        row_overflow: str = "throw",
    ) -> Self:
        """Open (or create) the database at `path`. Mapped errors.

        Args:
            path: the main data file; its directory is created when missing. Beside it live the
                write-ahead log (path + ".wal"), the vector file (".vec") and index sidecars.
            dim: the vector dimension, 1 to 65,536 (the graph index only up to 3,072). A saved
                database keeps the dimension of its main file whatever is given here (`dim()`
                reports it); one that so far exists only as its log is opened with the value given,
                and a log record of another length refuses the open.
            dtype: vector element type: "f32" (32-bit float), "f16" (16-bit float) or "u64"
                (64-bit words compared by bits).
            sync_mode: when log appends are forced to disk: "full" (every write), "normal" or
                "off".
            load_text_index: load the saved text index sidecar at open.
            auto_build_duroro: let the first search of a store of 10,000 nodes or more build the
                graph index by itself.
            expected_nodes: reserve room for this many nodes up front (`None`: no reservation).
            memory_limit_mb: memory budget in MiB that growing writes are checked against;
                0 means no limit.
            access_mode: "read_write" (exclusive lock, writes allowed), "read_only" (shared lock,
                writes refused) or "immutable" (no lock; opens a published generation).
            missing_index_policy: when a sidecar index is missing: "fallback", "build_in_memory"
                or "error".
            max_query_rows: row cap of UQL queries (`None`: the query's own limits).
            row_overflow: what a UQL query does beyond `max_query_rows`: "throw" or "break"
                (truncate).

        Raises:
            ValueError: an unknown option text ("Unsupported dtype. Use 'f32', 'f16', or 'u64'",
                sync_mode, access_mode, missing_index_policy, row_overflow); a dimension below 1
                or above 65,536.
            OverflowError: `memory_limit_mb` above 2**44 - 1, or a negative integer.
            RuntimeError: the database is locked by another handle in an incompatible mode, a
                missing file for read-only access, I/O errors.
            RecoveryRequiredError: read-only or immutable open of a log that needs recovery.
            ImmutableArtifactError: an immutable generation fails its checks.
            UnsupportedDatabaseVersionError: the main file's version cannot be read.
        """
    @property
    def dtype(self) -> str:
        """The element type given at open: "f32", "f16" or "u64"."""
    def __len__(self) -> int:
        """The number of live nodes."""
    def __contains__(self, id: object, /) -> bool:
        """Whether a node with this id exists."""
    def __enter__(self) -> Self:
        """Return the handle itself."""
    def __exit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_val: BaseException | None = None,
        _exc_tb: TracebackType | None = None,
    ) -> Literal[False]:
        """Run `close()`; never suppresses the exception. Mapped errors."""

    # ---- life cycle and accessors ----
    def close(self) -> None:
        """Flush the store to its main file, clear the log and release the lock file.

        A second call does nothing. Read-only and immutable handles write nothing. After `close`,
        writes, searches, walks (`reachable`, ...), UQL and `leiden_cluster` raise "数据库已关闭
        (Database closed)"; `dim`, `node_count`, `len()`, `in` and the plain reads (`get`,
        `get_payload`, `get_edge`, `get_edges`, `get_incoming_edges`, `all_node_ids`,
        `neighbors`, `validate_graph` and the information methods) and `migrate` still work from
        memory; the property index methods and `index_text` then change memory only (never
        saved). Mapped errors: `ValueError` when called from inside a search hook; a failed flush
        leaves the handle open and usable.
        """
    def flush(self) -> None:
        """Write the main file and its sidecars and clear the log. Plain errors: `RuntimeError` on
        read-only handles ("flush"), after `close`, or from inside a search hook."""
    def node_count(self) -> int:
        """Return the number of live nodes."""
    def dim(self) -> int:
        """Return the vector dimension."""

    # ---- node writes ----
    def insert(self, vector: _Vector, payload: _JsonValue) -> int:
        """Insert a node and return its new id (ids start at 1 and are never reused).

        The write is in the log before this returns. Plain errors (`RuntimeError`): read-only
        handle ("insert"), database closed, vector length differs from `dim`, NaN or infinite
        component (f32 / f16), payload JSON over 8 MiB, memory budget exceeded, from inside a
        search hook. `TypeError` / `OverflowError` for a vector that does not convert.
        """
    def insert_with_id(self, id: int, vector: _Vector, payload: _JsonValue) -> None:
        """Insert a node under the given id (later `insert` ids continue above it).

        Plain errors as `insert` ("insert_with_id"), plus `RuntimeError` for id 0 (reserved) and
        for an id that exists.
        """
    def upsert_with_id(self, id: int, vector: _Vector, payload: _JsonValue) -> None:
        """Insert the node, or replace the vector and payload of an existing one (its edges stay),
        as one logged transaction. Plain errors as `insert` ("upsert_with_id")."""
    def delete(self, id: int) -> None:
        """Remove a node with its vector, payload, index entries and every edge from or to it.
        Plain errors: `RuntimeError` for an absent node, read-only handle ("delete"), closed."""
    def update_payload(self, id: int, payload: _JsonValue) -> None:
        """Replace a node's payload (property indexes follow). Plain errors: `RuntimeError` for an
        absent node, read-only handle ("update_payload"), payload over 8 MiB, memory budget."""
    def update_vector(self, vector: _Vector, id: int) -> None:
        """Replace a node's vector (note: vector first, then id). Plain errors: `RuntimeError` for
        an absent node, wrong length, NaN or infinite component, read-only handle, closed."""
    def patch_payload(self, id: int, patch: dict[str, Any]) -> None:
        """Change fields of a node's payload object in place of rewriting it.

        `patch` holds up to three operators, each a dict, applied in this order: "$set"
        ({field: value}), "$inc" ({field: number}; an absent field counts as 0) and "$unset"
        ({field: anything}: the fields are removed). Other fields stay. Plain errors
        (`RuntimeError`, nothing changed): absent node, a stored payload that is not an object, a
        patch with none of the three operators, an "$inc" delta or field that is not a number, an
        integer sum outside -2**63..2**64-1, payload over 8 MiB, read-only handle ("patch_payload").
        """

    # ---- batch writes ----
    def batch_insert(self, vectors: _VectorBatch, payloads: list[_JsonValue]) -> list[int]:
        """Insert many nodes in one atomic commit (one log append, one sync) and return their new
        ids in input order. Either all rows are inserted or none.

        Args:
            vectors: one vector per node.
            payloads: one payload per node, as many as vectors.

        Raises:
            ValueError: "vectors and payloads must have the same length".
            TypeError: an argument or a vector that does not convert.
            RuntimeError: any engine failure, with its text (read-only handle with "transaction
                commit", dimension mismatch, invalid vector, payload over 8 MiB, memory budget,
                closed). Nothing is written.
        """
    def batch_insert_with_ids(
        self, ids: Sequence[int], vectors: _VectorBatch, payloads: list[_JsonValue]
    ) -> None:
        """Insert many nodes under given ids in one atomic commit.

        Raises `ValueError` "ids, vectors and payloads must have the same length"; `RuntimeError`
        for id 0, an id that exists or repeats within the batch, and the failures of
        `batch_insert`. Nothing is written on any failure.
        """
    def transaction(self) -> Transaction:
        """Start a `Transaction` of this handle's element type; see `Transaction`."""

    # ---- settings ----
    def set_memory_limit(self, mb: int = 0) -> None:
        """Set the memory budget in MiB that growing writes are checked against (0: none).
        Raises `OverflowError` for 2**44 MiB or more."""
    def estimated_memory(self) -> int:
        """Return the store's estimated memory use in bytes."""
    def reserve_nodes(self, additional: int) -> None:
        """Reserve room for `additional` more nodes. Raises `ValueError` for 0, a read-only
        handle or a call from inside a search hook; `MemoryError` when the memory budget refuses
        the reservation or an allocation fails."""
    def set_sync_mode(self, mode: str) -> None:
        """Switch when log appends are forced to disk: "full", "normal" or "off". Raises
        `ValueError` for another text, `RuntimeError` on a read-only handle."""
    def set_auto_build_duroro(self, enabled: bool) -> None:
        """Allow or forbid searches to build the graph index by themselves. Raises `RuntimeError`
        on a read-only handle."""

    # ---- edge writes ----
    def link(self, src: int, dst: int, label: str = "related", weight: float = 1.0) -> None:
        """Write the edge `src` -> `dst` with `label` (default "related") and `weight` (default
        1.0; negative and zero allowed, NaN and infinities refused), without metadata. An edge with
        the same ends and label is replaced in place.

        Plain errors (`RuntimeError`): `src` or `dst` absent, non-finite weight, read-only handle
        ("link"), closed, memory budget, from inside a search hook.
        """
    def unlink(self, src: int, dst: int, label: str | None = None) -> None:
        """Remove the edges `src` -> `dst`: all of them when `label` is `None`, else only the one
        with that label. Succeeds when nothing matches. Plain errors: `RuntimeError` when `src` is
        absent or the handle is read-only ("unlink")."""
    def upsert_edge(
        self, src: int, dst: int, label: str, weight: float = 1.0, metadata: _JsonValue = None
    ) -> None:
        """Write the edge `src` -> `dst` with `label`, `weight` (default 1.0) and JSON `metadata`
        (default none), as one logged transaction. Plain errors as `link` ("upsert_edge")."""
    def update_edge(
        self,
        src: int,
        dst: int,
        label: str,
        weight: float | None = None,
        metadata: _JsonValue = None,
    ) -> None:
        """Change the weight and/or metadata of the existing edge `src` -> `dst` with `label`;
        what is `None` keeps its stored value. Plain errors: `RuntimeError` "指定边不存在" (inside
        the invalid-input text) when there is no such edge, and those of `upsert_edge`."""

    # ---- graph algorithms and migration ----
    def leiden_cluster(
        self, min_community_size: int = 3, max_iterations: int = 15, compute_centroids: bool = True
    ) -> dict[str, Any]:
        """Find communities of the whole graph with the Leiden method (works on read-only handles).

        The graph is taken as undirected: each pair of linked nodes counts once, with the largest
        positive weight of the edges between them in either direction and under any label; edges
        of weight zero or below are left out.

        Args:
            min_community_size: communities smaller than this are left out.
            max_iterations: cap on the levels and on the local-moving sweeps of each level (0 acts
                as 1).
            compute_centroids: also compute each community's mean vector.

        Returns:
            {"communities": list[list[int]] (node ids, ascending), "centroids": dict[int,
            list[float]] (keys from 1, empty without `compute_centroids`), "num_clusters": int}.

        Raises `RuntimeError` after `close`.
        """
    def migrate(self, new_path: str, new_dim: int) -> list[int]:
        """Copy every node (id, payload, a zero vector of `new_dim`) and edge into a new database
        at `new_path`, flush and close it; this handle is not changed. Returns the ids of all
        copied nodes, ascending: give each a new vector with `update_vector` after opening
        `VizodozAV(new_path, dim=new_dim)`. Property and text indexes are not copied.

        Plain errors (`RuntimeError`): `new_dim` out of 1..65,536, `new_path` locked (such as this
        handle's own path), an id already present in an existing target, I/O.
        """

    # ---- searches ----
    def search(
        self,
        query_vector: _Vector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 0,
        min_score: float = 0.5,
        payload_filter: _PayloadFilter | None = None,
        max_edges_per_node: int = 0,
        min_edge_weight: float = 0.0,
        edge_direction: str = "out",
    ) -> list[SearchHit]:
        """Search the nearest nodes to `query_vector`, best first. Releases the interpreter lock.

        _Vector recall uses the graph index once built (the first search of a store of 10,000 nodes
        or more builds it, unless disabled), else an exact scan; candidates are rescored exactly.

        Args:
            query_vector: the query, of the database's dimension.
            top_k: the number of hits returned (0 counts as 1).
            recall_k: candidates taken from the vector recall; 0 = max(8 * top_k, 64). Larger
                values raise recall at the cost of time.
            rerank_k: fused candidates kept as seeds; 0 = max(4 * top_k, 32).
            expand_depth: hops of graph expansion from the seeds (0: none).
            min_score: seeds scoring below this are dropped. Scores are cosine similarities in
                -1..1 (f32 / f16), so 0.5 returns nothing for data whose similarities to the
                query stay below 0.5; pass 0.0 or lower to keep every candidate.
            payload_filter: only nodes whose payload matches (see the README for the operators).
            max_edges_per_node: edges followed per node in the expansion (0: all).
            min_edge_weight: edges lighter than this (absolute weight) are not followed; >= 0.
            edge_direction: expansion direction: "out"/"outgoing", "in"/"incoming" or "both".

        Returns:
            The hits as `SearchHit` objects.

        Raises (mapped):
            ValueError: a bad filter, an unknown `edge_direction`, a negative `min_edge_weight`,
                a non-finite `min_score`.
            TypeError: a query that is not a sequence of numbers.
            RuntimeError: wrong query length, invalid vector, database closed, a failing hook.
        """
    def search_hybrid(
        self,
        query_vector: _Vector,
        query_text: str,
        top_k: int = 5,
        expand_depth: int = 2,
        min_score: float = 0.1,
        hybrid_alpha: float = 0.7,
        payload_filter: _PayloadFilter | None = None,
    ) -> list[SearchHit]:
        """Search by vector and text together: vector recall and BM25 / keyword recall over the
        text index (`index_text`, `index_keyword`), fused by reciprocal rank, then expanded over
        `expand_depth` hops. Releases the interpreter lock.

        Args:
            query_text: the text query.
            hybrid_alpha: the vector side's share; the text ranking weighs
                max(1 - hybrid_alpha, 0.1) * 3 in the fusion (0.7 gives 0.9).
            top_k, expand_depth, min_score, payload_filter: as in `search`, but when the text
                recall finds any node the scores are fusion scores, not similarities: 60 / (r + 61)
                for rank r of the vector ranking plus the text weight times 60 / (r + 61) for rank r
                of the text ranking. `min_score` then acts twice: vector candidates whose similarity
                is below it stay out of the vector ranking, and the fused scores must reach it too.
                When the text recall finds nothing, the scores are the vector similarities.

        Raises `ValueError` for a bad filter; every engine failure as `RuntimeError` (plain).
        """
    def search_advanced(
        self,
        query_vector: _Vector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 2,
        min_score: float = 0.1,
        teleport_alpha: float = 0.0,
        enable_advanced_pipeline: bool = True,
        enable_sparse_residual: bool = False,
        fista_lambda: float = 0.1,
        fista_threshold: float = 0.3,
        enable_dpp: bool = False,
        dpp_quality_weight: float = 1.0,
        enable_refractory_fatigue: bool = False,
        enable_text_hybrid_search: bool = False,
        text_boost: float = 1.5,
        custom_query_text: str | None = None,
        payload_filter: _PayloadFilter | None = None,
        force_brute_force: bool = False,
        expand_labels: Sequence[str] | None = None,
        max_edges_per_node: int = 0,
        min_edge_weight: float = 0.0,
        edge_direction: str = "out",
    ) -> list[SearchHit]:
        """Search with every pipeline setting. Releases the interpreter lock.

        Args:
            teleport_alpha: share of activation not passed on per expansion hop (0..1).
            enable_advanced_pipeline: master switch of the sparse-residual and diversity stages.
            enable_sparse_residual: run a second query on the residual the first hits leave when
                it exceeds `fista_threshold` (sparsity weight `fista_lambda`).
            enable_dpp: pick diverse hits; `dpp_quality_weight` (0..10) weighs score against
                diversity.
            enable_refractory_fatigue: damp nodes activated by recent searches (refused on
                read-only and immutable handles); reset with `clear_search_state`.
            enable_text_hybrid_search: with `custom_query_text`, add the text recall, weighted
                by `text_boost` in the fusion.
            force_brute_force: always recall by exact scan instead of the graph index.
            expand_labels: edge labels the expansion may follow (`None`: all).
            The others: as in `search`.

        Raises (mapped) as `search`; `ValueError` also for non-finite settings.
        """
    def search_grouped(
        self,
        query_vector: _Vector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 2,
        min_score: float = 0.1,
        payload_filter: _PayloadFilter | None = None,
        max_edges_per_node: int = 0,
        min_edge_weight: float = 0.0,
        edge_direction: str = "out",
    ) -> GroupedSearchResult:
        """Run the `search` pipeline and return the recall hits and the hits reached only by the
        graph expansion apart, each up to `top_k`. Arguments as in `search`. Releases the
        interpreter lock. Plain errors (`RuntimeError`), `ValueError` for a bad filter or
        direction."""
    def search_with_context(
        self,
        query_vector: _Vector,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 2,
        min_score: float = 0.1,
        payload_filter: _PayloadFilter | None = None,
    ) -> tuple[list[SearchHit], HookContext]:
        """Run the `search` pipeline and return its hits with the `HookContext` it recorded
        (stage timings, counts, hook data). Arguments as in `search`; mapped errors."""
    def search_exact(self, query_vector: _Vector, top_k: int) -> list[SearchHit]:
        """Score every vector exactly and return the `top_k` best, best first, without filter,
        expansion or minimum score. Plain errors: `RuntimeError` for `top_k` 0, a wrong query
        length, an invalid vector, closed."""
    def search_batch(
        self,
        query_vectors: _VectorBatch,
        top_k: int = 5,
        recall_k: int = 0,
        rerank_k: int = 0,
        expand_depth: int = 0,
        min_score: float = 0.5,
        parallelism: int = 0,
    ) -> list[list[SearchHit]]:
        """Run one `search` per query on `parallelism` worker threads (0: one per processor, at
        most 64) and return one hit list per query, in query order. Releases the interpreter lock.
        Plain errors (`RuntimeError`): `top_k` 0, `parallelism` above 64, a wrong query length,
        closed; `TypeError` for queries that do not convert."""
    def search_graph_first(
        self, query_vector: _Vector, anchor_ids: Sequence[int], top_k: int, max_anchor_nodes: int = 100000
    ) -> list[SearchHit]:
        """Rank the given nodes `anchor_ids` (for example the result of a graph walk) by exact
        similarity to `query_vector` and return the `top_k` best; absent ids are skipped and
        repeated ids count once. Plain errors (`RuntimeError`): more than `max_anchor_nodes`
        distinct anchors, `top_k` 0, a wrong query length, a NaN or infinite query."""
    def clear_search_state(self) -> None:
        """Forget the refractory fatigue that earlier searches recorded."""

    # ---- hooks ----
    def set_hook(self, hook: object) -> None:
        """Install a Python object whose methods the search pipeline calls; each is optional:
        `on_pre_search(query, ctx)` (return a new query list or `None`; set ctx["abort"] = True to
        stop), `on_custom_recall(query, ctx)`, `on_post_recall(hits, ctx)`,
        `on_pre_graph_expand(hits, ctx)`, `on_rerank(hits, ctx)` and `on_post_search(hits, ctx)`
        (hits are lists of dicts {"id", "score", "payload"}; return such a list to replace them, or
        `None` to keep them; `ctx` is a fresh dict per call holding the search's "custom_data";
        a change made to it is not handed to the next stage, and the last one is what
        `search_with_context` reports as `custom_data`). An exception
        in a hook fails the search with `RuntimeError`. Hooks must not write to the database."""
    def clear_hook(self) -> None:
        """Remove the installed hook."""
    def load_ffi_hook(self, lib_path: str) -> None:
        """Install a hook from a shared library exporting the C hook interface
        (`ulvaren_hook_abi_version`, `ulvaren_hook_invoke_v2`, or the legacy `ulvaren_recall` /
        `ulvaren_rerank`). Raises `RuntimeError` when the library cannot be loaded or is
        incompatible; the previous hook then stays."""

    # ---- reads ----
    def get(self, id: int) -> NodeView | None:
        """Return the node with its vector, payload and out-edges, or `None` when absent."""
    def get_payload(self, id: int) -> _JsonValue:
        """Return the node's payload (without reading vector and edges); `None` when absent."""
    def get_edge(self, src: int, dst: int, label: str) -> Edge | None:
        """Return the edge `src` -> `dst` with `label`, or `None`."""
    def get_edges(self, id: int) -> list[Edge]:
        """Return the node's out-edges in stored order (empty for an absent node)."""
    def get_incoming_edges(self, id: int, label: str | None = None) -> list[IncomingEdge]:
        """Return the edges pointing at the node, by source id then label; only those with
        `label` when it is given."""
    def all_node_ids(self) -> list[int]:
        """Return the ids of all live nodes, ascending."""

    # ---- graph walks ----
    def neighbors(self, id: int, depth: int = 1, labels: Sequence[str] | None = None) -> list[int]:
        """Return the nodes reachable from `id` over out-edges in 1..`depth` hops (only edges with
        one of `labels` when given), ordered by hop count then id; the start is never listed."""
    def reachable(
        self,
        id: int,
        min_depth: int = 1,
        max_depth: int = 1,
        labels: Sequence[str] | None = None,
        direction: str = "outgoing",
        max_visited_nodes: int = 10000,
        max_results: int = 10000,
        max_edges: int = 50000,
    ) -> list[ReachabilityResult]:
        """Breadth-first walk from `id`: every node first reached at a hop count in
        `min_depth`..`max_depth`, with the path that reached it; ordered by depth, then id.

        Args:
            labels: follow only edges with one of these labels (`None`: all).
            direction: "outgoing", "incoming" or "both".
            max_visited_nodes, max_results, max_edges: budgets (visited nodes with the start,
                results, examined edges); the walk stops at the first one reached and keeps what
                it found (`reachable_detailed` reports "truncated").

        Raises `ValueError` for another direction; `RuntimeError` for an absent start node,
        `min_depth` > `max_depth`, a budget of 0, or after `close`.
        """
    def reachable_detailed(
        self,
        id: int,
        min_depth: int = 1,
        max_depth: int = 1,
        labels: Sequence[str] | None = None,
        direction: str = "outgoing",
        max_visited_nodes: int = 10000,
        max_results: int = 10000,
        max_edges: int = 50000,
    ) -> dict[str, Any]:
        """The walk of `reachable` as a dict: "results" (dicts with "depth", "path", "source_id",
        "steps", "target_id"; each step with "edge_source", "edge_target", "from", "label",
        "metadata", "to", "weight"), "visited_nodes", "traversed_edges", "depth_reached",
        "peak_frontier_size" and "truncated". Errors as `reachable`."""
    def query_subgraph(
        self,
        id: int,
        min_depth: int = 1,
        max_depth: int = 1,
        labels: Sequence[str] | None = None,
        direction: str = "outgoing",
        max_visited_nodes: int = 10000,
        max_results: int = 10000,
        max_edges: int = 50000,
    ) -> dict[str, Any]:
        """The subgraph the walk of `reachable` covers: {"nodes": [{"id", "payload"}] ascending,
        "edges": [{"source_id", "target_id", "label", "weight", "metadata"}] (edges on the result
        paths), "visited_nodes", "traversed_edges", "truncated"}. Errors as `reachable`."""
    def validate_graph(self) -> dict[str, Any]:
        """Check the edge indexes against the edge lists: {"dangling_edges", "duplicate_edges",
        "incoming_index_mismatches", "degree_index_mismatches", "label_index_mismatches": int,
        "valid": bool}. Never fails."""
    def repair_graph_indexes(self) -> dict[str, Any]:
        """Remove dangling and repeated edges, rebuild the edge indexes and flush:
        {"removed_dangling_edges": int, "removed_duplicate_edges": int, "rebuilt_indexes": True}.
        Raises `RuntimeError` on a read-only handle."""

    # ---- property indexes (mapped errors: ReadOnlyError on read-only handles) ----
    def create_index(self, field: str) -> None:
        """Build a hash index over a top-level payload field (equality lookups of FIND / MATCH)."""
    def create_ordered_index(self, field: str) -> None:
        """Build an ordered index over a payload field (range and ORDER BY lookups)."""
    def create_composite_index(self, fields: Sequence[str]) -> None:
        """Build an index over the combination of two or more payload fields. Raises `ValueError`
        for fewer than two."""
    def create_bitmap_index(self, field: str) -> None:
        """Build a bitmap index over a low-cardinality payload field."""
    def drop_index(self, field: str) -> None:
        """Drop the hash index on `field` (queries fall back to scanning); no error when absent."""
    def drop_ordered_index(self, field: str) -> None:
        """Drop the ordered index on `field`; no error when absent."""
    def drop_composite_index(self, fields: Sequence[str]) -> None:
        """Drop the composite index on exactly these fields in this order; no error when absent."""
    def drop_bitmap_index(self, field: str) -> None:
        """Drop the bitmap index on `field`; no error when absent."""

    # ---- text index ----
    def index_text(self, id: int, text: str) -> None:
        """Add a text to node `id` in the BM25 text index used by `search_hybrid` (ignored for an
        absent node). Raises `RuntimeError` on a read-only handle."""
    def index_keyword(self, id: int, keyword: str) -> None:
        """Tag node `id` with a keyword (matched lower-cased) for the keyword recall; takes effect
        after `build_text_index()`. Raises `RuntimeError` on a read-only handle or after `close`."""
    def build_text_index(self) -> None:
        """Rebuild the keyword matcher from the keywords added so far. Raises `RuntimeError` on a
        read-only handle, after `close` or from inside a search hook."""

    # ---- information and maintenance ----
    def index_info(self) -> list[dict[str, Any]]:
        """List the property indexes: dicts with "kind", "field", "fields", "distinct_count",
        "entry_count" and "null_count"."""
    def storage_info(self) -> dict[str, Any]:
        """Report on the store: "node_count", "dim", "access_mode", "storage_mode",
        "estimated_memory_bytes", "package_version", the file format versions and "sidecars"
        (which files exist beside the main file)."""
    def graph_stats(self) -> dict[str, Any]:
        """Report on the graph: "node_count", "edge_count", "label_count", "label_stats",
        "avg_in_degree", "avg_out_degree", "max_in_degree", "max_out_degree",
        "isolated_node_count" and degree histograms."""
    def compact(self) -> None:
        """Rewrite the main file from the store and clear the log. Raises `RuntimeError` on a
        read-only handle, from inside a search hook, or on an I/O failure."""
    def enable_auto_compaction(self, interval_secs: int = 7200) -> None:
        """Start a background thread that compacts every `interval_secs` seconds (replacing a
        running one). Raises `ValueError` for 0 or on a read-only handle."""
    def disable_auto_compaction(self) -> None:
        """Stop the background compaction thread, if any (a running compaction finishes first)."""
    def publish_generation_manifest(self, generation_id: str) -> dict[str, Any]:
        """Flush, then write `path + ".manifest.json"` naming the generation, its element type,
        dimension, node count and every file with its size and CRC-32, so that
        `VizodozAV(path, access_mode="immutable")` can open it. Returns the manifest as a dict.
        Raises `RuntimeError` for an empty `generation_id` or on a read-only handle."""

    # ---- UQL ----
    def uql(self, query: str) -> list[QueryRow]:
        """Run one UQL query (MATCH, OPTIONAL MATCH, FIND, SEARCH, WITH stages) and return its rows.

        Raises `RuntimeError` (plain) for a parse error, a budget overrun or after `close`.
        """
    def prepare_uql(self, query: str) -> PreparedUql:
        """Parse a query with `$name` parameters once for `execute_prepared_uql`. Mapped errors."""
    def execute_prepared_uql(self, prepared: PreparedUql, parameters: dict[str, Any]) -> list[QueryRow]:
        """Bind `parameters` (None, bool, int, float or str values, keys without `$`) and run the
        prepared query. An int from -2**63 to 2**64-1 binds exactly (node ids and payload integers
        compare exactly with it); a larger one binds as a float. Mapped errors: `ValueError` for a non-finite number or a dict or list value;
        `RuntimeError` for a missing parameter and the failures of `uql`."""
    def uql_mut(self, query: str) -> dict[str, Any]:
        """Run a UQL write (CREATE, MATCH ... SET, MATCH ... DELETE / DETACH DELETE) as one
        transaction and return {"affected": int, "created_ids": list[int]}. Created nodes get a
        zero vector. Raises `RuntimeError` (plain) on parse errors, a read-only handle, closed."""

def init_logger() -> None:
    """Start writing the engine's log to standard output (info level and above by default).

    SPDLOG_LEVEL adds per-target levels as comma-separated `target=level` directives (for example
    "vizodozav::storage::wal=debug"); NO_COLOR turns colour off. Only the first call takes effect.
    """
