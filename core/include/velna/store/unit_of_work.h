// The unit of work of the local database: what a flush writes, in which
// order, and what the database does by itself along the way.
//
// A session hands the rows it has to write as RowChanges (inserts, updates
// with the row as stored and the columns that change, deletes). plan_flush
// orders them so that every statement can succeed where some order can:
//
//  - a primary key or unique value that one change frees (a delete, or an
//    update that moves the row to other values) is freed before another
//    change takes it (an insert, or an update that moves a row onto it);
//    changes that take each other's values in a ring (two rows swapping
//    keys) are untied by parking one row at a temporary value first;
//  - a row that needs a parent row (its foreign key names it) comes after
//    the change that makes that parent row exist under that key;
//  - a child row that leaves its parent comes before the parent is deleted,
//    since the database deletes the child rows a parent still has;
//  - an insert that takes the primary key a delete of the same table frees
//    becomes one update of that row (its other rows keep their parent).
//
// Otherwise it keeps SQLAlchemy 1.4's customary order: table by table, in
// rounds (a parent's saves before its children's, their deletes before
// the parent's, a table's saves before its deletes), a table's updates (by
// primary key) before its inserts (in the order the session took them);
// which tables and relationships take part is the flush's scope.
//
// The plan also follows what the database's own ON UPDATE / ON DELETE
// CASCADE does: each step names where the row is at that moment, and
// child_fate tells what became of a child row the session holds that no
// change wrote.
//
// Journal keeps, for one transaction, what a rollback undoes: which rows
// vanish (inserted in it), which come back (deleted in it) and under which
// key a row stood before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velna/store/relations.h"
#include "velna/store/rows.h"
#include "velna/store/schema.h"

namespace velna::store {

enum class ChangeKind { Insert, Update, Delete };

// Columns are named by bits of a 32-bit mask (bit i: column i).
using ColumnMask = std::uint32_t;
inline constexpr ColumnMask column_bit(int column) { return ColumnMask{1} << column; }

struct RowChange {
  ChangeKind kind = ChangeKind::Insert;
  const Table* table = nullptr;
  // Update, Delete: the row as the file holds it, as far as the session
  // knows it (|stored_known|); the primary key is always known.
  std::vector<Cell> stored;
  ColumnMask stored_known = 0;
  // Insert: every column (NULL where none is given), |given| the columns
  // the object was given. Update: |row| holds the new values of the
  // |given| columns, the columns that change.
  std::vector<Cell> row;
  ColumnMask given = 0;
  // The order in which the session took the object in (inserts).
  std::uint64_t sequence = 0;
  // A child row whose relationship names a parent row that this flush
  // writes too: that parent's change. The row then takes the key that
  // parent has when the row is written (the database carries it along
  // when the parent's key changes later), and leaves the parent it had
  // before that one is deleted.
  std::optional<std::size_t> parent;
};

struct Step {
  enum class Kind { Insert, Update, Delete, Park };
  Kind kind = Kind::Insert;
  std::size_t change = 0;
  // Update made of an insert and the delete of the row it replaces (the
  // same primary key): the index of that delete.
  std::optional<std::size_t> replaces;
  // Update, Delete, Park: the primary key of the row when the step runs.
  std::vector<Cell> where;
  // Insert: every column; Update, Park: the columns set.
  std::vector<int> columns;
  std::vector<Cell> values;
};

// Cascade: what one step makes the database do to the rows of a child
// table: delete those whose foreign key is |from|, or move them to |to|.
struct Cascade {
  Link link;
  bool deletes = false;
  Cell from, to;
};

struct Plan {
  std::vector<Step> steps;
  // cascades[i]: what step i makes the database do to child rows, if
  // anything.
  std::vector<std::optional<Cascade>> cascades;
  // For each change: the row as the file holds it once every step ran
  // (inserts and updates), or nothing when the row is gone (deletes, and
  // rows a cascade deleted).
  std::vector<std::optional<std::vector<Cell>>> final_rows;
};

// FlushScope: what else of a flush shapes the customary order besides its
// changes: the tables of every object the flush takes up (also one that
// writes nothing, such as a parent whose collection alone changed), and
// the parent tables whose relationship changed in some object. A table's
// saves and deletes both take their place in the order when the flush
// takes up any of its objects; a relationship takes its place (with both
// tables' saves and deletes) when it changed or the flush takes up
// objects of both its tables.
struct FlushScope {
  std::vector<const Table*> tables;
  std::vector<const Table*> related;
};

// plan_flush orders |changes|. A parked row stands at random values of its
// key columns until its own step.
Plan plan_flush(std::span<const RowChange> changes, const FlushScope& scope = {});

// step_sql is the statement of |step| on |table| (empty for an update that
// sets no column: nothing to write); bind_step binds its values and key.
std::string step_sql(const Table& table, const Step& step);
void bind_step(Statement& stmt, const Table& table, const Step& step, ColumnCipher& cipher);

// child_fate: where a child row of |link| whose foreign key reads |fk|
// before the plan ran ends up: nothing when a cascade deleted it, else
// its foreign key afterwards.
std::optional<Cell> child_fate(const Plan& plan, const Link& link, const Cell& fk);

// same_value: two cells of |column| hold the same stored value.
bool same_value(const Column& column, const Cell& a, const Cell& b);

// key_text is one text for the primary key |cells| of |table| (as
// key_cell reads them), equal for equal keys: the identity of a row.
std::string key_text(const Table& table, std::span<const Cell> pk_cells);
// row_key_text is key_text of the primary-key columns of a whole |row|.
std::string row_key_text(const Table& table, std::span<const Cell> row);
// key_cells reads the cells of a key_text back; InvalidArgument for text
// that no key_text gives.
std::vector<Cell> key_cells(std::string_view key);

// Journal: the rows one transaction wrote, by a handle the session gives
// each object, and what rolling it back undoes.
class Journal {
 public:
  struct Entry {
    bool inserted = false;     // the row did not exist when the transaction began
    bool deleted = false;      // the row is gone now
    std::string original_key;  // the key it had when the transaction began (not inserted)
  };

  void inserted(std::uint64_t handle);
  // updated: the row took another key (|old_key| the one it had).
  void updated(std::uint64_t handle, const std::string& old_key);
  void deleted(std::uint64_t handle, const std::string& old_key);

  // Undo: what a rollback does to each handle the transaction wrote.
  enum class Undo {
    Forget,   // inserted in the transaction: it never existed
    Restore,  // existed before: back under original_key
  };
  // undo lists every handle with what a rollback does to it, the rows to
  // forget first (a row that comes back may take a key one of them had).
  std::vector<std::pair<std::uint64_t, Undo>> undo() const;
  const Entry* find(std::uint64_t handle) const;
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace velna::store
