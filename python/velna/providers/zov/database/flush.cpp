// Writing what changed. A flush gathers the session's objects (pending,
// marked for deletion, changed), follows the save-update cascade, sets
// each child's foreign key from its relationship, turns each object into a
// row change for the core's planner (store/unit_of_work.h), runs the plan,
// and then tells each object what it now is. A flush that fails leaves the
// session failed until rollback(), its transaction rolled back.
#include "database.h"

#include <algorithm>

namespace velna {
namespace zov_database {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

const char kAutoflush[] =
    "(raised as a result of Query-invoked autoflush; consider using a session.no_autoflush block "
    "if this flush is occurring prematurely)\n";

enum class Op { Insert, Update, Delete };

struct Item {
  pyb::object o;
  const ClassInfo* ci = nullptr;
  InstanceState* st = nullptr;
  Op op = Op::Insert;
  std::size_t change = kNone;  // its row change, when it writes one
  pyb::object parent;          // a child: the parent its relationship names now
  std::vector<int> defaults;   // columns written with their default
};

bool eq(PyObject* a, PyObject* b) {
  const int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

Cell cell_of(const ClassInfo& ci, int col, PyObject* v) {
  return to_cell(*ci.table, ci.table->columns[col], v);
}

// The key value of a parent as its row holds it now: what it was given,
// else its identity.
Cell parent_key(PyObject* parent) {
  const ClassInfo& pci = *mapped_info(parent);
  const int col = pci.parent_column();
  PyObject* v = loaded(parent, pci.names[col].ptr());
  if (v && v != Py_None) return cell_of(pci, col, v);
  InstanceState* st = state_of(parent);
  if (st && st->has_key()) return key_cells(pci, st->key).at(0);
  return Cell::null();
}

// load_parent_key: a parent whose key expired is read again before its
// child's row is written, as SQLAlchemy reads it to set the foreign key
// (with what its collection holds at that moment).
void load_parent_key(Session& s, PyObject* parent) {
  InstanceState* st = state_of(parent);
  const ClassInfo& pci = *mapped_info(parent);
  const int col = pci.parent_column();
  if (st && st->session == &s && st->status == Status::Persistent &&
      (st->expired_attributes & (1u << col)) && !loaded(parent, pci.names[col].ptr()))
    s.load_attributes(parent, false);
}

// in_session: |o| is pending or persistent in the session of a flush; a
// parent outside it gives its child no foreign key (SQLAlchemy warns and
// goes on).
bool in_session(PyObject* o) {
  InstanceState* st = state_of(o);
  return st && st->session && (st->status == Status::Pending || st->status == Status::Persistent);
}

// slot_columns: the primary key, the unique and the foreign key columns,
// which the planner orders by.
store::ColumnMask slot_columns(const ClassInfo& ci) {
  store::ColumnMask m = 0;
  for (int c : ci.pk) m |= store::column_bit(c);
  for (auto name : ci.table->unique) m |= store::column_bit(ci.table->column_index(name));
  if (ci.reference >= 0) m |= store::column_bit(ci.child_column());
  return m;
}

class Flush {
 public:
  explicit Flush(Session& s) : s_(s) {}
  bool prepare();
  void write();
  void finish();

 private:
  void load_for_writes();
  void take_children_of_deleted();
  void gather();
  void check_collections();
  void check_conflicts();
  void note_outside_children();
  void sync_outside_children();
  void sync_children();
  void inserted(std::size_t change);
  void build_insert(Item& item);
  void build_update(Item& item);
  void build_delete(Item& item);
  void stored_cells(const Item& item, store::RowChange& c);
  void name_parents();
  store::FlushScope scope() const;
  void finish_delete(Item& item);
  void finish_insert(Item& item);
  void finish_update(Item& item);
  void sync_renamed_children(Item& parent, const std::string& old_key);
  void set_fk(Item& item, const std::vector<Cell>& row);

  // refuse keeps the first thing the relationship cannot write; it is
  // raised where SQLAlchemy processes the relationship: after the parents'
  // rows are saved, before any child row is written or a parent deleted.
  void refuse(PyObject* type, std::string message) {
    if (!refusal_) refusal_.emplace(type, std::move(message));
  }
  void raise_refusal() {
    if (refusal_) raise(refusal_->first, refusal_->second);
  }

  Session& s_;
  std::optional<std::pair<PyObject*, std::string>> refusal_;
  // Children outside the session in the collection of a parent this flush
  // writes: they take the parent's key in memory (SQLAlchemy warns that it
  // does not add them), with the item of their parent.
  std::vector<std::pair<pyb::object, std::size_t>> outside_;
  // Children in the session put into the collection of a parent this flush
  // writes (all of a new parent's): the item of that parent. A child whose
  // back reference was set to None since still takes that parent's key, as
  // SQLAlchemy processes the collection after the reference.
  std::unordered_map<PyObject*, std::size_t> added_to_;
  std::vector<Item> items_;
  std::unordered_map<PyObject*, std::size_t> item_of_;
  std::vector<store::RowChange> changes_;
  std::vector<std::size_t> item_of_change_;
  store::Plan plan_;
  std::vector<std::optional<std::int64_t>> assigned_;
};

// reference_changed: the back reference of |o| holds another parent than
// it had (set again to the same one, it did not change).
bool reference_changed(PyObject* o, const InstanceState& st, const ClassInfo& ci) {
  if (ci.reference < 0) return false;
  PyObject* now = loaded(o, ci.rel_name.ptr());
  for (const auto& [a, before] : st.committed)
    if (a == ci.reference) return now && (!before || before.ptr() != now);
  return false;
}

// writes_row: a changed object is written (and needs its key) when a
// column holds another value than it had, or its parent changed; one whose
// collection alone changed is not.
bool writes_row(PyObject* o, const InstanceState& st, const ClassInfo& ci) {
  if (reference_changed(o, st, ci)) return true;
  for (const auto& [a, before] : st.committed) {
    if (!ci.is_column(a)) continue;
    PyObject* now = loaded(o, ci.names[a].ptr());
    if (now && !(before && eq(before.ptr(), now))) return true;
  }
  return false;
}

// load_for_writes loads what a write needs of an object that expired: all
// of an object to delete, with its collection (whose children go with
// it), and the key of an object to update.
void Flush::load_for_writes() {
  std::vector<pyb::object> objects;
  for (auto& [h, o] : s_.deleting) objects.push_back(o);
  for (auto& o : objects) {
    InstanceState* st = state_of(o.ptr());
    const ClassInfo& ci = *mapped_info(o.ptr());
    const std::uint32_t columns = (1u << ci.names.size()) - 1;
    if (st->expired_attributes & columns) s_.load_attributes(o.ptr(), false);
    if (ci.collection >= 0 && !loaded(o.ptr(), ci.rel_name.ptr())) s_.load_collection(o.ptr(), ci);
    // Its container, when the session holds it (no read for it).
    if (ci.reference >= 0 && !loaded(o.ptr(), ci.rel_name.ptr()))
      if (std::optional<pyb::object> parent = peek_reference(o.ptr(), ci))
        set_loaded(o.ptr(), ci.rel_name.ptr(), *parent);
  }
  objects.clear();
  for (auto& [h, o] : s_.dirty) objects.push_back(o);
  for (auto& o : objects) {
    InstanceState* st = state_of(o.ptr());
    const ClassInfo& ci = *mapped_info(o.ptr());
    if (st->status != Status::Persistent || st->marked_deleted || !writes_row(o.ptr(), *st, ci))
      continue;
    for (int col : ci.pk)
      if ((st->expired_attributes & (1u << col)) && !loaded(o.ptr(), ci.names[col].ptr())) {
        s_.load_attributes(o.ptr(), false);
        break;
      }
  }
}

// stored_under: the row of |child| is stored under |parent| (of |pci|).
bool stored_under(const ClassInfo& pci, const InstanceState& child, const InstanceState& parent) {
  if (!child.has_key() || !parent.has_key()) return false;
  const ClassInfo& cci = *pci.other;
  const std::vector<Cell> pk = key_cells(cci, child.key);
  const int fk = cci.child_column();
  const Cell key = key_cells(pci, parent.key).at(0);
  for (std::size_t i = 0; i < cci.pk.size() && i < pk.size(); ++i)
    if (cci.pk[i] == fk && store::same_value(cci.table->columns[fk], pk[i], key)) return true;
  return false;
}

// take_children_of_deleted: a container that is deleted takes its access
// rows along, as the database's ON DELETE CASCADE does. SQLAlchemy fails
// there when the container still holds rows it had loaded; then those rows
// are deleted through the session. Rows never written, and a container
// that holds only rows put in since, are written as SQLAlchemy writes
// them: those rows first, the foreign key then takes them along.
void Flush::take_children_of_deleted() {
  std::vector<pyb::object> parents;
  for (auto& [h, o] : s_.deleting) parents.push_back(o);
  for (auto& p : parents) {
    const ClassInfo* ci = mapped_info(p.ptr());
    PyObject* coll = ci && ci->collection >= 0 ? loaded(p.ptr(), ci->rel_name.ptr()) : nullptr;
    if (!coll) continue;
    InstanceState* pst = state_of(p.ptr());
    std::vector<pyb::object> children;
    bool held = false;
    for (auto item : pyb::dict(vp::borrow(coll))) {
      children.push_back(vp::borrow(item.second.ptr()));
      InstanceState* st = state_of(item.second.ptr());
      // Put in since it was loaded, unless its row is under this container
      // already (put again, under another key).
      bool added = false;
      for (auto& a : pst->added) added = added || a.ptr() == item.second.ptr();
      if (added && st && stored_under(*ci, *st, *pst)) added = false;
      // A row it had loaded, in this session or let go since.
      held = held || (st && st->has_key() && !st->marked_deleted && !added &&
                      (st->session == &s_ || !st->session) && st->status != Status::Deleted);
    }
    if (!held) continue;
    for (auto& child : children) {
      InstanceState* st = state_of(child.ptr());
      if (!st || (st->session && st->session != &s_)) continue;
      if (st->status == Status::Persistent || st->status == Status::Detached) {
        s_.del(child.ptr());
        current_reference(child.ptr(), *mapped_info(child.ptr()), false);  // as for any delete
      }
    }
  }
}

void Flush::gather() {
  auto put = [&](const pyb::object& o, Op op) {
    InstanceState* st = state_of(o.ptr());
    if (item_of_.count(o.ptr())) return;
    item_of_[o.ptr()] = items_.size();
    Item item;
    item.o = o;
    item.ci = mapped_info(o.ptr());
    item.st = st;
    item.op = op;
    items_.push_back(std::move(item));
  };
  for (auto& [h, o] : s_.deleting) put(o, Op::Delete);
  for (auto& [h, o] : s_.pending) put(o, Op::Insert);
  for (auto& [h, o] : s_.dirty) {
    InstanceState* st = state_of(o.ptr());
    if (st && st->status == Status::Persistent && !st->marked_deleted) put(o, Op::Update);
  }
}

std::string blank_out(const ClassInfo& child, PyObject* o) {
  return "Dependency rule tried to blank-out primary key column '" +
         std::string(child.table->name) + "." + text_of(child.names[child.child_column()]) +
         "' on instance '" + state_text(o) + "'";
}

// check_collections refuses what a collection of an object to write cannot
// give a row: None in it, and a persistent child taken out of it and put
// in no other (its foreign key, part of its primary key, would be NULL),
// also one whose delete an earlier flush wrote, or a pending one that names
// a container by its foreign key.
void Flush::check_collections() {
  for (const Item& item : items_) {
    const ClassInfo& ci = *item.ci;
    if (ci.collection < 0 || item.op == Op::Delete) continue;
    if (PyObject* coll = loaded(item.o.ptr(), ci.rel_name.ptr())) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(coll, &pos, &key, &value))
        if (value == Py_None)
          refuse(names.flush_error, "Can't flush None value found in collection " +
                                        text_of(pyb::type::handle_of(item.o).attr("__name__")) +
                                        "." + text_of(ci.rel_name));
    }
    for (const auto& child : item.st->removed) {
      InstanceState* cst = state_of(child.ptr());
      if (!cst || cst->session != &s_ || cst->marked_deleted || !cst->orphaned) continue;
      PyObject* fk = loaded(child.ptr(), ci.other->names[ci.other->child_column()].ptr());
      const bool keyed = cst->status == Status::Persistent || cst->status == Status::Deleted ||
                         (cst->status == Status::Pending && fk && fk != Py_None);
      if (keyed) refuse(PyExc_AssertionError, blank_out(*ci.other, child.ptr()));
    }
  }
}

// check_conflicts: a new object with the key of a persistent one that
// expired reads that one again first, as SQLAlchemy does to tell whether
// it is gone (the insert then meets the row the database still has).
void Flush::check_conflicts() {
  for (const Item& item : items_) {
    if (item.op != Op::Insert) continue;
    std::string key = s_.key_of_object(item.o.ptr(), *item.ci);
    PyObject* other = key.empty() ? nullptr : s_.find(*item.ci, key);
    InstanceState* st = other && other != item.o.ptr() ? state_of(other) : nullptr;
    if (!st || st->status != Status::Persistent || st->marked_deleted || !st->expired_attributes)
      continue;
    pyb::object hold = vp::borrow(other);
    try {
      s_.load_attributes(other, false);
    } catch (pyb::error_already_set& e) {
      if (!e.matches(names.object_deleted)) throw;
    }
  }
}

void Flush::note_outside_children() {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    const ClassInfo& ci = *item.ci;
    if (ci.collection < 0 || item.op == Op::Delete) continue;
    std::vector<pyb::object> children;
    if (item.op == Op::Insert) {
      if (PyObject* coll = loaded(item.o.ptr(), ci.rel_name.ptr()))
        for (auto entry : pyb::dict(vp::borrow(coll)))
          children.push_back(vp::borrow(entry.second.ptr()));
    } else {
      children = item.st->added;
    }
    for (auto& c : children) {
      if (c.is_none()) continue;
      if (in_session(c.ptr()))
        added_to_[c.ptr()] = i;
      else
        outside_.emplace_back(c, i);
    }
  }
}

