// What the sources of velna.providers.zov.database share: the values of
// columns, the engine, the mapped classes, the state of each mapped object
// and the session.
//
// The session is a unit of work in the manner of SQLAlchemy 1.4's default
// Session. Its parts, one a source:
//   mapping.cpp     the declarative classes and what each maps
//   instance.cpp    the instrumented base type: each object's state, reads
//                   of attributes that are not loaded, sets that record what
//                   changed and follow the relationship both ways
//   collection.cpp  the relationship's mapped collection, whose changes are
//                   events too
//   session.cpp     the identity map, add/delete/expunge/expire/refresh,
//                   transactions, and what a rollback undoes
//   flush.cpp       the save-update cascade, foreign keys from the
//                   relationship, and running the core's plan
//                   (store/unit_of_work.h)
//   load.cpp        rows into objects
//   query.cpp       queries, get, counts, textual statements
//   registry.cpp    the Python surface of sessions: Session, sessionmaker,
//                   scoped_session
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fast_path.h"
#include "velna/store/cipher.h"
#include "velna/store/relations.h"
#include "velna/store/rows.h"
#include "velna/store/schema.h"
#include "velna/store/sqlite.h"
#include "velna/store/unit_of_work.h"
#include "velna_py.h"

namespace velna {
namespace zov_database {

namespace pyb = pybind11;
namespace store = velna::store;
using store::Cell;

inline constexpr const char* kModule = "velna.providers.zov.database";
inline constexpr const char* kLogger = "velna.providers.zov.database";

// Python objects kept for the life of the process (keep), set at load; the
// standard library's on first use, when a value needs them.
struct Names {
  vp::FirstUse uuid_class{"uuid", "UUID"};
  vp::FirstUse datetime_class{"datetime", "datetime"};
  vp::FirstUse utc{"datetime", "timezone.utc"};
  vp::FirstUse json_dumps{"json", "dumps"};
  vp::FirstUse json_loads{"json", "loads"};
  vp::FirstUse literal_eval{"ast", "literal_eval"};
  vp::FirstUse unhexlify{"binascii", "unhexlify"};
  vp::FirstUse threading_local{"threading", "local"};
  PyObject* database_error;
  PyObject* invalid_request;
  PyObject* pending_rollback;
  PyObject* detached;
  PyObject* stale_data;
  PyObject* flush_error;
  PyObject* unmapped;
  PyObject* no_result;
  PyObject* multiple_results;
  PyObject* object_deleted;
};
extern Names names;

std::string text_of(pyb::handle o);
[[noreturn]] void raise(PyObject* type, const std::string& message);

// ---- values.cpp: a Python value of a column and its value text ----------

// to_cell converts |v| for column |c| of |t|; values that would not come
// back as they went in are refused with ValueError.
Cell to_cell(const store::Table& t, const store::Column& c, pyb::handle v);
pyb::object from_cell(const store::Column& c, const Cell& cell);
pyb::object utf8_text(std::string_view s);
void bind_values(pyb::module_& module);

// ---- engine.cpp: one database file ---------------------------------------

// Handed keeps weak references to the connections or sessions handed out,
// so that whatever is still in use can be closed before the file goes.
template <typename T>
struct Handed {
  std::vector<std::weak_ptr<T>> items;

  void add(const std::shared_ptr<T>& p) {
    std::erase_if(items, [](const auto& w) { return w.expired(); });
    items.push_back(p);
  }
};

struct EngineState {
  std::string path;
  pyb::object user_id;  // whose database this is (None when unknown)
  bool disposed = false;
  Handed<store::Connection> connections;
  std::unique_ptr<store::ColumnCipher> cipher;

