// Queries of one table class, get by primary key, counts and textual
// statements; each writes what is pending first (autoflush).
#include "database.h"

namespace velna {
namespace zov_database {

using namespace pyb::literals;

namespace {

// cells_of converts each filter value through its column of the class's table and keeps the column
// index and the order of the filters. A value that to_cell refuses raises here, before any
// autoflush writes what is pending.
CellFilters cells_of(const ClassInfo& ci, const Filters& filters) {
  CellFilters out;
  out.reserve(filters.size());
  for (const auto& [col, value] : filters)
    out.emplace_back(col, to_cell(*ci.table, ci.table->columns[col], value));
  return out;
}

}  // namespace

// The filters are converted before the autoflush, so a bad filter value fails with nothing
// written. all() passes limit -1, first() passes 1 and one() passes 2.
pyb::list Session::select(ClassInfo& ci, const Filters& filters, std::int64_t limit) {
  CellFilters cells = cells_of(ci, filters);
  autoflush();
  return select_cells(ci, cells, limit);
}

// count builds the core's count statement for the table with a WHERE taken from the filters. It
// binds the filter cells through the engine's column cipher and returns the first column of the
// single result row.
std::int64_t Session::count(pyb::handle cls, const Filters& filters) {
  ClassInfo& ci = info_of(cls);
  CellFilters cells = cells_of(ci, filters);
  autoflush();
  check_usable();
  store::ColumnCipher& cipher = engine->column_cipher();
  store::Statement& st = statement(store::count_sql(*ci.table, where_of(cells)), false);
  // reset_after resets the statement when count returns or raises. The explicit reset before
  // binding clears whatever its previous use left behind.
  ResetOnExit reset_after{st};
  st.reset();
  bind_filters(st, ci, cells, cipher);
  st.step();
  return st.column_int64(0);
}

// get: the object of a primary key, from the identity map when it holds
// one that is not expired, else read (after an autoflush); None when there
// is no such row.
pyb::object Session::get(pyb::handle cls, pyb::handle ident) {
  ClassInfo& ci = info_of(cls);
  // A tuple is taken as the whole key and any other value as a one-column key. For example,
  // get(cls, 5) becomes (5,).
  pyb::tuple values = pyb::isinstance<pyb::tuple>(ident) ? pyb::tuple(vp::borrow(ident.ptr()))
                                                         : pyb::make_tuple(ident);
  // With a two-column key, get(cls, 5) offers one value against two and raises
  // InvalidRequestError.
  if (values.size() != ci.pk.size())
    raise(names.invalid_request,
          "Incorrect number of values in identifier formed for argument 'ident'; primary "
          "key value requires " +
              std::to_string(ci.pk.size()) + " values");
  CellFilters filters;
  std::vector<Cell> pk;
  // Each key value becomes a cell of its primary-key column. The same cells give both the
  // identity-map key (key_text) and the equality filters of the read.
  for (std::size_t i = 0; i < ci.pk.size(); ++i) {
    const auto& col = ci.table->columns[ci.pk[i]];
    pk.push_back(to_cell(*ci.table, col, values[i]));
    filters.emplace_back(ci.pk[i], pk.back());
  }
  if (PyObject* found = find(ci, store::key_text(*ci.table, pk))) {
    pyb::object o = vp::borrow(found);
    InstanceState* st = state_of(found);
    // An object with no state, or one that is not expired, is returned without an autoflush or a
    // read.
    if (!st || !st->expired) return o;
    autoflush();
    pyb::list rows = select_cells(ci, filters, 1);
    // An expired object is checked against its row. When the read yields that very object, the row
    // still exists and the object is returned.
    if (rows.size() && rows[0].ptr() == o.ptr()) return o;
    // Its row is gone: the object leaves the session, as one deleted.
    if (st->session == this && st->status == Status::Persistent) {
      detach(found, *st, true);
      st->was_deleted = true;
    }
    return pyb::none();
  }
  // The key is not in the identity map, so the code autoflushes and then reads at most one row.
  autoflush();
  pyb::list rows = select_cells(ci, filters, 1);
  return rows.size() ? pyb::object(rows[0]) : pyb::object(pyb::none());
}

// execute runs a textual statement on the session's connection after an autoflush. It binds the
// named parameters from params and collects every row into a Result before returning.
Result Session::execute(const TextClause& clause, pyb::object params) {
  autoflush();
  check_usable();
  store::Connection& c = connection(false);
  store::Statement st = c.prepare(clause.text);
  // What changes rows runs in the session's transaction.
  if (!st.read_only() && !c.in_transaction()) c.exec("BEGIN");
  if (!params.is_none()) {
    // params must be a dict, and each key is looked up as ":key" in the statement.
    for (auto item : params.cast<pyb::dict>()) {
      int at = st.parameter_index(":" + text_of(item.first));
      // A key with no matching parameter in the statement (index 0) is skipped, so extra keys do
      // nothing.
      if (!at) continue;
      pyb::handle v = item.second;
      if (v.is_none())
        st.bind_null(at);
      else if (PyLong_Check(v.ptr()))
        st.bind_int64(at, v.cast<std::int64_t>());
      else if (PyFloat_Check(v.ptr()))
        st.bind_double(at, v.cast<double>());
      else if (vp::is_bytes(v))
        st.bind_blob(at, vp::view_of(v));
      else
        st.bind_text(at, vp::text_utf8(v));
    }
  }
  Result r;
  while (st.step()) {
    pyb::tuple row(st.column_count());
    for (int i = 0; i < st.column_count(); ++i) {
      // Each value is converted by the kind stored in that row: Null to None, Text to str, Blob to
      // bytes. No column cipher is applied here, unlike in count.
      switch (st.column_kind(i)) {
        case store::ColumnKind::Null:
          row[i] = pyb::none();
          break;
        case store::ColumnKind::Integer:
          row[i] = pyb::int_(st.column_int64(i));
          break;
        case store::ColumnKind::Float:
          row[i] = pyb::float_(st.column_double(i));
          break;
        case store::ColumnKind::Text:
          row[i] = utf8_text(st.column_bytes(i));
          break;
        case store::ColumnKind::Blob:
          row[i] = vp::to_bytes(velna::as_bytes(st.column_bytes(i)));
          break;
      }
    }
    r.rows.append(row);
  }
  return r;
}

namespace {

void bind_Result(pyb::module_& m) {
  pyb::class_<Result>(m, "Result", "The rows of a textual statement.")
      .def(
          "fetchone",
          [](Result& r) -> pyb::object {
            // The position at advances by one row per call, and past the end the call returns
            // None.
            if (r.at >= r.rows.size()) return pyb::none();
            return r.rows[r.at++];
          },
          "The next row, or None.")
      .def(
          "fetchall",
          [](Result& r) {
            pyb::list rest;
            // fetchall returns the rows from the current position to the end and leaves at at the
            // end, so a second fetchall gives an empty list.
            for (; r.at < r.rows.size(); ++r.at) rest.append(r.rows[r.at]);
            return rest;
          },
          "The remaining rows.")
      .def(
          "scalar",
          [](Result& r) -> pyb::object {
            if (r.at >= r.rows.size()) return pyb::none();
            // scalar consumes a whole row but returns only its first column.
            return pyb::tuple(r.rows[r.at++])[0];
          },
          "The first column of the next row, or None.");
}

// filtered copies the query and appends one equality filter per keyword, so the original query is
// unchanged. This lets calls chain: q.filter_by(a=1).filter_by(b=2) filters on a, then b.
Query filtered(const Query& q, pyb::kwargs kw) {
  Query out = q;
  ClassInfo& ci = info_of(q.cls);
  for (auto item : kw) {
    std::string key = text_of(item.first);
    int col = ci.table->column_index(key);
    // An unknown keyword raises, naming the table and the keyword. Values stay Python objects
    // until the query runs, when cells_of converts them.
    if (col < 0)
      raise(names.invalid_request, "Entity namespace for \"" + std::string(ci.table->name) +
                                       "\" has no property \"" + key + "\"");
    out.filters.emplace_back(col, vp::borrow(item.second.ptr()));
  }
  return out;
}

}  // namespace

void bind_Query(pyb::module_& m) {
  pyb::class_<TextClause>(m, "TextClause", "A textual SQL statement.")
      .def_readonly("text", &TextClause::text)
      .def("__str__", [](const TextClause& t) { return t.text; });
  m.def(
      "text", [](std::string sql) { return TextClause{std::move(sql)}; },
      "A textual SQL statement.", "text"_a);
  pyb::class_<Query>(m, "Query", "A query of one table class.")
      .def("filter_by", &filtered, "Keeps the rows whose columns equal the given values.")
      .def(
          "all", [](const Query& q) { return q.session->select(info_of(q.cls), q.filters, -1); },
          "Every row.")
      .def(
          "first",
          [](const Query& q) -> pyb::object {
            pyb::list rows = q.session->select(info_of(q.cls), q.filters, 1);
            return rows.size() ? pyb::object(rows[0]) : pyb::object(pyb::none());
          },
          "The first row, or None.")
      .def(
          "one",
          [](const Query& q) -> pyb::object {
            // Reading at most two rows is enough to tell none, exactly one and several apart
            // without fetching every match.
            pyb::list rows = q.session->select(info_of(q.cls), q.filters, 2);
            if (rows.size() == 0) raise(names.no_result, "No row was found when one was required");
            if (rows.size() > 1)
              raise(names.multiple_results,
                    "Multiple rows were found when exactly one was required");
            return rows[0];
          },
          "The one row; NoResultFound or MultipleResultsFound otherwise.")
      .def(
          "count", [](const Query& q) { return q.session->count(q.cls, q.filters); },
          "The number of rows.");

  bind_Result(m);
}

}  // namespace zov_database
}  // namespace velna