void Flush::sync_outside_children() {
  for (auto& [child, at] : outside_) {
    const Item& parent = items_[at];
    const ClassInfo& pci = *parent.ci;
    const ClassInfo& cci = *pci.other;
    Cell key = parent_key(parent.o.ptr());
    set_loaded(child.ptr(), cci.names[cci.child_column()].ptr(),
               from_cell(pci.table->columns[pci.parent_column()], key));
  }
}

// prepare makes the row changes; false when there is no row to write.
bool Flush::prepare() {
  load_for_writes();
  take_children_of_deleted();
  gather();
  check_conflicts();
  check_collections();
  note_outside_children();
  for (Item& item : items_) {
    if (item.op == Op::Insert) build_insert(item);
    if (item.op == Op::Update) build_update(item);
    if (item.op == Op::Delete) build_delete(item);
  }
  name_parents();
  return !changes_.empty() || refusal_.has_value();
}

void Flush::build_insert(Item& item) {
  const ClassInfo& ci = *item.ci;
  store::RowChange c;
  c.kind = store::ChangeKind::Insert;
  c.table = ci.table;
  c.sequence = item.st->handle;
  c.row.resize(ci.names.size());
  for (std::size_t i = 0; i < ci.names.size(); ++i) {
    const int col = static_cast<int>(i);
    if (PyObject* v = loaded(item.o.ptr(), ci.names[i].ptr())) {
      c.row[i] = cell_of(ci, col, v);
      c.given |= store::column_bit(col);
    } else if (ci.table->columns[i].written_true) {
      c.row[i] = cell_of(ci, col, Py_True);
      c.given |= store::column_bit(col);
      item.defaults.push_back(col);
    }
  }
  if (ci.reference >= 0) {
    PyObject* parent = loaded(item.o.ptr(), ci.rel_name.ptr());
    // A reference set to None clears the foreign key, part of the key: refused
    // when it holds a value (else the insert finds it NULL).
    PyObject* fk = loaded(item.o.ptr(), ci.names[ci.child_column()].ptr());
    if (parent == Py_None && fk && fk != Py_None)
      refuse(PyExc_AssertionError, blank_out(ci, item.o.ptr()));
    if (!parent || parent == Py_None) {
      auto it = added_to_.find(item.o.ptr());
      if (it != added_to_.end()) parent = items_[it->second].o.ptr();
    }
    if (parent && parent != Py_None && in_session(parent)) {
      load_parent_key(s_, parent);
      item.parent = vp::borrow(parent);
      c.row[ci.child_column()] = parent_key(parent);
      c.given |= store::column_bit(ci.child_column());
    }
  }
  item.change = changes_.size();
  item_of_change_.push_back(static_cast<std::size_t>(&item - items_.data()));
  changes_.push_back(std::move(c));
}