  void check_open() const;
  std::shared_ptr<store::Connection> connect();
  void dispose();
  // column_cipher keys the cipher with the database key of this database's
  // user, as the models module hands it out now.
  store::ColumnCipher& column_cipher();
};

struct Engine {
  std::shared_ptr<EngineState> state;
  std::string url;
};

void bind_Engine(pyb::module_& module);

// ---- mapping.cpp: declarative classes, each naming a catalogue table -----

struct Relationship {
  std::string target;    // class name of the other side
  std::string backref;   // attribute set on each target object
  std::string lazy;      // "joined" loads the collection with its parents
  pyb::object keyed_by;  // column name of the mapping key, or None
  pyb::object name;      // the attribute it is declared as, once declared
};

// ClassInfo: what a mapped class maps. Its attributes are numbered: the
// columns in table order, then the relationship's collection (a parent
// class) or its back reference (a child class).
struct ClassInfo {
  const store::Table* table = nullptr;
  std::size_t table_at = 0;  // position of the table in the catalogue
  pyb::object cls;
  std::vector<pyb::object> names;  // column attribute names, interned
  std::vector<int> pk;
  // The relationship: on a parent class, |collection| is the attribute
  // number of its collection; on a child class, |reference| that of the
  // back reference. |other| is the class at the other end.
  Relationship rel;
  int collection = -1;
  int reference = -1;
  pyb::object rel_name;  // the name of |collection| or |reference|
  ClassInfo* other = nullptr;
  std::optional<store::Link> link;  // the foreign key between the two tables
  int keyed_by = -1;                // child: the column that keys the collection
  int autoincrement = -1;           // the key column the database assigns, or -1

  int attribute_count() const { return static_cast<int>(names.size()) + (rel_name ? 1 : 0); }
  // attribute is the number of |name|, or -1 for a name the class does not
  // map.
  int attribute(PyObject* name) const;
  PyObject* name_of(int attribute) const {
    return attribute < static_cast<int>(names.size()) ? names[attribute].ptr() : rel_name.ptr();
  }
  bool is_column(int attribute) const { return attribute < static_cast<int>(names.size()); }
  // The link's columns: the parent's referenced column, the child's foreign key.
  int parent_column() const { return link ? link->parent_column : -1; }
  int child_column() const { return link ? link->child_column : -1; }
};

// info_of is the class information of |cls|; InvalidRequestError for a
// class that is not mapped. mapped_info is that of an object, or null.
ClassInfo& info_of(pyb::handle cls);
ClassInfo* mapped_info(PyObject* o);
void bind_Base(pyb::module_& module);

// ---- instance.cpp: the state of each mapped object ----------------------

struct Session;

enum class Status : std::uint8_t {
  Transient,   // never in a session, or forgotten by one
  Pending,     // added, not written yet
  Persistent,  // has a row, in the identity map of its session
  Deleted,     // its delete was written; until the transaction ends
  Detached,    // has a row, but no session
};

// InstanceState: what the session knows of one object besides its values
// (which stay in its __dict__, so that a read is a plain attribute read).
struct InstanceState {
  Session* session = nullptr;
  Status status = Status::Transient;
  bool marked_deleted = false;           // session.delete() called, not written yet
  bool was_deleted = false;              // its delete was written (and maybe committed)
  bool modified = false;                 // set since loaded or written: the session holds it
  bool expired = false;                  // expired as a whole: loaded again before it is handed out
  std::uint32_t expired_attributes = 0;  // by attribute number: loaded again when read
  bool orphaned = false;                 // a child taken out of a collection and put in none since
  // The collection changed since its history was last cleared; its first
  // change was a pop from a collection of an object without a row that
  // nothing had changed yet, which leaves what it held before unknown (as
  // SQLAlchemy has it): the cascade then goes through what it holds only,
  // and fails on None there.
  bool collection_touched = false;
  bool collection_unknown = false;
  std::uint64_t handle = 0;  // its number in the session (order of adding)
  std::string key;           // its identity, while it has a row
  // What changed attributes held when loaded or last written, by attribute
  // number (a null object: the attribute was not loaded then).
  std::vector<std::pair<int, pyb::object>> committed;
  // The collection's changes since: objects put in and taken out; and
  // changes made while it was not loaded, applied when it loads.
  std::vector<pyb::object> added, removed;
  std::vector<pyb::object> pending_added, pending_removed;

