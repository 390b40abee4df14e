// The instrumented base type of the table classes. Each object keeps its
// values in its own __dict__, so that reading a loaded attribute is a plain
// attribute read; its state (session, identity, what changed) hangs off
// the object itself. A read of a mapped attribute the object does not hold
// loads it (or gives None, for an object without a row); a set records the
// value the attribute had, and a set of the back reference moves the child
// between its parents' collections as it goes.
#include <algorithm>
#include <cstdio>

#include "database.h"

namespace velna {
namespace zov_database {

namespace {

struct MappedObject {
  PyObject_HEAD InstanceState* state;
};

MappedObject* as_mapped(PyObject* o) { return reinterpret_cast<MappedObject*>(o); }

bool has_row(Status s) { return s == Status::Persistent || s == Status::Deleted; }

// A read of a mapped attribute that the object does not hold.
pyb::object unloaded(PyObject* o, const ClassInfo& ci, int a) {
  if (a == ci.collection) return collection_of(o, ci);
  if (a == ci.reference) return current_reference(o, ci, true);
  InstanceState* st = state_of(o);
  const Status status = st ? st->status : Status::Transient;
  // Only an attribute that was expired is loaded again; one the object
  // never held (a column an insert left out) reads None.
  const bool expired = st && (st->expired_attributes & (1u << a));
  if (has_row(status) && expired) {
    st->session->load_attributes(o, true);
    if (PyObject* v = loaded(o, ci.name_of(a))) return vp::borrow(v);
    return pyb::none();
  }
  refuse_expired_without_session(o, a);
  return pyb::none();
}

PyObject* mapped_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  ClassInfo* ci = mapped_info(self);
  const int a = ci ? ci->attribute(name) : -1;
  if (a < 0) return nullptr;
  PyErr_Clear();
  return guarded([&] { return unloaded(self, *ci, a).release().ptr(); },
                 static_cast<PyObject*>(nullptr));
}

int mapped_setattro(PyObject* self, PyObject* name, PyObject* value) {
  ClassInfo* ci = value ? mapped_info(self) : nullptr;
  const int a = ci ? ci->attribute(name) : -1;
  if (a < 0) return PyObject_GenericSetAttr(self, name, value);
  return guarded(
      [&] {
        set_value(self, *ci, a, value);
        return 0;
      },
      -1);
}

// forget takes a dying object out of its session's identity map.
void forget(PyObject* o, InstanceState& st) {
  if (st.session && st.status == Status::Persistent) st.session->leave_identity(o, st);
}

int mapped_traverse(PyObject* self, visitproc visit, void* arg) {
  if (InstanceState* st = as_mapped(self)->state) {
    for (auto& [a, v] : st->committed) Py_VISIT(v.ptr());
    for (auto* list : {&st->added, &st->removed, &st->pending_added, &st->pending_removed})
      for (auto& v : *list) Py_VISIT(v.ptr());
  }
  return 0;
}

int mapped_clear(PyObject* self) {
  if (InstanceState* st = as_mapped(self)->state) {
    forget(self, *st);
    st->clear_history();
  }
  return 0;
}

void mapped_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (InstanceState* st = as_mapped(self)->state) {
    as_mapped(self)->state = nullptr;
    forget(self, *st);
    delete st;
  }
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject* make_type() {
  static PyTypeObject type{};
  reinterpret_cast<PyObject*>(&type)->ob_refcnt = 1;  // what PyVarObject_HEAD_INIT gives
  type.tp_name = "velna.providers.zov.database.Instrumented";
  type.tp_doc = "An object whose attributes a session tracks.";
  type.tp_basicsize = sizeof(MappedObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  type.tp_new = PyType_GenericNew;
  type.tp_dealloc = mapped_dealloc;
  type.tp_traverse = mapped_traverse;
  type.tp_clear = mapped_clear;
  type.tp_getattro = mapped_getattro;
  type.tp_setattro = mapped_setattro;
  if (PyType_Ready(&type) < 0) throw pyb::error_already_set();
  Py_INCREF(&type);  // static: never freed
  return &type;
}

// record keeps what attribute |a| held before its first change since the
// object was loaded or written.
void record(PyObject* o, InstanceState& st, const ClassInfo& ci, int a, PyObject* before) {
  if (!st.changed(a)) st.committed.emplace_back(a, before ? vp::borrow(before) : pyb::object());
  st.modified = true;
  if (st.session && st.status == Status::Persistent) st.session->hold_dirty(o, st);
  (void)ci;
}

// tracks: a change of |st|'s object is history to keep (it has a row, or had).
bool tracks(const InstanceState* st) { return st && st->has_key(); }

void replace_collection(PyObject* o, const ClassInfo& ci, pyb::handle value);

}  // namespace

PyObject* instrumented_type() {
  static PyTypeObject* type = make_type();
  return reinterpret_cast<PyObject*>(type);
}

void refuse_expired_without_session(PyObject* o, int attribute) {
  InstanceState* st = state_of(o);
  if (!st || st->session || !(st->expired_attributes & (1u << attribute))) return;
  if (st->was_deleted)
    raise(names.object_deleted, "Instance '" + state_text(o) +
                                    "' has been deleted, or its row is otherwise not present.");
  raise(names.detached,
        "Instance " + state_text(o) +
            " is not bound to a Session; attribute refresh operation cannot proceed");
}

bool InstanceState::changed(int attribute) const {
  for (const auto& [a, v] : committed)
    if (a == attribute) return true;
  return false;
}

void InstanceState::clear_history() {
  committed.clear();
  added.clear();
  removed.clear();
  modified = false;
  collection_touched = false;
  collection_unknown = false;
}

InstanceState* state_of(PyObject* o, bool make) {
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(instrumented_type()))) return nullptr;
  MappedObject* m = as_mapped(o);
  if (!m->state && make) m->state = new InstanceState();
  return m->state;
}

