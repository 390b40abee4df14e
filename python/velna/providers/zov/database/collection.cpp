// The relationship's collection: a dict of the child objects by their key
// column (SQLAlchemy's attribute_mapped_collection), whose writes are
// events of its owner: a child put in gets the owner as its back reference
// and leaves its former parent; a child taken out loses it; the owner keeps
// what went in and out since it was loaded. Reads are the dict's own.
#include "database.h"

namespace velna {
namespace zov_database {

namespace {

// The owner, as a weak reference, in the slot after the dict's own fields.
Py_ssize_t owner_offset = 0;

PyObject** owner_slot(PyObject* coll) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(coll) + owner_offset);
}

bool drop_from(std::vector<pyb::object>& list, PyObject* o) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->ptr() == o) {
      list.erase(it);
      return true;
    }
  return false;
}

// popped: a pop from the owner's collection (found or not) is a change.
void popped(PyObject* owner, PyObject* coll) {
  InstanceState* st = state_of(owner, true);
  if (!st) return;
  if (!st->collection_touched && !st->has_key() && PyDict_Size(coll) == 0)
    st->collection_unknown = true;
  st->collection_touched = true;
}

void owner_changed(PyObject* owner, InstanceState& st) {
  st.modified = true;
  if (st.session && st.status == Status::Persistent) st.session->hold_dirty(owner, st);
}

const ClassInfo& child_info(PyObject* owner) {
  ClassInfo* ci = mapped_info(owner);
  return *ci->other;
}

// attach makes |coll| the collection its owner holds, when the owner had
// none yet (a collection read from an object without a row).
void attach(PyObject* coll, PyObject* owner) {
  ClassInfo* ci = mapped_info(owner);
  if (!loaded(owner, ci->rel_name.ptr())) set_loaded(owner, ci->rel_name.ptr(), vp::borrow(coll));
}

void check_child(PyObject* owner, PyObject* child) {
  if (child != Py_None && mapped_info(child) != mapped_info(owner)->other)
    raise(names.unmapped, "Class '" + std::string(Py_TYPE(child)->tp_name) + "' is not mapped");
}

// put is coll[key] = child with its events.
void put(PyObject* coll, PyObject* owner, PyObject* key, PyObject* child) {
  check_child(owner, child);
  attach(coll, owner);
  const ClassInfo& cci = child_info(owner);
  PyObject* there = PyDict_GetItem(coll, key);
  if (there == child) {  // out and in again: nothing changes, but both count as changed
    if (InstanceState* st = state_of(owner); st && st->has_key()) owner_changed(owner, *st);
    if (child != Py_None) touch_reference(child, cci, owner);
    return;
  }
  if (there) {  // taken out with its events, but held until the new one is stored
    pyb::object before = vp::borrow(there);
    collection_removed(owner, before.ptr());
    if (before.ptr() != Py_None) set_reference(before.ptr(), cci, pyb::none(), coll);
  }
  // The events come first (the owner's session takes the child in while
  // the child holds its former parent, then the child's session the
  // owner, whose cascade still finds the entry replaced); a refusal among
  // them leaves the collection as it was. None may stand in a
  // collection, without events; a flush refuses it.
  if (child != Py_None) {
    try {
      cascade_to(owner, child);
      set_reference(child, cci, vp::borrow(owner), coll);
    } catch (...) {
      // Refused: the collection's history is as it was (the entry replaced
      // keeps what its own events did).
      if (there) collection_added(owner, there);
      throw;
    }
  }
  collection_put_raw(coll, key, child);
  collection_added(owner, child);
}

// take is del coll[key] with its events; the child taken out.
pyb::object take(PyObject* coll, PyObject* owner, PyObject* key) {
  PyObject* there = PyDict_GetItem(coll, key);
  if (!there) vp::raise_key_error(key);
  attach(coll, owner);
  pyb::object child = vp::borrow(there);
  if (PyDict_DelItem(coll, key) < 0) throw pyb::error_already_set();
  collection_removed(owner, child.ptr());
  if (there != Py_None) set_reference(child.ptr(), child_info(owner), pyb::none(), coll);
  return child;
}

int coll_ass_subscript(PyObject* coll, PyObject* key, PyObject* value) {
  PyObject* owner = collection_owner(coll);
  if (!owner) return PyDict_Type.tp_as_mapping->mp_ass_subscript(coll, key, value);
  return guarded(
      [&] {
        if (value)
          put(coll, owner, key, value);
        else
          take(coll, owner, key);
        return 0;
      },
      -1);
}