  bool has_key() const { return !key.empty(); }
  bool changed(int attribute) const;
  void clear_history();
};

// state_of is the state of mapped object |o| (made when |make|), or null.
InstanceState* state_of(PyObject* o, bool make = false);
// The status of |o| as the session sees it (Transient when it has no state).
Status status_of(PyObject* o);
// refuse_expired_without_session raises what a read of expired |attribute|
// of an object without a session meets: DetachedInstanceError, or
// ObjectDeletedError when its row was deleted.
void refuse_expired_without_session(PyObject* o, int attribute);
// state_text is how messages name an object: "<Container at 0x7f...>".
std::string state_text(PyObject* o);

// The instance dictionary of |o|, and what it holds for an attribute.
PyObject* dict_of(PyObject* o);
inline PyObject* loaded(PyObject* o, PyObject* name) {
  PyObject* d = dict_of(o);
  return d ? PyDict_GetItem(d, name) : nullptr;
}
// set_value / set_loaded store an attribute's value: set_value as a change
// (history kept for a persistent object), set_loaded as what the row holds.
void set_value(PyObject* o, const ClassInfo& ci, int attribute, pyb::handle value);
void set_loaded(PyObject* o, PyObject* name, pyb::handle value);
// set_reference makes |parent| the back reference of child |o|, with the
// events both ways: |o| leaves its former parent's collection and goes into
// |parent|'s (unless |from| is that collection, which took it already).
void set_reference(PyObject* o, const ClassInfo& ci, pyb::handle parent, PyObject* from = nullptr);
// touch_reference counts the back reference of |o| as set again (to what
// it holds): a child taken out of a collection and put back.
void touch_reference(PyObject* o, const ClassInfo& ci, PyObject* owner);
std::optional<pyb::object> peek_reference(PyObject* o, const ClassInfo& ci);
// current_reference is the back reference of child |o|, loaded when needed.
pyb::object current_reference(PyObject* o, const ClassInfo& ci, bool autoflush);
// cascade_to adds |target| to the session of |owner| when |owner| has one
// and |target| none (the save-update cascade of an attribute event).
void cascade_to(PyObject* owner, PyObject* target);
PyObject* instrumented_type();

// ---- collection.cpp: the relationship's collection ------------------------

// A mapped collection is a dict of the child objects by their key column;
// putting into it or taking out of it are events of its owner.
PyObject* collection_type();
pyb::object new_collection(PyObject* owner);
bool is_collection(PyObject* o);
PyObject* collection_owner(PyObject* coll);  // borrowed, or null
// collection_of is the collection of parent |o| (loaded when needed, an
// unattached empty one for an object without a row).
pyb::object collection_of(PyObject* o, const ClassInfo& ci);
// The raw operations: no events.
void collection_put_raw(PyObject* coll, PyObject* key, PyObject* child);
bool collection_remove_raw(PyObject* coll, PyObject* child);
// Events of the owner: |child| went in or out.
void collection_added(PyObject* owner, PyObject* child);
void collection_removed(PyObject* owner, PyObject* child);
// keyed is the key under which |child| goes into a collection.
pyb::object collection_key(PyObject* child, const ClassInfo& child_ci);

// ---- the session ----------------------------------------------------------

using Filters = std::vector<std::pair<int, pyb::object>>;  // column index, value
using CellFilters = std::vector<std::pair<int, Cell>>;     // column index, stored value

// key_cells are the primary-key cells of identity key |key| of |ci|'s table.
std::vector<Cell> key_cells(const ClassInfo& ci, const std::string& key);

// where_of is the condition of |filters|; bind_filters binds their values
// (load.cpp).
std::vector<store::Filter> where_of(const CellFilters& filters);
void bind_filters(store::Statement& st, const ClassInfo& ci, const CellFilters& filters,
                  store::ColumnCipher& cipher);

// ResetOnExit leaves a statement reset however its use ends, so that no
// half-read statement keeps the file locked.
struct ResetOnExit {
  store::Statement& st;
  ~ResetOnExit() { st.reset(); }
};

// guarded runs |f| for a C slot function: a C++ or Python failure becomes
// the Python error the slot reports by returning |failed|.
template <typename F, typename R>
R guarded(F&& f, R failed) {
  try {
    return f();
  } catch (...) {
    vp::translate_current();
    return failed;
  }
}

struct Query {
  std::shared_ptr<Session> session;
  pyb::object cls;
  Filters filters;
};

struct TextClause {
  std::string text;
};

struct Result {
  pyb::list rows;
  std::size_t at = 0;
};

// LazyCipher is the engine's column cipher, keyed at its first use.
struct LazyCipher {
  EngineState& engine;
  store::ColumnCipher* cipher = nullptr;
  store::ColumnCipher& operator()() {
    if (!cipher) cipher = &engine.column_cipher();
    return *cipher;
  }
};

// Held: objects the session holds strongly, in the order they came.
using Held = std::map<std::uint64_t, pyb::object>;

struct Session : std::enable_shared_from_this<Session> {
  std::shared_ptr<EngineState> engine;
  std::shared_ptr<store::Connection> conn;
  std::unordered_map<std::string, store::Statement> statements;
  // The identity map: per table, each row's key to its object. Objects are
  // held weakly: one nobody refers to leaves it (InstanceState dies with
  // it), unless it is pending, marked deleted or changed (held below).
  std::vector<std::unordered_map<std::string, PyObject*>> identity;
  Held pending;   // added, not written yet
  Held deleting;  // marked for deletion, not written yet
  Held dirty;     // persistent objects changed since loaded or written
  Held written;   // objects this transaction wrote (the journal names them)
  store::Journal journal;
  std::optional<std::string> failed;  // the error of a failed flush, until rollback()
  bool flushing = false;
  int no_autoflush = 0;
  // The object a load refreshes, the attributes it may fill, and those it
  // reads anew although held (all for refresh(); else those its autoflush
  // loaded meanwhile).
  PyObject* refreshing = nullptr;
  std::uint32_t refresh_attributes = 0;
  std::uint32_t refresh_anew = 0;
  bool refresh_overwrites = false;  // refresh(): every attribute read anew