// stored_cells: the key, unique and foreign key columns of the row as the
// file holds it, as far as the object knows them.
void Flush::stored_cells(const Item& item, store::RowChange& c) {
  const ClassInfo& ci = *item.ci;
  c.table = ci.table;
  c.stored.resize(ci.names.size());
  std::vector<Cell> pk = key_cells(ci, item.st->key);
  for (std::size_t i = 0; i < ci.pk.size() && i < pk.size(); ++i) {
    c.stored[ci.pk[i]] = pk[i];
    c.stored_known |= store::column_bit(ci.pk[i]);
  }
  const store::ColumnMask wanted = slot_columns(ci) & ~c.stored_known;
  for (std::size_t i = 0; i < ci.names.size(); ++i) {
    const int col = static_cast<int>(i);
    if (!(wanted & store::column_bit(col))) continue;
    PyObject* v = nullptr;
    bool changed = false;
    for (const auto& [a, before] : item.st->committed)
      if (a == col) {
        changed = true;
        v = before.ptr();
      }
    if (!changed) v = loaded(item.o.ptr(), ci.names[i].ptr());
    if (!v) continue;
    c.stored[i] = cell_of(ci, col, v);
    c.stored_known |= store::column_bit(col);
  }
}

void Flush::build_update(Item& item) {
  const ClassInfo& ci = *item.ci;
  InstanceState& st = *item.st;
  store::RowChange c;
  c.kind = store::ChangeKind::Update;
  stored_cells(item, c);
  c.row.resize(ci.names.size());
  for (const auto& [a, before] : st.committed) {
    if (!ci.is_column(a)) continue;
    PyObject* now = loaded(item.o.ptr(), ci.names[a].ptr());
    if (!now || (before && eq(before.ptr(), now))) continue;
    c.row[a] = cell_of(ci, a, now);
    c.given |= store::column_bit(a);
  }
  if (reference_changed(item.o.ptr(), st, ci)) {
    PyObject* parent = loaded(item.o.ptr(), ci.rel_name.ptr());
    if (!parent || parent == Py_None) {
      refuse(PyExc_AssertionError, blank_out(ci, item.o.ptr()));
    } else if (in_session(parent)) {
      load_parent_key(s_, parent);
      item.parent = vp::borrow(parent);
      const int fk = ci.child_column();
      Cell now = parent_key(parent);
      if (!(c.stored_known & store::column_bit(fk)) ||
          !store::same_value(ci.table->columns[fk], c.stored[fk], now)) {
        c.row[fk] = now;
        c.given |= store::column_bit(fk);
      }
    }
  }
  if (!c.given && !item.parent) return;
  item.change = changes_.size();
  item_of_change_.push_back(static_cast<std::size_t>(&item - items_.data()));
  changes_.push_back(std::move(c));
}

