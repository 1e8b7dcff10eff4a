// Dimension migration: copies every node (id and payload, with a zero vector of the new dimension) and
// every edge between live nodes of an open database into a database of the same element type at
// another path, then flushes that database. Vectors cannot cross a change of dimension; the caller
// writes new ones afterwards by id. Property indexes and the text index are not copied.
//
// The source is only read, under its store's read lock for the whole copy, and needs no particular
// state (any access mode, also after close). The target is opened read-write with the default options
// and the new dimension, and is released (not closed) when the call returns, on every path.
//
// No partial merges:
// - a new path that names the source's own main file is refused before anything is opened (an
//   immutable source holds no lock file that would refuse it);
// - before anything is written, every source id is tested against the opened target: the first one
//   it holds already is refused as NodeAlreadyExists and the target is left as it was;
// - when the path held no database (neither P nor P.wal existed), a failure after the open removes
//   the files the call created there, so no partial database is replayed later as if complete. The
//   lock file P.lock stays: deleting a lock file that another opener may have just opened could let
//   two writers in.
// On a failure into an existing database, its log keeps the records appended before the failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "error.hpp"

namespace vizodozav {

// Called between nodes and between edges; an error ends the migration as a failure (the Python
// method checks for signals here).
using MigrationCheck = std::function<Result<void>()>;

// Returns the ids of every copied node, ascending. Errors, in order: DatabaseLocked "Database '{}' is
// already opened with an incompatible access mode" (with the source path) for the source's own path;
// the target open's (the dimension's InvalidInput texts, DatabaseLocked, Io, ...); NodeAlreadyExists
// for the first source id the target holds; the check's error; the target's insert, edge commit and
// flush errors.
template <class T>
Result<std::vector<std::uint64_t>> migrate_to(const Database<T>& source, const std::string& new_path,
                                              std::uint64_t new_dim, const MigrationCheck& check = {});

}  // namespace vizodozav
