// The declarative classes: each names a table of the catalogue; a
// relationship links a parent class to the rows of its child table, with a
// back reference on the child.
#include "database.h"
#include "plain_class.h"

namespace velna {
namespace zov_database {

using namespace pyb::literals;

int ClassInfo::attribute(PyObject* name) const {
  const int n = static_cast<int>(names.size());
  for (int i = 0; i < n; ++i)
    if (names[i].ptr() == name) return i;
  if (rel_name && rel_name.ptr() == name) return n;
  if (!PyUnicode_Check(name)) return -1;
  // A name that is not the interned one: compare the text (which leaves
  // alone an error being raised, as a comparison of two str sets none).
  for (int i = 0; i < n; ++i)
    if (PyUnicode_Compare(names[i].ptr(), name) == 0) return i;
  if (rel_name && PyUnicode_Compare(rel_name.ptr(), name) == 0) return n;
  return -1;
}

namespace {

// Mapped classes, by their type object and by name; they live as long as
// the process.
std::unordered_map<PyTypeObject*, ClassInfo*>& classes() {
  static auto* all = new std::unordered_map<PyTypeObject*, ClassInfo*>();
  return *all;
}
std::unordered_map<std::string, ClassInfo*>& classes_by_name() {
  static auto* all = new std::unordered_map<std::string, ClassInfo*>();
  return *all;
}

std::string class_name(pyb::handle cls) {
  return pyb::str(cls.attr("__name__")).cast<std::string>();
}

}  // namespace

ClassInfo& info_of(pyb::handle cls) {
  auto it = classes().find(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  if (it == classes().end() || !PyType_Check(cls.ptr()))
    raise(names.invalid_request, "Class " + text_of(cls) + " is not a mapped table class.");
  return *it->second;
}

ClassInfo* mapped_info(PyObject* o) {
  static PyTypeObject* last_type = nullptr;
  static ClassInfo* last_info = nullptr;
  PyTypeObject* t = Py_TYPE(o);
  if (t == last_type) return last_info;
  auto it = classes().find(t);
  if (it == classes().end()) return nullptr;
  last_type = t;
  last_info = it->second;
  return last_info;
}

namespace {

// base_init is the declarative constructor: keyword arguments named after
// the columns and the relationship, set in the order given. Columns go
// into the new object as they are; the relationship's events run.
void base_init(pyb::args args, pyb::kwargs kwargs) {
  if (args.size() != 1) vp::raise_type_error("__init__() takes only keyword arguments");
  PyObject* self = args[0].ptr();
  ClassInfo* ci = mapped_info(self);
  if (!ci)
    raise(names.unmapped, "Class '" + std::string(Py_TYPE(self)->tp_name) + "' is not mapped");
  for (auto item : kwargs) {
    const int a = ci->attribute(item.first.ptr());
    if (a < 0)
      vp::raise_type_error("'" + text_of(item.first) + "' is an invalid keyword argument for " +
                           class_name(pyb::type::handle_of(self)));
    if (ci->is_column(a))
      set_loaded(self, item.first.ptr(), item.second);
    else
      set_value(self, *ci, a, item.second);
  }
}

struct MetaData {
  pyb::dict tables;  // name -> the registered Table, in declaration order
};

struct TableRef {
  const store::Table* table;
};

// join links a parent class and the child class its relationship names.
void join(ClassInfo& parent, ClassInfo& child) {
  parent.other = &child;
  child.other = &parent;
  child.rel_name = vp::borrow(vp::intern(parent.rel.backref.c_str()));
  child.reference = static_cast<int>(child.names.size());
  auto link = store::parent_link(*child.table);
  if (!link || link->parent != parent.table)
    raise(names.invalid_request, "No foreign key joins " + std::string(parent.table->name) +
                                     " and " + std::string(child.table->name) + ".");
  parent.link = child.link = link;
  if (!parent.rel.keyed_by.is_none())
    child.keyed_by = child.table->column_index(text_of(parent.rel.keyed_by));
}

ClassInfo make_info(pyb::object cls, const store::Table* t) {
  ClassInfo ci;
  ci.table = t;
  const auto& all = store::local_tables();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (&all[i] == t) ci.table_at = i;
  ci.cls = cls;
  for (const auto& c : t->columns)
    ci.names.push_back(vp::borrow(vp::intern(std::string(c.name).c_str())));
  ci.pk = t->primary_key();
  ci.autoincrement = t->autoincrement();
  pyb::dict ns = cls.attr("__dict__").attr("copy")();
  for (auto item : ns) {
    if (!pyb::isinstance<Relationship>(item.second)) continue;
    item.second.cast<Relationship&>().name = vp::borrow(item.first.ptr());
    ci.rel = item.second.cast<Relationship>();
    ci.rel_name = vp::borrow(vp::intern(text_of(item.first).c_str()));
    ci.collection = static_cast<int>(ci.names.size());
  }
  return ci;
}

void register_class(MetaData& md, pyb::object cls) {
  pyb::object tablename = pyb::getattr(cls, "__tablename__", pyb::none());
  if (tablename.is_none())
    raise(names.invalid_request, "Class " + text_of(cls) + " has no __tablename__.");
  std::string name = text_of(tablename);
  const store::Table* t = store::find_table(name);
  if (!t) raise(names.invalid_request, "Table " + name + " is not part of the local database.");
  auto* ci = new ClassInfo(make_info(cls, t));  // lives as long as the class, the process
  cls.attr("__table__") = TableRef{t};
  vp::keep(cls);
  classes()[reinterpret_cast<PyTypeObject*>(cls.ptr())] = ci;
  classes_by_name()[class_name(cls)] = ci;
  // Either end may be declared first.
  if (ci->collection >= 0) {
    auto it = classes_by_name().find(ci->rel.target);
    if (it != classes_by_name().end()) join(*ci, *it->second);
  }
  for (auto& [type, other] : classes())
    if (other->collection >= 0 && other->rel.target == class_name(cls)) join(*other, *ci);
  md.tables[pyb::str(name)] = cls.attr("__table__");
}

// relationship_get is the relationship's __get__: the collection of an
// object that does not hold it yet, loaded when the object has a row.
pyb::object relationship_get(pyb::object self, pyb::object instance, pyb::object) {
  const Relationship& r = self.cast<const Relationship&>();
  if (instance.is_none() || !r.name) return self;
  if (PyObject* v = loaded(instance.ptr(), r.name.ptr())) return vp::borrow(v);
  ClassInfo* ci = mapped_info(instance.ptr());
  if (!ci || ci->collection < 0) return self;
  return collection_of(instance.ptr(), *ci);
}

void bind_Relationship(pyb::module_& m) {
  // --- column value types, as markers for the encrypted column wrapper ----
  const pyb::tuple plain = pyb::make_tuple(vp::object_type());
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
             r.keyed_by = collection_class.is_none()
                              ? pyb::object(pyb::none())
                              : pyb::object(pyb::getattr(collection_class, "key", pyb::none()));
             if (!r.keyed_by.is_none()) r.keyed_by = pyb::str(r.keyed_by);  // an attribute name
             return r;
           }),
           "argument"_a, "backref"_a = "", "lazy"_a = "select", "collection_class"_a = pyb::none())
      .def("__get__", &relationship_get,
           "The collection of the instance, loaded when it is not yet.", "instance"_a,
           "owner"_a = pyb::none());
  m.def(
      "attribute_mapped_collection",
      [](pyb::object key) {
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
  MetaData* md = new MetaData();  // lives as long as the process, like Base
  pyb::object metadata = pyb::cast(md, pyb::return_value_policy::reference);
  pyb::dict base_ns;
  base_ns["metadata"] = metadata;
  // Made by calling classmethod, which takes over the function's help text.
  static PyObject* const classmethod = reinterpret_cast<PyObject*>(&PyClassMethod_Type);
  base_ns["__init_subclass__"] = vp::borrow(classmethod)(
      pyb::cpp_function([md](pyb::object cls, pyb::kwargs) { register_class(*md, cls); },
                        pyb::name("__init_subclass__")));
  pyb::object base =
      vp::make_class(kModule, "Base", pyb::make_tuple(vp::borrow(instrumented_type())),
                     "The declarative base of the local database's table classes.", base_ns);
  vp::method(base, "__init__", &base_init);
  m.attr("Base") = base;
}

}  // namespace zov_database
}  // namespace velna