Status status_of(PyObject* o) {
  InstanceState* st = state_of(o);
  return st ? st->status : Status::Transient;
}

std::string state_text(PyObject* o) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<void*>(o));
  return "<" + std::string(pyb::str(pyb::type::handle_of(o).attr("__name__"))) + " at " + address +
         ">";
}

PyObject* dict_of(PyObject* o) {
  PyObject* d = PyObject_GenericGetDict(o, nullptr);
  if (!d) throw pyb::error_already_set();
  Py_DECREF(d);  // the object holds it
  return d;
}

void set_loaded(PyObject* o, PyObject* name, pyb::handle value) {
  if (PyDict_SetItem(dict_of(o), name, value.ptr()) < 0) throw pyb::error_already_set();
}

void set_value(PyObject* o, const ClassInfo& ci, int a, pyb::handle value) {
  if (a == ci.reference) return set_reference(o, ci, value);
  if (a == ci.collection) return replace_collection(o, ci, value);
  InstanceState* st = state_of(o);
  // A key column's value before the change is loaded first, so that the
  // row is found by its key (an expired one without a session cannot be).
  const bool expired = st && (st->expired_attributes & (1u << a));
  if ((tracks(st) || expired) && !st->changed(a) && !loaded(o, ci.name_of(a)) &&
      std::find(ci.pk.begin(), ci.pk.end(), a) != ci.pk.end())
    unloaded(o, ci, a);
  if (tracks(st)) record(o, *st, ci, a, loaded(o, ci.name_of(a)));
  set_loaded(o, ci.name_of(a), value);
}

pyb::object current_reference(PyObject* o, const ClassInfo& ci, bool autoflush) {
  if (PyObject* v = loaded(o, ci.rel_name.ptr())) return vp::borrow(v);
  InstanceState* st = state_of(o);
  const Status status = st ? st->status : Status::Transient;
  if (has_row(status)) return st->session->load_reference(o, ci, autoflush);
  if (status == Status::Detached) refuse_expired_without_session(o, ci.reference);
  if (status == Status::Detached)
    raise(names.detached, "Parent instance " + state_text(o) +
                              " is not bound to a Session; lazy load operation of attribute '" +
                              text_of(ci.rel_name) + "' cannot proceed");
  return pyb::none();
}