  Session();
  ~Session();

  // session.cpp
  store::Connection& connection(bool write);
  store::Statement& statement(const std::string& sql, bool write);
  void check_usable() const;
  PyObject* find(const ClassInfo& ci, const std::string& key) const;
  void enter(PyObject* o, InstanceState& st, const ClassInfo& ci, std::string key);
  void leave_identity(PyObject* o, InstanceState& st);
  void attach(PyObject* o, InstanceState& st, Status status);
  void reattach(PyObject* o, InstanceState& st);
  void detach(PyObject* o, InstanceState& st, bool keep_key);
  void hold_dirty(PyObject* o, InstanceState& st);
  void add(PyObject* o, bool cascade_too = true);
  void cascade(PyObject* o);
  void del(PyObject* o);
  void expunge(PyObject* o);
  void expunge_all();
  void expire(PyObject* o, pyb::object attributes);
  void expire_object(PyObject* o, const ClassInfo& ci);
  void expire_all();
  void refresh(PyObject* o);
  void commit();
  void rollback();
  void undo_transaction();
  void close();
  bool contains(PyObject* o) const;
  std::vector<pyb::object> live_objects() const;
  pyb::list new_objects() const;
  pyb::list dirty_objects() const;
  pyb::list deleted_objects() const;
  std::string key_of_row(const ClassInfo& ci, const std::vector<Cell>& row) const;
  std::string key_of_object(PyObject* o, const ClassInfo& ci) const;
  void fail(const std::string& error);

  // flush.cpp
  void flush();
  void autoflush();

  // load.cpp
  pyb::object load_row(const ClassInfo& ci, store::Statement& st, int first,
                       store::ColumnCipher& cipher, bool& fill);
  pyb::list select_cells(const ClassInfo& ci, const CellFilters& filters, std::int64_t limit);
  void load_attributes(PyObject* o, bool autoflush_first);
  pyb::object load_reference(PyObject* o, const ClassInfo& ci, bool autoflush_first);
  pyb::object load_collection(PyObject* o, const ClassInfo& ci);

  // query.cpp
  pyb::list select(ClassInfo& ci, const Filters& filters, std::int64_t limit);
  std::int64_t count(pyb::handle cls, const Filters& filters);
  pyb::object get(pyb::handle cls, pyb::handle ident);
  Result execute(const TextClause& clause, pyb::object params);
};

// The session of the calling code: sessions hand out their own
// shared_ptr, so that a query keeps its session alive.
struct SessionFactory {
  std::shared_ptr<EngineState> engine;
  std::shared_ptr<Session> make() const;
};

struct ScopedSession {
  SessionFactory factory;
  pyb::object local;  // threading.local() holding this thread's session
  Handed<Session> all;

  std::shared_ptr<Session> current();
};

void bind_Query(pyb::module_& module);
void bind_Session(pyb::module_& module);

// ---- module.cpp ------------------------------------------------------------

void bind_VelnaDatabase(pyb::module_& module);

}  // namespace zov_database
}  // namespace velna