void Flush::build_delete(Item& item) {
  store::RowChange c;
  c.kind = store::ChangeKind::Delete;
  stored_cells(item, c);
  item.change = changes_.size();
  item_of_change_.push_back(static_cast<std::size_t>(&item - items_.data()));
  changes_.push_back(std::move(c));
}

// name_parents: a child whose parent takes a new key in this flush (an
// insert, or a parent whose key changes) takes that key when it is
// written; the planner sees to the order.
void Flush::name_parents() {
  for (Item& item : items_) {
    if (!item.parent || item.change == kNone) continue;
    auto it = item_of_.find(item.parent.ptr());
    if (it == item_of_.end()) continue;
    const Item& p = items_[it->second];
    if (p.change == kNone) continue;
    const store::RowChange& pc = changes_[p.change];
    const int col = p.ci->parent_column();
    if (pc.kind == store::ChangeKind::Insert ||
        (pc.kind == store::ChangeKind::Update && (pc.given & store::column_bit(col)))) {
      store::RowChange& c = changes_[item.change];
      c.parent = p.change;
      if (c.kind == store::ChangeKind::Update) {
        c.row[item.ci->child_column()] = pc.row[col];
        c.given |= store::column_bit(item.ci->child_column());
      }
    }
  }
}

// relationship_changed: |item|'s side of the relationship holds another
// value than it had (SQLAlchemy's history of it is not empty).
bool relationship_changed(const Item& item) {
  const ClassInfo& ci = *item.ci;
  const InstanceState& st = *item.st;
  if (ci.collection >= 0)
    return !st.added.empty() || !st.removed.empty() || !st.pending_added.empty() ||
           !st.pending_removed.empty();
  return reference_changed(item.o.ptr(), st, ci);
}

