// Rows into objects: each row is found in the identity map or becomes a new
// object there; an object the map holds keeps what it holds and takes from
// the row only the attributes it lacks. The loads of attributes an object
// does not hold: its columns, its back reference, its collection.
#include "database.h"

#include <unordered_set>

namespace velna {
namespace zov_database {

namespace {

bool row_is_null(store::Statement& st, int first, const ClassInfo& ci) {
  for (int i : ci.pk)
    if (st.column_kind(first + i) != store::ColumnKind::Null) return false;
  return true;
}

// apply_pending puts into a collection just loaded the changes made to it
// while it was not.
void apply_pending(PyObject* o, PyObject* coll, const ClassInfo& ci) {
  InstanceState* st = state_of(o);
  if (!st || (st->pending_added.empty() && st->pending_removed.empty())) return;
  for (auto& child : st->pending_removed) collection_remove_raw(coll, child.ptr());
  for (auto& child : st->pending_added)
    collection_put_raw(coll, collection_key(child.ptr(), *ci.other).ptr(), child.ptr());
  st->pending_added.clear();
  st->pending_removed.clear();
}

bool changed_unloaded(PyObject* o) {
  InstanceState* st = state_of(o);
  return st && (!st->pending_added.empty() || !st->pending_removed.empty());
}

}  // namespace

std::vector<Cell> key_cells(const ClassInfo&, const std::string& key) {
  return store::key_cells(key);
}

std::vector<store::Filter> where_of(const CellFilters& filters) {
  std::vector<store::Filter> where;
  for (const auto& [col, cell] : filters) where.push_back({col, cell.kind == Cell::Kind::Null});
  return where;
}

void bind_filters(store::Statement& st, const ClassInfo& ci, const CellFilters& filters,
                  store::ColumnCipher& cipher) {
  int at = 1;
  for (const auto& [col, cell] : filters)
    if (cell.kind != Cell::Kind::Null)
      store::bind_cell(st, at++, ci.table->columns[col], cell, cipher);
}

pyb::object Session::load_row(const ClassInfo& ci, store::Statement& st, int first,
                              store::ColumnCipher& cipher, bool& fill) {
  const std::size_t n = ci.names.size();
  std::vector<Cell> cells;
  cells.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    cells.push_back(
        store::read_cell(st, first + static_cast<int>(i), ci.table->columns[i], cipher));
  std::string key = key_of_row(ci, cells);
  fill = false;
  if (PyObject* found = find(ci, key)) {
    // What the object lacks, or, when a load refreshes it, what expired.
    pyb::object o = vp::borrow(found);
    PyObject* d = dict_of(found);
    const std::uint32_t fills = found == refreshing ? refresh_attributes : ~0u;
    const std::uint32_t anew = found == refreshing ? refresh_anew : 0u;
    for (std::size_t i = 0; i < n; ++i)
      if ((fills & (1u << i)) && ((anew & (1u << i)) || !PyDict_GetItem(d, ci.names[i].ptr())))
        set_loaded(found, ci.names[i].ptr(), from_cell(ci.table->columns[i], cells[i]));
    // A collection changed while it was not loaded waits for its own load
    // (which puts the changes in).
    if (ci.collection >= 0 && (fills & (1u << ci.collection)) &&
        ((anew & (1u << ci.collection)) || !PyDict_GetItem(d, ci.rel_name.ptr())) &&
        !changed_unloaded(found)) {
      set_loaded(found, ci.rel_name.ptr(), new_collection(found));
      fill = true;
    }
    if (InstanceState* s = state_of(found)) {
      s->expired = false;
      s->expired_attributes &= ~fills;
    }
    if (found == refreshing) refreshing = nullptr;  // its further rows only fill the collection
    return o;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(ci.cls.ptr());
  pyb::object o = vp::steal(type->tp_alloc(type, 0));
  pyb::object d = vp::steal(PyDict_New());
  for (std::size_t i = 0; i < n; ++i)
    if (PyDict_SetItem(d.ptr(), ci.names[i].ptr(),
                       from_cell(ci.table->columns[i], cells[i]).ptr()) < 0)
      throw pyb::error_already_set();
  if (ci.collection >= 0) {
    if (PyDict_SetItem(d.ptr(), ci.rel_name.ptr(), new_collection(o.ptr()).ptr()) < 0)
      throw pyb::error_already_set();
    fill = true;
  }
  if (PyObject_GenericSetDict(o.ptr(), d.ptr(), nullptr) < 0) throw pyb::error_already_set();
  InstanceState* s = state_of(o.ptr(), true);
  attach(o.ptr(), *s, Status::Persistent);
  enter(o.ptr(), *s, ci, std::move(key));
  return o;
}

// select_cells reads the rows of |ci|'s table where |filters| hold, at most
// |limit| (-1: all), a joined collection with them; it writes nothing
// first.
pyb::list Session::select_cells(const ClassInfo& ci, const CellFilters& filters,
                                std::int64_t limit) {
  check_usable();
  store::ColumnCipher& cipher = engine->column_cipher();
  std::string sql = store::select_sql(*ci.table, where_of(filters), limit);
  const bool joined = ci.collection >= 0 && ci.other && ci.rel.lazy == "joined";
  if (joined) sql = store::joined_select_sql(*ci.link, sql);
  store::Statement& st = statement(sql, false);
  ResetOnExit reset_after{st};
  st.reset();
  bind_filters(st, ci, filters, cipher);
  // Every object these rows make stays referenced: no collection meanwhile.
  vp::compat::CollectionPause pause;
  pyb::list out;
  std::unordered_set<PyObject*> seen, filling;
  const int width = static_cast<int>(ci.names.size());
  while (st.step()) {
    bool fill = false;
    pyb::object parent = load_row(ci, st, 0, cipher, fill);
    if (seen.insert(parent.ptr()).second) {
      out.append(parent);
      if (fill) filling.insert(parent.ptr());
    }
    if (!joined || !filling.count(parent.ptr()) || row_is_null(st, width, *ci.other)) continue;
    bool child_fill = false;
    pyb::object child = load_row(*ci.other, st, width, cipher, child_fill);
    PyObject* coll = loaded(parent.ptr(), ci.rel_name.ptr());
    collection_put_raw(coll, collection_key(child.ptr(), *ci.other).ptr(), child.ptr());
  }
  for (PyObject* p : filling) apply_pending(p, loaded(p, ci.rel_name.ptr()), ci);
  return out;
}

// load_attributes loads the columns (and the collection) that the
// persistent object |o| lacks; ObjectDeletedError when its row is gone.
void Session::load_attributes(PyObject* o, bool autoflush_first) {
  InstanceState* st = state_of(o);
  // What expired when the load began is read after the flush it runs
  // first, also what that flush read of it meanwhile.
  const std::uint32_t expired_before = st->expired_attributes;
  if (autoflush_first) autoflush();
  check_usable();
  const ClassInfo& ci = *mapped_info(o);
  CellFilters filters;
  std::vector<Cell> pk = key_cells(ci, st->key);
  for (std::size_t i = 0; i < ci.pk.size() && i < pk.size(); ++i)
    filters.emplace_back(ci.pk[i], pk[i]);
  pyb::list rows;
  refreshing = o;
  refresh_attributes = refresh_overwrites ? ~0u : st->expired_attributes | expired_before;
  refresh_anew = refresh_overwrites ? ~0u : expired_before & ~st->expired_attributes;
  try {
    if (st->status == Status::Persistent) rows = select_cells(ci, filters, 1);
  } catch (...) {
    refreshing = nullptr;
    throw;
  }
  refreshing = nullptr;
  if (rows.size() == 0 || rows[0].ptr() != o) {
    raise(names.object_deleted, "Instance '" + state_text(o) +
                                    "' has been deleted, or its row is otherwise not present.");
  }
  st->expired = false;
}

pyb::object Session::load_reference(PyObject* o, const ClassInfo& ci, bool autoflush_first) {
  PyObject* fk_name = ci.names[ci.child_column()].ptr();
  InstanceState* st = state_of(o);
  if (!loaded(o, fk_name) && (st->expired_attributes & (1u << ci.child_column())))
    load_attributes(o, autoflush_first);
  PyObject* fk = loaded(o, fk_name);
  pyb::object parent = pyb::none();
  if (fk && fk != Py_None) {
    const ClassInfo& pci = *ci.other;
    const int col = ci.parent_column();
    Cell cell = to_cell(*pci.table, pci.table->columns[col], fk);
    std::vector<Cell> pk{cell};
    if (PyObject* found = find(pci, store::key_text(*pci.table, pk))) {
      parent = vp::borrow(found);
    } else {
      if (autoflush_first) autoflush();
      pyb::list rows = select_cells(pci, {{col, cell}}, 1);
      if (rows.size()) parent = rows[0];
    }
  }
  set_loaded(o, ci.rel_name.ptr(), parent);
  return parent;
}

pyb::object Session::load_collection(PyObject* o, const ClassInfo& ci) {
  autoflush();
  check_usable();
  // Loaded by the flush (which writes it as it stood): read all the same,
  // as the rows stand after it.
  InstanceState* st = state_of(o);
  const ClassInfo& child = *ci.other;
  std::vector<Cell> pk = key_cells(ci, st->key);
  pyb::list rows = select_cells(child, {{ci.child_column(), pk.at(0)}}, -1);
  pyb::object coll = new_collection(o);
  for (auto c : rows) collection_put_raw(coll.ptr(), collection_key(c.ptr(), child).ptr(), c.ptr());
  apply_pending(o, coll.ptr(), ci);
  set_loaded(o, ci.rel_name.ptr(), coll);
  return coll;
}

}  // namespace zov_database
}  // namespace velna