PyObject* coll_pop(PyObject* coll, PyObject* args) {
  PyObject *key, *fallback = nullptr;
  if (!PyArg_UnpackTuple(args, "pop", 1, 2, &key, &fallback)) return nullptr;
  // A pop counts as a change of the owner, found or not.
  if (PyObject* owner = collection_owner(coll)) {
    popped(owner, coll);
    if (InstanceState* st = state_of(owner); st && st->has_key()) owner_changed(owner, *st);
  }
  PyObject* there = PyDict_GetItemWithError(coll, key);
  if (!there) {
    if (PyErr_Occurred()) return nullptr;
    if (!fallback)
      return guarded([&]() -> PyObject* { vp::raise_key_error(key); },
                     static_cast<PyObject*>(nullptr));
    Py_INCREF(fallback);
    return fallback;
  }
  PyObject* owner = collection_owner(coll);
  if (!owner) {
    Py_INCREF(there);
    if (PyDict_DelItem(coll, key) == 0) return there;
    Py_DECREF(there);
    return nullptr;
  }
  return guarded([&] { return take(coll, owner, key).release().ptr(); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* coll_popitem(PyObject* coll, PyObject*) {
  if (PyDict_Size(coll) == 0) {
    vp::set_error(PyExc_KeyError, "popitem(): dictionary is empty");
    return nullptr;
  }
  return guarded(
      [&] {
        pyb::list keys = vp::steal(PyDict_Keys(coll));
        pyb::object key = keys[keys.size() - 1];
        PyObject* owner = collection_owner(coll);
        pyb::object child =
            owner ? take(coll, owner, key.ptr()) : vp::borrow(PyDict_GetItem(coll, key.ptr()));
        if (!owner && PyDict_DelItem(coll, key.ptr()) < 0) throw pyb::error_already_set();
        return PyTuple_Pack(2, key.ptr(), child.ptr());
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* coll_clear(PyObject* coll, PyObject*) {
  PyObject* owner = collection_owner(coll);
  if (!owner) {
    PyDict_Clear(coll);
    Py_RETURN_NONE;
  }
  return guarded(
      [&] {
        pyb::list keys = vp::steal(PyDict_Keys(coll));
        for (auto key : keys) take(coll, owner, key.ptr());
        return pyb::none().release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* coll_update(PyObject* coll, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&] {
        pyb::dict items;
        pyb::tuple a = vp::borrow(args);
        if (a.size() > 1) vp::raise_type_error("update expected at most 1 argument");
        if (a.size() == 1) items = pyb::dict(a[0]);
        if (kwargs) items.attr("update")(vp::borrow(kwargs));
        for (auto item : items)
          if (PyObject_SetItem(coll, item.first.ptr(), item.second.ptr()) < 0)
            throw pyb::error_already_set();
        return pyb::none().release().ptr();
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* coll_setdefault(PyObject* coll, PyObject* args) {
  PyObject *key, *fallback = Py_None;
  if (!PyArg_UnpackTuple(args, "setdefault", 1, 2, &key, &fallback)) return nullptr;
  if (PyObject* there = PyDict_GetItem(coll, key)) {
    Py_INCREF(there);
    return there;
  }
  if (PyObject_SetItem(coll, key, fallback) < 0) return nullptr;
  Py_INCREF(fallback);
  return fallback;
}

int coll_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(*owner_slot(self));
  return PyDict_Type.tp_traverse(self, visit, arg);
}

void coll_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(*owner_slot(self));
  PyDict_Type.tp_dealloc(self);
  Py_DECREF(type);  // each instance of a heap type holds its type
}

PyMethodDef coll_methods[] = {
    {"pop", reinterpret_cast<PyCFunction>(coll_pop), METH_VARARGS,
     "Takes the entry of the key out, and returns it."},
    {"popitem", reinterpret_cast<PyCFunction>(coll_popitem), METH_NOARGS,
     "Takes the last entry out, and returns (key, value)."},
    {"clear", reinterpret_cast<PyCFunction>(coll_clear), METH_NOARGS, "Takes every entry out."},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coll_update)),
     METH_VARARGS | METH_KEYWORDS, "Puts in every entry given."},
    {"setdefault", reinterpret_cast<PyCFunction>(coll_setdefault), METH_VARARGS,
     "The entry of the key, put in first when missing."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_type() {
  owner_offset = PyDict_Type.tp_basicsize;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(coll_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(coll_traverse)},
      {Py_mp_ass_subscript, reinterpret_cast<void*>(coll_ass_subscript)},
      {Py_tp_methods, coll_methods},
      {Py_tp_doc, const_cast<char*>("The objects of a relationship, by their key column.")},
      {0, nullptr}};
  PyType_Spec spec = {"velna.providers.zov.database.MappedCollection",
                      static_cast<int>(owner_offset + sizeof(PyObject*)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  pyb::tuple bases = pyb::make_tuple(vp::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)));
  return vp::keep_new(PyType_FromSpecWithBases(&spec, bases.ptr()));
}

}  // namespace

PyObject* collection_type() {
  static PyObject* type = make_type();
  return type;
}

bool is_collection(PyObject* o) {
  return Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(collection_type());
}

PyObject* collection_owner(PyObject* coll) {
  if (!is_collection(coll)) return nullptr;
  PyObject* ref = *owner_slot(coll);
  if (!ref) return nullptr;
  PyObject* o = PyWeakref_GetObject(ref);
  return o == Py_None ? nullptr : o;
}

pyb::object new_collection(PyObject* owner) {
  pyb::object coll = vp::steal(PyObject_CallObject(collection_type(), nullptr));
  *owner_slot(coll.ptr()) = PyWeakref_NewRef(owner, nullptr);
  if (!*owner_slot(coll.ptr())) throw pyb::error_already_set();
  return coll;
}

pyb::object collection_of(PyObject* o, const ClassInfo& ci) {
  if (PyObject* v = loaded(o, ci.rel_name.ptr())) return vp::borrow(v);
  InstanceState* st = state_of(o);
  const Status status = st ? st->status : Status::Transient;
  if (status == Status::Persistent || status == Status::Deleted) {
    // Expired with the object: loaded again with it, in one read.
    if ((st->expired_attributes & (1u << ci.collection)) && status == Status::Persistent) {
      st->session->load_attributes(o, true);
      if (PyObject* v = loaded(o, ci.rel_name.ptr())) return vp::borrow(v);
    }
    return st->session->load_collection(o, ci);
  }
  if (status == Status::Detached) refuse_expired_without_session(o, ci.collection);
  if (status == Status::Detached)
    raise(names.detached, "Parent instance " + state_text(o) +
                              " is not bound to a Session; lazy load operation of attribute '" +
                              text_of(ci.rel_name) + "' cannot proceed");
  return new_collection(o);
}

void collection_put_raw(PyObject* coll, PyObject* key, PyObject* child) {
  if (PyDict_SetItem(coll, key, child) < 0) throw pyb::error_already_set();
}

bool collection_remove_raw(PyObject* coll, PyObject* child) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(coll, &pos, &key, &value)) {
    if (value != child) continue;
    pyb::object k = vp::borrow(key);
    if (PyDict_DelItem(coll, k.ptr()) < 0) throw pyb::error_already_set();
    return true;
  }
  return false;
}

// The collection's history is kept for every owner (the cascade reaches
// what left it too); only an owner with a row counts as changed.
void collection_added(PyObject* owner, PyObject* child) {
  if (InstanceState* cst = state_of(child)) cst->orphaned = false;
  InstanceState* st = state_of(owner, true);
  if (!st) return;
  st->collection_touched = true;
  if (!drop_from(st->removed, child)) st->added.push_back(vp::borrow(child));
  if (st->has_key()) owner_changed(owner, *st);
}

void collection_removed(PyObject* owner, PyObject* child) {
  if (InstanceState* cst = state_of(child)) cst->orphaned = true;
  InstanceState* st = state_of(owner, true);
  if (!st) return;
  st->collection_touched = true;
  if (!drop_from(st->added, child)) st->removed.push_back(vp::borrow(child));
  if (st->has_key()) owner_changed(owner, *st);
}

pyb::object collection_key(PyObject* child, const ClassInfo& child_ci) {
  if (child_ci.keyed_by < 0) return pyb::none();
  return vp::steal(PyObject_GetAttr(child, child_ci.names[child_ci.keyed_by].ptr()));
}

}  // namespace zov_database
}  // namespace velna