namespace {

// leave_parent takes child |o| out of |parent|'s collection, with the
// parent's history: from under its key, as the collection maps it; another
// object under that key is an error, no object there leaves it as it is.
void leave_parent(PyObject* o, const ClassInfo& ci, PyObject* parent) {
  ClassInfo* pci = mapped_info(parent);
  if (!pci || pci->collection < 0) return;
  if (PyObject* coll = loaded(parent, pci->rel_name.ptr())) {
    pyb::object key = collection_key(o, ci);
    PyObject* there = PyDict_GetItem(coll, key.ptr());
    if (!there) return;
    if (there != o)
      raise(names.invalid_request,
            "Can not remove '" + text_of(pyb::repr(pyb::handle(o))) + "': collection holds '" +
                text_of(pyb::repr(pyb::handle(there))) + "' for key '" + text_of(key) +
                "'. Possible cause: is the MappedCollection key function based on mutable "
                "properties or properties that only obtain values after flush?");
    if (PyDict_DelItem(coll, key.ptr()) < 0) throw pyb::error_already_set();
    collection_removed(parent, o);
    return;
  }
  InstanceState* pst = state_of(parent);
  if (!tracks(pst)) return;  // a collection never read: nothing to take out
  pst->pending_removed.push_back(vp::borrow(o));
  collection_removed(parent, o);
}

// join_parent puts child |o| into |parent|'s collection, with the parent's
// history; an object already there under its key leaves the parent.
void join_parent(PyObject* o, const ClassInfo& ci, PyObject* parent) {
  ClassInfo* pci = mapped_info(parent);
  if (!pci || pci->collection < 0) return;
  PyObject* coll = loaded(parent, pci->rel_name.ptr());
  InstanceState* pst = state_of(parent);
  // In each case the parent's session takes the child in first; a refusal
  // leaves the collection as it was.
  if (!coll && tracks(pst)) {  // kept until the collection is loaded
    cascade_to(parent, o);
    pst->pending_added.push_back(vp::borrow(o));
    collection_added(parent, o);
    return;
  }
  pyb::object made;
  if (!coll) {
    made = new_collection(parent);
    set_loaded(parent, pci->rel_name.ptr(), made);
    coll = made.ptr();
  }
  pyb::object key = collection_key(o, ci);
  PyObject* there = PyDict_GetItem(coll, key.ptr());
  if (there == o) {  // out and in again: no difference, but the parent counts as changed
    collection_removed(parent, o);
    cascade_to(parent, o);
    collection_added(parent, o);
    return;
  }
  // One there before is taken out, as SQLAlchemy's back reference has it,
  // without losing its own reference to the parent; the collection holds it
  // until the child is stored.
  if (there) collection_removed(parent, there);
  try {
    cascade_to(parent, o);
  } catch (...) {
    if (there) collection_added(parent, there);  // refused: its history is as it was
    throw;
  }
  collection_put_raw(coll, key.ptr(), o);
  collection_added(parent, o);
}

void replace_collection(PyObject* o, const ClassInfo& ci, pyb::handle value) {
  pyb::dict items = pyb::dict(pyb::reinterpret_borrow<pyb::object>(value));
  pyb::object old = collection_of(o, ci);
  const ClassInfo& child_ci = *ci.other;
  for (auto item : pyb::dict(old)) {
    bool kept = false;
    for (auto next : items)
      if (next.second.is(item.second)) kept = true;
    if (!kept) set_reference(item.second.ptr(), child_ci, pyb::none());
  }
  pyb::object coll = new_collection(o);
  set_loaded(o, ci.rel_name.ptr(), coll);
  for (auto item : items) {
    collection_put_raw(coll.ptr(), item.first.ptr(), item.second.ptr());
    bool was = false;
    for (auto before : pyb::dict(old))
      if (before.second.is(item.second)) was = true;
    if (was) continue;
    collection_added(o, item.second.ptr());
    set_reference(item.second.ptr(), child_ci, vp::borrow(o), coll.ptr());
  }
}

}  // namespace

