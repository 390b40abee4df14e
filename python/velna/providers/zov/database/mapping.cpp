// The declarative classes: each names a table of the catalogue; a
// relationship links a parent class to the rows of its child table.
#include "database.h"
#include "plain_class.h"

namespace velna {
namespace zov_database {

using namespace pyb::literals;

// Creates the set of mapped names on first use; base_init checks keyword arguments against it and
// mapped_getattr uses it to decide on a refresh. Adding a name already there leaves the set as it
// is.
void ClassInfo::map(pyb::handle name) {
  if (!mapped) mapped = vp::keep_new(PySet_New(nullptr));
  if (PySet_Add(mapped, name.ptr()) < 0) throw pyb::error_already_set();
}

// Called from register_class whichever of parent and child is registered second. The back
// reference's name also becomes a mapped name, so it is accepted as a constructor keyword.
void ClassInfo::set_backref(const std::string& name) {
  backref_attr = name;
  backref_name = vp::borrow(vp::intern(name.c_str()));
  map(backref_name);
}

namespace {

// All three maps point at the same class object: classes_by_name is keyed by the class's __name__,
// classes_by_table by its table name. A later class under the same name or table replaces the
// earlier entry.
std::unordered_map<PyObject*, ClassInfo> classes;
std::unordered_map<std::string, PyObject*> classes_by_name;
std::unordered_map<std::string, PyObject*> classes_by_table;

}  // namespace

ClassInfo& info_of(pyb::handle cls) {
  auto it = classes.find(cls.ptr());
  if (it == classes.end())
    raise(names.invalid_request, "Class " + text_of(cls) + " is not a mapped table class.");
  return it->second;
}

// The returned pointer stays valid while classes grows, because an unordered_map keeps its
// elements in place when it rehashes.
ClassInfo* info_of_table(std::string_view table) {
  auto it = classes_by_table.find(std::string(table));
  return it == classes_by_table.end() ? nullptr : &classes.at(it->second);
}

// A parent table whose class declares no relationship does not count as a parent, so the result is
// null.
ClassInfo* parent_of(const ClassInfo& child) {
  auto link = store::parent_link(*child.table);
  ClassInfo* p = link ? info_of_table(link->parent->name) : nullptr;
  return p && !p->rel_attr.empty() ? p : nullptr;
}

// rel.target is matched against class names, so the child must be registered before this lookup
// succeeds.
ClassInfo* child_of(const ClassInfo& parent) {
  if (parent.rel_attr.empty()) return nullptr;
  auto it = classes_by_name.find(parent.rel.target);
  return it == classes_by_name.end() ? nullptr : &classes.at(it->second);
}

// Returns a new reference owned by the result object.
pyb::object dict_of(pyb::handle o) { return vp::steal(PyObject_GenericGetDict(o.ptr(), nullptr)); }

void set_dict_of(pyb::handle o, pyb::handle d) {
  if (PyObject_GenericSetDict(o.ptr(), d.ptr(), nullptr) < 0) throw pyb::error_already_set();
}

namespace {

// set_defaults gives a new object every column (None), its relationship
// collection (an empty mapping) and its back reference (None).
void set_defaults(const ClassInfo& ci, pyb::handle self) {
  for (const auto& n : ci.names) set_attr(self, n, pyb::none());
  if (!ci.rel_attr.empty()) set_attr(self, ci.rel_name, pyb::dict());
  if (!ci.backref_attr.empty()) set_attr(self, ci.backref_name, pyb::none());
}

// args holds only self, so any positional argument raises TypeError. The defaults go in first so
// that every mapped attribute exists even when no keywords are given.
void base_init(pyb::args args, pyb::kwargs kwargs) {
  if (args.size() != 1) vp::raise_type_error("__init__() takes only keyword arguments");
  pyb::object self = args[0];
  ClassInfo& ci = info_of(pyb::type::handle_of(self));
  set_defaults(ci, self);
  // For example, with columns id and name and a relationship children, the mapped set is {id,
  // name, children}; Foo(title=1) raises TypeError. Each accepted value is set through the type's
  // own setattr.
  for (auto item : kwargs) {
    // The mapped names are the columns, the relationship and the back
    // reference.
    const int known = PySet_Contains(ci.mapped, item.first.ptr());
    if (known < 0) throw pyb::error_already_set();
    if (!known)
      vp::raise_type_error(
          "'" + text_of(item.first) + "' is an invalid keyword argument for " +
          pyb::str(pyb::type::handle_of(self).attr("__name__")).cast<std::string>());
    pyb::setattr(self, item.first, item.second);
  }
}

struct MetaData {
  // The values are the TableRef objects also stored as each class's __table__; create_all looks
  // tables up here by name.
  pyb::dict tables;  // name -> the registered Table, in declaration order
};

struct TableRef {
  const store::Table* table;
};

// Runs from __init_subclass__ as each subclass is defined. The names are interned in the table's
// column order, so names[i] matches columns[i], which the row loading relies on.
void register_class(MetaData& md, pyb::object cls) {
  pyb::object tablename = pyb::getattr(cls, "__tablename__", pyb::none());
  if (tablename.is_none())
    raise(names.invalid_request, "Class " + text_of(cls) + " has no __tablename__.");
  std::string name = text_of(tablename);
  const store::Table* t = store::find_table(name);
  if (!t) raise(names.invalid_request, "Table " + name + " is not part of the local database.");
  ClassInfo ci;
  ci.table = t;
  ci.cls = cls;
  for (const auto& c : t->columns) {
    ci.names.push_back(vp::borrow(vp::intern(std::string(c.name).c_str())));
    ci.map(ci.names.back());
  }
  ci.pk = t->primary_key();
  pyb::dict ns = cls.attr("__dict__").attr("copy")();
  for (auto item : ns) {
    if (!pyb::isinstance<Relationship>(item.second)) continue;
    // Giving the Relationship its attribute name lets relationship_get find the collection in the
    // instance's dict; until then __get__ returns the descriptor itself.
    item.second.cast<Relationship&>().name = vp::borrow(item.first.ptr());
    ci.rel_attr = text_of(item.first);
    ci.rel_name = vp::borrow(vp::intern(ci.rel_attr.c_str()));
    ci.rel = item.second.cast<Relationship>();
    ci.rel_backref = vp::borrow(vp::intern(ci.rel.backref.c_str()));
    ci.map(item.first);
  }
  cls.attr("__table__") = TableRef{t};
  classes_by_name[pyb::str(cls.attr("__name__")).cast<std::string>()] = cls.ptr();
  classes_by_table[name] = cls.ptr();
  // ci is moved into the map, so the code below works on the stored copy through the mine
  // reference.
  classes[cls.ptr()] = std::move(ci);
  vp::keep(cls);  // mapped classes live as long as the process
  ClassInfo& mine = classes[cls.ptr()];
  if (!mine.rel_attr.empty()) {
    // The parent may come after its child: this branch gives the already registered child its back
    // reference.
    if (ClassInfo* child = child_of(mine)) child->set_backref(mine.rel.backref);
  }
  // A child declared after its parent finds the parent's relationship here.
  for (auto& [p, other] : classes)
    if (!other.rel_attr.empty() &&
        other.rel.target == pyb::str(cls.attr("__name__")).cast<std::string>())
      mine.set_backref(other.rel.backref);
  md.tables[pyb::str(name)] = cls.attr("__table__");
}

// mapped_getattr is Base.__getattr__: an attribute that the instance does
// not hold is loaded when it is one the commit of the session holding the
// object expired; otherwise it is missing as on any object.
pyb::object mapped_getattr(pyb::object self, pyb::object name) {
  // Python calls __getattr__ only after the normal lookup has failed. A refresh happens only for
  // an expired object and a mapped name; the generic lookup then runs again and raises
  // AttributeError if the name is still missing.
  auto it = expired_objects.find(self.ptr());
  if (it != expired_objects.end()) {
    const int owned = PySet_Contains(info_of(pyb::type::handle_of(self)).mapped, name.ptr());
    if (owned < 0) throw pyb::error_already_set();
    if (owned) it->second->refresh(self);
  }
  return vp::steal(PyObject_GenericGetAttr(self.ptr(), name.ptr()));
}

// relationship_get is the relationship's __get__: the collection the
// instance holds, loaded again first when a commit expired it.
pyb::object relationship_get(pyb::object self, pyb::object instance, pyb::object) {
  const Relationship& r = self.cast<const Relationship&>();
  // Access through the class, or before register_class has set the name, returns the descriptor
  // itself.
  if (instance.is_none() || !r.name) return self;
  auto it = expired_objects.find(instance.ptr());
  if (it != expired_objects.end()) it->second->refresh(instance);
  if (PyObject* v = loaded(dict_of(instance), r.name)) return vp::borrow(v);
  vp::raise_formatted(PyExc_AttributeError, "'%.50s' object has no attribute '%U'",
                      Py_TYPE(instance.ptr())->tp_name, r.name.ptr());
}

void bind_Relationship(pyb::module_& m) {
  // --- column value types, as markers for the encrypted column wrapper ----
  const pyb::tuple plain = pyb::make_tuple(vp::object_type());
  // These are empty classes that only serve as markers for column value types.
  for (const char* n : {"String", "Integer", "BigInteger", "Boolean", "JSON"})
    m.attr(n) = vp::make_class(kModule, n, plain, "A generic column value type.");

  // --- relationships ---------------------------------------------------
  pyb::class_<Relationship>(m, "relationship",
                            "A relationship of a table class to the rows of another.")
      .def(pyb::init([](std::string target, std::string backref, std::string lazy,
                        pyb::object collection_class) {
             Relationship r;
             r.target = std::move(target);
             r.backref = std::move(backref);
             r.lazy = std::move(lazy);
             // Only the collection class's key attribute is used.
             // attribute_mapped_collection("slug") gives keyed_by "slug"; a collection class
             // without key leaves keyed_by None.
             r.keyed_by = collection_class.is_none()
                              ? pyb::object(pyb::none())
                              : pyb::object(pyb::getattr(collection_class, "key", pyb::none()));
             if (!r.keyed_by.is_none()) r.keyed_by = pyb::str(r.keyed_by);  // an attribute name
             return r;
           }),
           "argument"_a, "backref"_a = "", "lazy"_a = "select", "collection_class"_a = pyb::none())
      .def("__get__", &relationship_get,
           "The collection of the instance, loaded again after a commit expired it.", "instance"_a,
           "owner"_a = pyb::none());
  m.def(
      "attribute_mapped_collection",
      [](pyb::object key) {
        // A namespace holding only key, which is all that the relationship constructor reads.
        pyb::object ns = pyb::module_::import("types").attr("SimpleNamespace")("key"_a = key);
        return ns;
      },
      "A collection that maps each row's attribute |key| to the row.", "key"_a);
}

void bind_MetaData(pyb::module_& m) {
  pyb::class_<TableRef>(m, "Table", "A table of the local database.")
      .def_property_readonly("name", [](const TableRef& t) { return std::string(t.table->name); })
      .def_property_readonly("columns",
                             [](const TableRef& t) {
                               pyb::list l;
                               for (const auto& c : t.table->columns) l.append(std::string(c.name));
                               return l;
                             })
      .def("__repr__",
           [](const TableRef& t) { return "Table('" + std::string(t.table->name) + "')"; });

  auto metadata_class =
      pyb::class_<MetaData>(m, "MetaData", "The tables registered on the declarative base.");
  metadata_class.def_readonly("tables", &MetaData::tables)
      .def(
          "create_all",
          [](MetaData& md, Engine& engine) {
            auto conn = engine.state->connect();
            // Tables are created in the store's order, not in registration order, and only those
            // registered on this metadata.
            for (const auto& t : store::local_tables()) {
              if (md.tables.contains(pyb::str(std::string(t.name))))
                store::create_missing(*conn, t);
            }
          },
          "Creates every registered table that does not exist yet.", "bind"_a);
}

}  // namespace

void bind_Base(pyb::module_& m) {
  bind_Relationship(m);
  bind_MetaData(m);
  const pyb::tuple plain = pyb::make_tuple(vp::object_type());
  // Cast with the reference policy, so Python never frees it.
  MetaData* md = new MetaData();  // lives as long as the process, like Base
  pyb::object metadata = pyb::cast(md, pyb::return_value_policy::reference);
  pyb::dict base_ns;
  base_ns["metadata"] = metadata;
  // Made by calling classmethod, which takes over the function's help text.
  static PyObject* const classmethod = reinterpret_cast<PyObject*>(&PyClassMethod_Type);
  // Wrapping the function with classmethod makes each subclass definition pass its class to
  // register_class. Class keyword arguments are accepted and ignored.
  base_ns["__init_subclass__"] = vp::borrow(classmethod)(
      pyb::cpp_function([md](pyb::object cls, pyb::kwargs) { register_class(*md, cls); },
                        pyb::name("__init_subclass__")));
  pyb::object base =
      vp::make_class(kModule, "Base", plain,
                     "The declarative base of the local database's table classes.", base_ns);
  vp::method(base, "__init__", &base_init);
  // Installed as __getattr__ rather than __getattribute__, so attributes already present are read
  // without this hook.
  vp::method(base, "__getattr__", &mapped_getattr, "name"_a);
  m.attr("Base") = base;
}

}  // namespace zov_database
}  // namespace velna