// scope: the tables of every object this flush takes up, and the parent
// tables whose relationship changed in one of them.
store::FlushScope Flush::scope() const {
  store::FlushScope out;
  for (const Item& item : items_) {
    out.tables.push_back(item.ci->table);
    if (!relationship_changed(item)) continue;
    out.related.push_back(item.ci->collection >= 0 ? item.ci->table : item.ci->other->table);
  }
  return out;
}

void Flush::write() {
  using store::child_link;
  using store::parent_link;
  plan_ = store::plan_flush(changes_, scope());
  assigned_.assign(changes_.size(), std::nullopt);
  LazyCipher cipher{*s_.engine};
  // Where SQLAlchemy processes the relationship: its refusals are raised and
  // the children take their parents' keys in memory.
  bool related = false;
  auto relate = [&] {
    if (related) return;
    related = true;
    raise_refusal();
    sync_children();
  };
  for (const store::Step& step : plan_.steps) {
    const store::Table& t = *changes_[step.change].table;
    if (parent_link(t) || (child_link(t) && step.kind == store::Step::Kind::Delete)) relate();
    std::string sql = store::step_sql(t, step);
    if (sql.empty()) continue;
    store::Statement& st = s_.statement(sql, true);
    st.reset();
    store::bind_step(st, t, step, cipher());
    st.step();
    st.reset();
    if (step.kind == store::Step::Kind::Insert) {
      const int auto_col = t.autoincrement();
      if (auto_col >= 0 && step.values[auto_col].kind == Cell::Kind::Null)
        assigned_[step.change] = s_.conn->last_insert_rowid();
      inserted(step.change);
    } else if (step.kind != store::Step::Kind::Delete && s_.conn->changes() != 1) {
      raise(names.stale_data, "UPDATE statement on table '" + std::string(t.name) +
                                  "' expected to update 1 row(s); " +
                                  std::to_string(s_.conn->changes()) + " were matched.");
    }
  }
  relate();
}

