// The Python surface of sessions: Session, the factory sessionmaker and the
// per-thread registry scoped_session, which forwards each method and
// property to the calling thread's session.
#include "database.h"

namespace velna {
namespace zov_database {

using namespace pyb::literals;

namespace {

// NoAutoflush is Session.no_autoflush: while it is entered, reads do not
// write what is pending first.
struct NoAutoflush {
  // The shared pointer keeps the session alive for as long as the block object exists.
  std::shared_ptr<Session> session;
};

void bind_NoAutoflush(pyb::module_& m) {
  pyb::class_<NoAutoflush>(m, "NoAutoflush", "A block in which reads write nothing first.")
      .def(
          "__enter__",
          [](NoAutoflush& n) {
            // no_autoflush is a counter rather than a flag, so nested blocks re-enable autoflush
            // only when the outermost one exits. __enter__ returns the session itself.
            ++n.session->no_autoflush;
            return n.session;
          },
          "Stops autoflush.")
      .def(
          "__exit__",
          [](NoAutoflush& n, pyb::args) {
            --n.session->no_autoflush;
            // Returning false lets any exception raised in the block propagate.
            return false;
          },
          "Lets autoflush run again.");
}

void bind_session_methods(pyb::class_<Session, std::shared_ptr<Session>>& c) {
  c.def(
       "add", [](Session& s, pyb::object o) { s.add(o.ptr()); },
       "Adds the object to the session, with what its relationship reaches.", "instance"_a)
      .def(
          "add_all",
          [](Session& s, pyb::iterable objs) {
            // Objects are added one at a time, so if one add raises, those before it stay in the
            // session.
            for (auto o : objs) s.add(o.ptr());
          },
          "Adds each object to the session.", "instances"_a)
      .def(
          "delete", [](Session& s, pyb::object o) { s.del(o.ptr()); },
          "Marks the object for deletion at the next flush.", "instance"_a)
      .def(
          "get", [](Session& s, pyb::object cls, pyb::object ident) { return s.get(cls, ident); },
          "The object of the primary key, or None.", "entity"_a, "ident"_a)
      .def(
          "query",
          [](Session& s, pyb::object cls) {
            // The query shares ownership of the session and starts with no filters. The class is
            // looked up with info_of only when the query runs.
            return Query{s.shared_from_this(), cls, {}};
          },
          "A query of the table class.", "entity"_a)
      .def(
          "flush", [](Session& s) { s.flush(); }, "Writes what is pending.")
      .def(
          "commit", [](Session& s) { s.commit(); },
          "Writes what is pending, commits, and expires every object the session holds: each is "
          "read again, relationships included, when it is next used.")
      .def(
          "rollback", [](Session& s) { s.rollback(); },
          "Rolls back: what the transaction wrote is undone in the objects too, pending objects "
          "leave the session, the others are expired.")
      .def(
          "close", [](Session& s) { s.close(); },
          "Rolls back, lets every object go (detached) and releases the connection.")
      .def(
          "expire",
          [](Session& s, pyb::object o, pyb::object names_) { s.expire(o.ptr(), names_); },
          "Drops the loaded attributes (or those named) of the object: read again when next used.",
          "instance"_a, "attribute_names"_a = pyb::none())
      .def(
          "expire_all", [](Session& s) { s.expire_all(); }, "Expires every object of the session.")
      .def(
          "refresh", [](Session& s, pyb::object o) { s.refresh(o.ptr()); },
          "Reads the object again from its row.", "instance"_a)
      .def(
          "expunge", [](Session& s, pyb::object o) { s.expunge(o.ptr()); },
          "Lets the object go from the session.", "instance"_a)
      .def(
          "expunge_all", [](Session& s) { s.expunge_all(); }, "Lets every object go.")
      .def(
          "execute",
          [](Session& s, const TextClause& t, pyb::object params) { return s.execute(t, params); },
          "Runs a textual statement in the session's transaction.", "statement"_a,
          "params"_a = pyb::none())
      .def("__contains__", [](Session& s, pyb::object o) { return s.contains(o.ptr()); });
}

void bind_session_properties(pyb::class_<Session, std::shared_ptr<Session>>& c) {
  c.def_property_readonly(
       "new", [](const Session& s) { return s.new_objects(); },
       "The objects added, not yet written.")
      .def_property_readonly(
          "dirty", [](const Session& s) { return s.dirty_objects(); },
          "The persistent objects changed since loaded or written.")
      .def_property_readonly(
          "deleted", [](const Session& s) { return s.deleted_objects(); },
          "The objects marked for deletion, not yet written.")
      .def_property_readonly(
          "is_active", [](const Session& s) { return !s.failed; },
          "False after a flush failed, until rollback().")
      .def_property_readonly(
          "no_autoflush", [](Session& s) { return NoAutoflush{s.shared_from_this()}; },
          "A block (with) in which reads write nothing first.");
}

// These names are read from the Session class by bind_scoped_session. Each must already be
// defined, which bind_Session ensures by binding the methods first.
const char* const kForwarded[] = {"add",     "add_all", "delete",      "get",
                                  "query",   "flush",   "commit",      "rollback",
                                  "close",   "execute", "expire",      "expire_all",
                                  "refresh", "expunge", "expunge_all", "__contains__"};
const char* const kForwardedProperties[] = {"new", "dirty", "deleted", "is_active", "no_autoflush"};

void bind_scoped_session(pyb::module_& m, pyb::object session_class) {
  pyb::class_<SessionFactory>(m, "sessionmaker", "Makes sessions bound to one engine.")
      .def(pyb::init([](const Engine& e) { return SessionFactory{e.state}; }), "bind"_a)
      .def("__call__", &SessionFactory::make, "A new session.");

  auto scoped = pyb::class_<ScopedSession, std::shared_ptr<ScopedSession>>(
      m, "scoped_session", "A registry that gives each thread its own session.");
  scoped.def(pyb::init([](const SessionFactory& f) {
               auto r = std::make_shared<ScopedSession>();
               r->factory = f;
               // The registry stores each thread's session as the session attribute of this
               // object, and remove clears that attribute.
               r->local = vp::borrow(names.threading_local)();
               return r;
             }),
             "session_factory"_a);
  scoped
      .def(
          "__call__", [](ScopedSession& r) { return r.current(); }, "This thread's session.")
      .def(
          "remove",
          [](ScopedSession& r) {
            // remove closes the session before clearing the thread's attribute, so the closed
            // session is no longer kept for this thread.
            r.current()->close();
            r.local.attr("session") = pyb::none();
          },
          "Closes this thread's session and forgets it.");
  for (const char* name : kForwarded) {
    pyb::object method = session_class.attr(name);
    // Each method is looked up once, at binding time, and called with this thread's session as
    // self. The arguments are passed through unchanged, so names and defaults are those of
    // Session.
    scoped.def(name, [method](ScopedSession& registry, pyb::args args, pyb::kwargs kwargs) {
      return method(pyb::cast(registry.current()), *args, **kwargs);
    });
  }
  for (const char* name : kForwardedProperties) {
    std::string n = name;
    // The property is read on every access from the calling thread's session, never cached in the
    // registry.
    scoped.def_property_readonly(name, [n](ScopedSession& registry) {
      return pyb::cast(registry.current()).attr(n.c_str());
    });
  }
}

}  // namespace

void bind_Session(pyb::module_& m) {
  bind_NoAutoflush(m);
  // Holding sessions by shared_ptr is what lets query and no_autoflush call shared_from_this. This
  // class must be complete before bind_scoped_session reads its attributes.
  auto session_class = pyb::class_<Session, std::shared_ptr<Session>>(
      m, "Session", "One thread's database session: a unit of work over the database file.");
  bind_session_methods(session_class);
  bind_session_properties(session_class);
  bind_scoped_session(m, session_class);
}

}  // namespace zov_database
}  // namespace velna
