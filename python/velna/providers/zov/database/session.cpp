// The session's state: its connection and transaction, the identity map,
// the objects it holds and what becomes of them on add, delete, expunge,
// expire, refresh, commit, rollback and close.
#include "database.h"

namespace velna {
namespace zov_database {

namespace {

std::uint64_t next_handle = 0;

const char kFailedMessage[] =
    "This Session's transaction has been rolled back due to a previous exception during flush. "
    "To begin a new transaction with this Session, first issue Session.rollback(). Original "
    "exception was: ";

std::string class_path(PyObject* o) {
  pyb::handle type = pyb::type::handle_of(o);
  return text_of(type.attr("__module__")) + "." + text_of(type.attr("__qualname__"));
}

// state_or_unmapped: the state of a mapped object; UnmappedInstanceError
// for anything else.
InstanceState& state_or_unmapped(PyObject* o) {
  InstanceState* st = mapped_info(o) ? state_of(o, true) : nullptr;
  if (!st) raise(names.unmapped, "Class '" + class_path(o) + "' is not mapped");
  return *st;
}

void forget_key(PyObject*, InstanceState& st) { st.key.clear(); }

}  // namespace

Session::Session() : identity(store::local_tables().size()) {}

Session::~Session() {
  // Objects outlive their session: they keep what they hold, detached.
  if (vp::compat::finalizing()) return;
  try {
    expunge_all();
  } catch (...) {
  }
}

// connection opens the session's connection when needed. A transaction
// begins before the first write only, so that reads take no lock that
// outlives their statement and other sessions can commit meanwhile.
store::Connection& Session::connection(bool write) {
  engine->check_open();
  if (!conn || !conn->is_open()) {
    statements.clear();
    conn = engine->connect();
  }
  if (write && !conn->in_transaction()) conn->exec("BEGIN");
  return *conn;
}

store::Statement& Session::statement(const std::string& sql, bool write) {
  store::Connection& c = connection(write);
  auto it = statements.find(sql);
  if (it == statements.end()) it = statements.emplace(sql, c.prepare(sql)).first;
  return it->second;
}

void Session::check_usable() const {
  if (failed) raise(names.pending_rollback, kFailedMessage + *failed);
}

PyObject* Session::find(const ClassInfo& ci, const std::string& key) const {
  const auto& map = identity[ci.table_at];
  auto it = map.find(key);
  // An object whose last reference went is on its way out.
  if (it == map.end() || Py_REFCNT(it->second) <= 0) return nullptr;
  return it->second;
}

void Session::fail(const std::string& error) {
  failed = error;
  if (conn && conn->is_open() && conn->in_transaction()) conn->exec("ROLLBACK");
  undo_transaction();
}

void Session::enter(PyObject* o, InstanceState& st, const ClassInfo& ci, std::string key) {
  if (st.status == Status::Persistent) leave_identity(o, st);
  st.key = std::move(key);
  identity[ci.table_at][st.key] = o;
}

void Session::leave_identity(PyObject* o, InstanceState& st) {
  ClassInfo* ci = mapped_info(o);
  if (!ci || st.key.empty()) return;
  auto& map = identity[ci->table_at];
  auto it = map.find(st.key);
  if (it != map.end() && it->second == o) map.erase(it);
}

void Session::attach(PyObject* o, InstanceState& st, Status status) {
  st.session = this;
  st.status = status;
  st.handle = ++next_handle;
  (void)o;
}

// detach lets |o| go: it keeps its key when |keep_key| (a row it had) and
// becomes transient otherwise.
void Session::detach(PyObject* o, InstanceState& st, bool keep_key) {
  if (st.status == Status::Persistent) leave_identity(o, st);
  pending.erase(st.handle);
  deleting.erase(st.handle);
  dirty.erase(st.handle);
  st.marked_deleted = false;
  st.session = nullptr;
  if (keep_key && st.has_key()) {
    st.status = Status::Detached;
  } else {
    forget_key(o, st);
    st.status = Status::Transient;
  }
}

void Session::hold_dirty(PyObject* o, InstanceState& st) {
  dirty.emplace(st.handle, vp::borrow(o));
}

std::string Session::key_of_row(const ClassInfo& ci, const std::vector<Cell>& row) const {
  return store::row_key_text(*ci.table, row);
}

std::string Session::key_of_object(PyObject* o, const ClassInfo& ci) const {
  std::vector<Cell> pk;
  for (int col : ci.pk) {
    PyObject* v = loaded(o, ci.names[col].ptr());
    if (!v || v == Py_None) return {};
    pk.push_back(to_cell(*ci.table, ci.table->columns[col], v));
  }
  return store::key_text(*ci.table, pk);
}

// cascade adds what the loaded relationship of |o| reaches (the
// save-update cascade).
void Session::cascade(PyObject* o) {
  ClassInfo* ci = mapped_info(o);
  if (!ci || !ci->rel_name) return;
  // What the relationship holds, and what it held before (an entry taken
  // out, the parent it had).
  std::vector<pyb::object> reached;
  PyObject* v = loaded(o, ci->rel_name.ptr());
  if (v && v != Py_None) {
    if (ci->collection >= 0) {
      for (auto item : pyb::dict(vp::borrow(v))) reached.push_back(vp::borrow(item.second.ptr()));
    } else {
      reached.push_back(vp::borrow(v));
    }
  }
  if (InstanceState* st = state_of(o)) {
    if (!st->collection_unknown)
      for (auto& r : st->removed) reached.push_back(r);
    for (auto& [a, before] : st->committed)
      if (a == ci->reference && before && !before.is_none() && before.ptr() != v)
        reached.push_back(before);
  }
  for (auto& r : reached) {
    if (r.is_none()) {  // None in a collection: the flush refuses it
      InstanceState* st = state_of(o);
      if (st && st->collection_unknown)  // SQLAlchemy's cascade stops at it there
        vp::raise_error(PyExc_AttributeError,
                        "'NoneType' object has no attribute '_sa_instance_state'");
      continue;
    }
    InstanceState* st = state_of(r.ptr());
    if (!st || st->session != this || st->status == Status::Deleted) add(r.ptr());
  }
}

void Session::add(PyObject* o, bool cascade_too) {
  InstanceState& st = state_or_unmapped(o);
  if (st.session && st.session != this)
    raise(names.invalid_request,
          "Object '" + state_text(o) + "' is already attached to another session");
  if (st.status == Status::Deleted || st.was_deleted)
    raise(names.invalid_request,
          "Instance '" + state_text(o) +
              "' has been deleted.  Use the make_transient() function to send this object back "
              "to the transient state.");
  switch (st.status) {
    case Status::Deleted:  // refused above
      break;
    case Status::Transient:
      attach(o, st, Status::Pending);
      pending.emplace(st.handle, vp::borrow(o));
      break;
    case Status::Detached: {
      reattach(o, st);
      if (st.modified) hold_dirty(o, st);
      break;
    }
    case Status::Persistent:
      if (st.marked_deleted) {  // added again: no longer to delete
        st.marked_deleted = false;
        deleting.erase(st.handle);
      }
      break;
    case Status::Pending:
      break;
  }
  if (cascade_too) cascade(o);
}

void Session::del(PyObject* o) {
  InstanceState& st = state_or_unmapped(o);
  if (st.session && st.session != this)
    raise(names.invalid_request,
          "Object '" + state_text(o) + "' is already attached to another session");
  if (st.status == Status::Transient || st.status == Status::Pending)
    raise(names.invalid_request, "Instance '" + state_text(o) + "' is not persisted");
  // A row written as deleted, or an object let go: attached again (as
  // SQLAlchemy does) and marked.
  if (st.status == Status::Deleted || st.status == Status::Detached) {
    const bool let_go = st.status == Status::Detached;
    reattach(o, st);
    if (let_go && st.modified) hold_dirty(o, st);  // changed while let go: dirty once added again
  }
  if (st.marked_deleted) return;
  st.marked_deleted = true;
  deleting.emplace(st.handle, vp::borrow(o));
}

// reattach puts an object that has a row back into the identity map,
// unless another object stands for that row.
void Session::reattach(PyObject* o, InstanceState& st) {
  const ClassInfo& ci = *mapped_info(o);
  if (PyObject* other = find(ci, st.key); other && other != o) {
    // SQLAlchemy names the key as (class, (primary key values...), None).
    std::vector<Cell> cells = key_cells(ci, st.key);
    pyb::tuple values(cells.size());
    for (std::size_t i = 0; i < cells.size() && i < ci.pk.size(); ++i)
      values[i] = from_cell(ci.table->columns[ci.pk[i]], cells[i]);
    raise(names.invalid_request, "Can't attach instance " + state_text(o) +
                                     "; another instance with key (" + text_of(pyb::repr(ci.cls)) +
                                     ", " + text_of(pyb::repr(values)) +
                                     ", None) is already present in this session.");
  }
  std::string key = st.key;
  if (st.status == Status::Detached) {
    attach(o, st, Status::Persistent);
  } else {
    st.status = Status::Persistent;
  }
  enter(o, st, ci, key);
}

bool Session::contains(PyObject* o) const {
  InstanceState& st = state_or_unmapped(o);
  return st.session == this && (st.status == Status::Pending || st.status == Status::Persistent);
}

void Session::expunge(PyObject* o) {
  InstanceState& st = state_or_unmapped(o);
  if (st.session != this || st.status == Status::Transient || st.status == Status::Detached)
    raise(names.invalid_request, "Instance " + state_text(o) + " is not present in this Session");
  // A row whose delete was written and that is let go by name stays gone
  // when the transaction is rolled back (expunge_all lets it come back).
  if (st.status == Status::Deleted) written.erase(st.handle);
  detach(o, st, true);
}

std::vector<pyb::object> Session::live_objects() const {
  std::vector<pyb::object> out;
  for (const auto& map : identity)
    for (const auto& [key, o] : map)
      if (Py_REFCNT(o) > 0) out.push_back(vp::borrow(o));
  return out;
}

void Session::expunge_all() {
  std::vector<pyb::object> all = live_objects();
  for (Held* held : {&pending, &deleting, &dirty, &written})
    for (auto& [h, o] : *held) all.push_back(o);
  // An object whose delete was written stays with the session, as deleted
  // (SQLAlchemy lets go only what its identity map and new objects hold).
  for (auto& o : all) {
    InstanceState* st = state_of(o.ptr());
    if (st && st->session == this && st->status != Status::Deleted) detach(o.ptr(), *st, true);
  }
  // What the transaction wrote stays known: a rollback still undoes it in
  // these objects, in the session or not.
  for (auto& map : identity) map.clear();
  pending.clear();
  deleting.clear();
  dirty.clear();
}

void Session::expire_object(PyObject* o, const ClassInfo& ci) {
  PyObject* d = dict_of(o);
  for (int a = 0; a < ci.attribute_count(); ++a)
    if (PyDict_DelItem(d, ci.name_of(a)) < 0) PyErr_Clear();
  if (InstanceState* st = state_of(o)) {
    st->clear_history();
    st->pending_added.clear();
    st->pending_removed.clear();
    st->expired = true;
    st->expired_attributes = (1u << ci.attribute_count()) - 1;
    // Where it was put since it was taken out of a collection is forgotten
    // with its reference: that collection's flush finds it orphaned.
    if (ci.reference >= 0) st->orphaned = true;
    dirty.erase(st->handle);
  }
}

void Session::expire(PyObject* o, pyb::object attributes) {
  InstanceState& st = state_or_unmapped(o);
  if (st.session != this || st.status != Status::Persistent)
    raise(names.invalid_request,
          "Instance '" + state_text(o) + "' is not persistent within this Session");
  const ClassInfo& ci = *mapped_info(o);
  if (attributes.is_none()) return expire_object(o, ci);
  for (auto name : attributes) {
    const int a = ci.attribute(name.ptr());
    if (a < 0) continue;
    if (PyDict_DelItem(dict_of(o), ci.name_of(a)) < 0) PyErr_Clear();
    if (ci.is_column(a)) st.expired_attributes |= 1u << a;
    std::erase_if(st.committed, [a](const auto& c) { return c.first == a; });
    if (a == ci.collection) {
      st.added.clear();
      st.removed.clear();
    }
  }
}

void Session::expire_all() {
  for (auto& o : live_objects()) expire_object(o.ptr(), *mapped_info(o.ptr()));
  dirty.clear();
}

void Session::refresh(PyObject* o) {
  InstanceState& st = state_or_unmapped(o);
  if (st.session != this || st.status != Status::Persistent)
    raise(names.invalid_request,
          "Instance '" + state_text(o) + "' is not persistent within this Session");
  // Expired first: what was set and not flushed is dropped, not written.
  // The autoflush may read it again; the refresh reads every attribute
  // anew all the same.
  expire_object(o, *mapped_info(o));
  autoflush();
  refresh_overwrites = true;
  try {
    load_attributes(o, false);
    refresh_overwrites = false;
  } catch (pyb::error_already_set& e) {
    refresh_overwrites = false;
    if (!e.matches(names.object_deleted)) throw;
    raise(names.invalid_request, "Could not refresh instance '" + state_text(o) + "'");
  }
}

// commit writes what is pending, commits, and expires every object the
// session holds, so that each is read again from what was committed.
void Session::commit() {
  check_usable();
  flush();
  if (conn && conn->is_open() && conn->in_transaction()) conn->exec("COMMIT");
  for (auto& [h, o] : written) {
    InstanceState* st = state_of(o.ptr());
    if (st && st->session == this && st->status == Status::Deleted) detach(o.ptr(), *st, true);
  }
  written.clear();
  journal.clear();
  expire_all();
}

void Session::rollback() {
  if (conn && conn->is_open() && conn->in_transaction()) conn->exec("ROLLBACK");
  undo_transaction();
  failed.reset();
}

// undo_transaction puts the objects back as they stood when the
// transaction began: rows it inserted are forgotten (their objects become
// transient), rows it deleted or gave another key come back under their
// key, pending objects leave, and every object left is expired.
void Session::undo_transaction() {
  for (const auto& [handle, what] : journal.undo()) {
    auto it = written.find(handle);
    if (it == written.end()) continue;
    PyObject* o = it->second.ptr();
    InstanceState* st = state_of(o);
    if (!st) continue;
    if (what == store::Journal::Undo::Forget) {
      if (st->session == this) detach(o, *st, false);
      if (!st->session) st->status = Status::Transient;  // also when it left the session before
      st->was_deleted = st->marked_deleted = false;      // a transient object was never deleted
      forget_key(o, *st);
      continue;
    }
    if (st->session != this && st->session) continue;
    const store::Journal::Entry* e = journal.find(handle);
    st->session = this;
    st->status = Status::Persistent;
    st->was_deleted = false;
    enter(o, *st, *mapped_info(o), e->original_key);
  }
  std::vector<pyb::object> leaving;
  for (auto& [h, o] : pending) leaving.push_back(o);
  for (auto& o : leaving)
    if (InstanceState* st = state_of(o.ptr())) detach(o.ptr(), *st, false);
  // Marked for deletion, maybe again after its delete was committed: no
  // longer deleted in any way.
  for (auto& [h, o] : deleting)
    if (InstanceState* st = state_of(o.ptr())) {
      st->marked_deleted = false;
      if (st->session == this) st->was_deleted = false;
    }
  deleting.clear();
  written.clear();
  journal.clear();
  expire_all();
}

void Session::close() {
  if (conn && conn->is_open() && conn->in_transaction()) conn->exec("ROLLBACK");
  expunge_all();
  written.clear();
  journal.clear();
  failed.reset();
  statements.clear();
  conn.reset();
}

pyb::list Session::new_objects() const {
  pyb::list out;
  for (auto& [h, o] : pending) out.append(o);
  return out;
}

pyb::list Session::dirty_objects() const {
  pyb::list out;
  for (auto& [h, o] : dirty) {
    InstanceState* st = state_of(o.ptr());
    if (st && !st->marked_deleted && st->status == Status::Persistent) out.append(o);
  }
  return out;
}

pyb::list Session::deleted_objects() const {
  pyb::list out;
  for (auto& [h, o] : deleting) out.append(o);
  return out;
}

std::shared_ptr<Session> SessionFactory::make() const {
  auto made = std::make_shared<Session>();
  made->engine = engine;
  return made;
}

std::shared_ptr<Session> ScopedSession::current() {
  pyb::object s = pyb::getattr(local, "session", pyb::none());
  if (!s.is_none()) return s.cast<std::shared_ptr<Session>>();
  auto made = factory.make();
  all.add(made);
  local.attr("session") = pyb::cast(made);
  return made;
}

}  // namespace zov_database
}  // namespace velna