// inserted gives the object of an inserted row, at once, what the insert
// gave it (a failure later leaves it so, as SQLAlchemy does): the key the
// database assigned, the defaults written.
void Flush::inserted(std::size_t change) {
  const Item& item = items_[item_of_change_[change]];
  const ClassInfo& ci = *item.ci;
  if (auto id = assigned_[change])
    set_loaded(item.o.ptr(), ci.names[ci.autoincrement].ptr(), pyb::int_(*id));
  for (int col : item.defaults) set_loaded(item.o.ptr(), ci.names[col].ptr(), Py_True);
}

// sync_children gives each child the key of the parent its relationship
// names, in memory; also a deleted child whose parent changed (its row is
// deleted all the same).
void Flush::sync_children() {
  for (Item& item : items_) {
    const ClassInfo& ci = *item.ci;
    pyb::object parent = item.parent;
    if (item.op == Op::Delete) {
      PyObject* p = ci.reference >= 0 ? loaded(item.o.ptr(), ci.rel_name.ptr()) : nullptr;
      parent = p && p != Py_None && in_session(p) && reference_changed(item.o.ptr(), *item.st, ci)
                   ? vp::borrow(p)
                   : pyb::object();
    }
    if (!parent) continue;
    const ClassInfo& pci = *ci.other;
    pyb::object key = from_cell(pci.table->columns[pci.parent_column()], parent_key(parent.ptr()));
    PyObject* now = loaded(item.o.ptr(), ci.names[ci.child_column()].ptr());
    if (!now || !eq(now, key.ptr()))
      set_loaded(item.o.ptr(), ci.names[ci.child_column()].ptr(), key);
  }
  sync_outside_children();
}