// The events of a set of the back reference, in SQLAlchemy's order: the
// child's session takes the new parent in (unless the set comes from the
// parent's collection, whose own event came first), the child leaves its
// former parent's collection and goes into the new one's, whose session
// takes the child in while the child still holds its former parent (which
// the cascade reaches too), and then the change is recorded (so that a
// flush the events run does not see it yet) and the value stored.
void set_reference(PyObject* o, const ClassInfo& ci, pyb::handle parent, PyObject* from) {
  std::optional<pyb::object> old = peek_reference(o, ci);
  // Set again to the parent it holds: no cascade either.
  if (!parent.is_none() && !from && !(old && old->is(parent))) cascade_to(o, parent.ptr());
  // What it held before: nothing when it never had a value (an object
  // without a row never given one), so that even None is a change then.
  InstanceState* before_st = state_of(o);
  const bool had = loaded(o, ci.rel_name.ptr()) || (before_st && has_row(before_st->status));
  // The reference's history is kept for every object: the cascade reaches
  // the parent it had as well as the one it has.
  auto record_change = [&] {
    record(o, *state_of(o, true), ci, ci.reference, old && had ? old->ptr() : nullptr);
  };
  if (old && old->is(parent)) {  // set again: a change without a difference
    record_change();
    set_loaded(o, ci.rel_name.ptr(), parent);
    return;
  }
  if (old && !old->is_none() && (!from || collection_owner(from) != old->ptr()))
    leave_parent(o, ci, old->ptr());
  if (!parent.is_none() && !from) join_parent(o, ci, parent.ptr());
  if (!parent.is_none() && from) cascade_to(o, parent.ptr());
  state_of(o, true)->orphaned = parent.is_none();  // whatever leaving the former parent said
  record_change();
  set_loaded(o, ci.rel_name.ptr(), parent);
}

void touch_reference(PyObject* o, const ClassInfo& ci, PyObject* owner) {
  // Out (None), then in again: the owner's session takes the child in, the
  // child's session the owner; a cascade that refuses leaves the child out.
  std::optional<pyb::object> now = peek_reference(o, ci);
  record(o, *state_of(o, true), ci, ci.reference, now ? now->ptr() : nullptr);
  set_loaded(o, ci.rel_name.ptr(), pyb::none());
  cascade_to(owner, o);
  cascade_to(o, owner);
  set_loaded(o, ci.rel_name.ptr(), vp::borrow(owner));
}

// peek_reference: the back reference of |o| as far as it is known without
// reading the parent: what it holds, or the parent its foreign key names in
// the identity map; nothing when that is unknown (an expired foreign key
// is not read: a collection the child goes into reads the child's key
// attribute, and so the child, only when that collection is loaded).
std::optional<pyb::object> peek_reference(PyObject* o, const ClassInfo& ci) {
  if (PyObject* v = loaded(o, ci.rel_name.ptr())) return vp::borrow(v);
  InstanceState* st = state_of(o);
  if (!st || !has_row(st->status)) return pyb::object(pyb::none());
  PyObject* fk = loaded(o, ci.names[ci.child_column()].ptr());
  if (!fk) return std::nullopt;
  if (fk == Py_None) return pyb::object(pyb::none());
  const ClassInfo& pci = *ci.other;
  std::vector<Cell> pk{to_cell(*pci.table, pci.table->columns[ci.parent_column()], fk)};
  if (PyObject* found = st->session->find(pci, store::key_text(*pci.table, pk)))
    return vp::borrow(found);
  return std::nullopt;
}

void cascade_to(PyObject* owner, PyObject* target) {
  InstanceState* so = state_of(owner);
  if (!so || !so->session) return;
  InstanceState* st = state_of(target);
  if (st && st->session == so->session &&
      (st->status == Status::Pending || st->status == Status::Persistent))
    return;
  if (st && st->session && st->session != so->session)
    raise(names.invalid_request,
          "Object '" + state_text(target) + "' is already attached to another session");
  so->session->add(target);
}

}  // namespace zov_database
}  // namespace velna
