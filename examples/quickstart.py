"""A first session with vizodozav: open a database, write nodes with vectors and payloads, link them
in a transaction, read them back, close, reopen and find everything still there."""

import os
import tempfile

import vizodozav


def show(db: vizodozav.VizodozAV, title: str) -> None:
    print(f"-- {title}: {db!r}")
    for node_id in db.all_node_ids():
        node = db.get(node_id)
        assert node is not None  # None only for an id that does not exist
        edges = ", ".join(f"-[{e.label} {e.weight}]-> {e.target_id}" for e in node.edges) or "no edges"
        vector = [round(x, 4) for x in node.vector]  # stored as 32-bit floats
        print(f"   node {node.id}: vector={vector} payload={node.payload} {edges}")


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="vizodozav-quickstart-") as folder:
        run(os.path.join(folder, "notes.db"))


def run(path: str) -> None:
    # A database of 4-dimensional f32 vectors; the folder and files are created on first open.
    with vizodozav.VizodozAV(path, dim=4) as db:
        alice = db.insert([0.9, 0.1, 0.0, 0.0], {"name": "Alice", "role": "engineer"})
        bob = db.insert([0.8, 0.2, 0.1, 0.0], {"name": "Bob", "role": "designer"})
        ids = db.batch_insert([[0.0, 0.1, 0.9, 0.3], [0.1, 0.0, 0.8, 0.5]],
                              [{"title": "design notes"}, {"title": "release plan"}])

        # Edges and further changes, all or nothing: the transaction commits when the block ends.
        with db.transaction() as tx:
            tx.link(alice, bob, "knows", 0.9)
            tx.link(alice, ids[1], "wrote")
            tx.link(bob, ids[0], "wrote")
            tx.update_payload(ids[0], {"title": "design notes", "pages": 12})

        db.patch_payload(alice, {"$set": {"team": "core"}, "$inc": {"visits": 1}})
        show(db, "written")
        print(f"   Bob's payload: {db.get_payload(bob)}")
        print(f"   who points at node {bob}: {[e.source_id for e in db.get_incoming_edges(bob)]}")
    # Leaving the block closed the database: its image is on disk and the log is empty.

    with vizodozav.VizodozAV(path, dim=4) as db:
        show(db, "after reopening")
        knows = db.get_edge(alice, bob, "knows")
        assert len(db) == 4 and knows is not None and knows.weight == 0.9
        assert db.get_payload(alice) == {"name": "Alice", "role": "engineer", "team": "core", "visits": 1}
    print(f"-- everything was still there: {sorted(os.listdir(os.path.dirname(path)))}")


if __name__ == "__main__":
    main()