// finish tells each object what the flush made of it: deleted rows first
// (an insert may take the key of one), then inserts, then updates.
void Flush::finish() {
  // A row the database's cascade took along (written, then its parent
  // deleted) stays as SQLAlchemy leaves it: persistent, until a read finds
  // it gone.
  for (Item& item : items_)
    if (item.op == Op::Delete) finish_delete(item);
  for (Item& item : items_)
    if (item.op == Op::Insert) finish_insert(item);
  for (Item& item : items_)
    if (item.op == Op::Update && item.st->status == Status::Persistent) finish_update(item);
  for (auto& [h, o] : s_.dirty)
    if (InstanceState* st = state_of(o.ptr())) st->clear_history();
  s_.dirty.clear();
}

void Flush::finish_delete(Item& item) {
  InstanceState& st = *item.st;
  if (st.status != Status::Persistent) return;
  s_.leave_identity(item.o.ptr(), st);
  st.status = Status::Deleted;
  st.was_deleted = true;
  st.marked_deleted = false;
  st.clear_history();
  s_.deleting.erase(st.handle);
  s_.dirty.erase(st.handle);
  s_.written.emplace(st.handle, item.o);
  s_.journal.deleted(st.handle, st.key);
}

// set_fk gives a child the foreign key its row was written with.
void Flush::set_fk(Item& item, const std::vector<Cell>& row) {
  const ClassInfo& ci = *item.ci;
  if (ci.reference < 0) return;
  const int fk = ci.child_column();
  PyObject* now = loaded(item.o.ptr(), ci.names[fk].ptr());
  pyb::object value = from_cell(ci.table->columns[fk], row[fk]);
  if (!now || !eq(now, value.ptr())) set_loaded(item.o.ptr(), ci.names[fk].ptr(), value);
}

void Flush::finish_insert(Item& item) {
  const ClassInfo& ci = *item.ci;
  InstanceState& st = *item.st;
  std::vector<Cell> row = plan_.final_rows[item.change].value_or(changes_[item.change].row);
  if (auto id = assigned_[item.change]) row[ci.autoincrement] = Cell::of(*id);
  if (item.parent) set_fk(item, row);
  s_.pending.erase(st.handle);
  st.status = Status::Persistent;
  st.clear_history();
  s_.enter(item.o.ptr(), st, ci, s_.key_of_row(ci, row));
  s_.written.emplace(st.handle, item.o);
  s_.journal.inserted(st.handle);
}

void Flush::finish_update(Item& item) {
  const ClassInfo& ci = *item.ci;
  InstanceState& st = *item.st;
  st.clear_history();
  st.pending_added.clear();
  st.pending_removed.clear();
  if (item.change == kNone || !plan_.final_rows[item.change]) return;
  const std::vector<Cell>& row = *plan_.final_rows[item.change];
  const std::string old_key = st.key;
  const std::string key = s_.key_of_row(ci, row);
  if (ci.reference >= 0) set_fk(item, row);
  if (key == old_key) return;
  s_.journal.updated(st.handle, old_key);
  s_.written.emplace(st.handle, item.o);
  s_.enter(item.o.ptr(), st, ci, key);
  sync_renamed_children(item, old_key);
}

// sync_renamed_children: the children in a renamed parent's collection
// follow its new key, as the database's ON UPDATE CASCADE moved their rows.
void Flush::sync_renamed_children(Item& parent, const std::string& old_key) {
  const ClassInfo& ci = *parent.ci;
  if (ci.collection < 0) return;
  PyObject* coll = loaded(parent.o.ptr(), ci.rel_name.ptr());
  if (!coll) return;
  const ClassInfo& child = *ci.other;
  const int fk = child.child_column();
  const Cell old_value = key_cells(ci, old_key).at(0);
  const Cell new_value = key_cells(ci, parent.st->key).at(0);
  std::vector<pyb::object> children;
  for (auto item : pyb::dict(vp::borrow(coll))) children.push_back(vp::borrow(item.second.ptr()));
  for (auto& c : children) {
    InstanceState* st = state_of(c.ptr());
    if (!st || st->session != &s_ || st->status != Status::Persistent) continue;
    std::vector<Cell> pk = key_cells(child, st->key);
    bool moved = false;
    for (std::size_t i = 0; i < child.pk.size(); ++i)
      if (child.pk[i] == fk && store::same_value(child.table->columns[fk], pk[i], old_value)) {
        pk[i] = new_value;
        moved = true;
      }
    if (!moved) continue;
    set_loaded(c.ptr(), child.names[fk].ptr(), from_cell(child.table->columns[fk], new_value));
    const std::string before = st->key;
    s_.journal.updated(st->handle, before);
    s_.written.emplace(st->handle, c);
    s_.enter(c.ptr(), *st, child, store::key_text(*child.table, pk));
  }
}

struct FlushGuard {
  bool& flag;
  ~FlushGuard() { flag = false; }
};

}  // namespace

void Session::flush() {
  if (flushing) return;
  // Nothing to write: nothing to refuse either, failed or not.
  if (pending.empty() && deleting.empty() && dirty.empty()) return;
  check_usable();
  flushing = true;
  FlushGuard guard{flushing};
  Flush work(*this);
  try {
    // The transaction begins with the first statement that writes: a flush
    // that writes nothing leaves reads free of locks, as before.
    if (work.prepare()) work.write();
  } catch (const velna::Error& e) {
    fail(e.what());
    throw;
  } catch (pyb::error_already_set& e) {
    fail(text_of(e.value()));
    throw;
  }
  work.finish();
}

// autoflush writes what is pending before a read, unless no_autoflush
// holds; a database error names that it came from here.
void Session::autoflush() {
  if (no_autoflush > 0 || flushing) return;
  try {
    flush();
  } catch (const store::IntegrityError& e) {
    throw store::IntegrityError(kAutoflush + std::string(e.what()), e.code());
  } catch (const store::DatabaseError& e) {
    throw store::DatabaseError(kAutoflush + std::string(e.what()), e.code());
  }
}

}  // namespace zov_database
}  // namespace velna
