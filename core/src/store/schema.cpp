/*
 * Describes the local database's tables and generates their SQL: create statements with their
 * keys, indexes, and insert, update and delete statements with positional placeholders.
 * local_tables holds the fixed table list that find_table searches, and create_missing uses one
 * table's SQL inside a transaction. The file also converts integers, booleans and UTC times
 * between values and stored text.
 */
#include "velna/store/schema.h"

#include <charconv>

namespace velna::store {

// Only "index", a word SQL reserves, is wrapped in double quotes; every other name passes
// unchanged.
std::string quote_name(std::string_view name) {
  if (name == "index") return "\"index\"";
  return std::string(name);
}

// Returns the first column with that name, or -1 when none has it.
int Table::column_index(std::string_view n) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == n) return static_cast<int>(i);
  return -1;
}

// Positions come in column order, which is also the order of the primary-key clause and the WHERE
// placeholders.
std::vector<int> Table::primary_key() const {
  std::vector<int> pk;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].primary_key) pk.push_back(static_cast<int>(i));
  return pk;
}

// Returns a position only for a single primary-key column that is an unencrypted Integer;
// otherwise -1. For example, "users" has a String key and gives -1.
int Table::autoincrement() const {
  auto pk = primary_key();
  if (pk.size() == 1 && !columns[pk[0]].encrypted && columns[pk[0]].type == ValueType::Integer)
    return pk[0];
  return -1;
}

namespace {

// Encrypted columns never reach this function, because create_sql gives them BLOB instead.
std::string_view plain_sql_type(ValueType t) {
  switch (t) {
    case ValueType::Integer:
      return "INTEGER";
    case ValueType::BigInteger:
      return "BIGINT";
    case ValueType::Boolean:
      return "BOOLEAN";
    case ValueType::Json:
      return "JSON";
    case ValueType::Guid:
      return "CHAR(32)";
    case ValueType::Binary:
    case ValueType::DateTime:
      return "CHAR";
    case ValueType::String:
      return "VARCHAR";
  }
  return "BLOB";
}

std::string join_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += quote_name(n);
  }
  return out;
}

}  // namespace

// Column definitions come first, then the primary key, unique and foreign key clauses, each
// separated by ", \n\t". Table names are not passed through quote_name, but column names are.
std::string Table::create_sql() const {
  std::string sql = "CREATE TABLE ";
  sql += name;
  sql += " (";
  bool first = true;
  auto next = [&] {
    sql += first ? "\n\t" : ", \n\t";
    first = false;
  };
  for (const auto& c : columns) {
    next();
    sql += quote_name(c.name);
    sql += ' ';
    sql += c.encrypted ? std::string_view("BLOB") : plain_sql_type(c.type);
    if (!c.nullable) sql += " NOT NULL";
  }
  std::vector<std::string_view> pk;
  for (int i : primary_key()) pk.push_back(columns[i].name);
  if (!pk.empty()) {
    next();
    sql += "PRIMARY KEY (" + join_names(pk) + ")";
  }
  if (!unique.empty()) {
    next();
    sql += "UNIQUE (" + join_names(unique) + ")";
  }
  if (foreign_key) {
    next();
    sql += "FOREIGN KEY(" + quote_name(foreign_key->column) + ") REFERENCES ";
    sql += foreign_key->target_table;
    sql += " (" + quote_name(foreign_key->target_column) + ")";
    if (!foreign_key->on_delete.empty()) sql += " ON DELETE " + std::string(foreign_key->on_delete);
    if (!foreign_key->on_update.empty()) sql += " ON UPDATE " + std::string(foreign_key->on_update);
  }
  sql += "\n)";
  return sql;
}

// One index is created per indexed column, named ix_<table>_<column>.
std::vector<std::string> Table::index_sql() const {
  std::vector<std::string> out;
  for (const auto& c : columns)
    if (c.indexed)
      out.push_back("CREATE INDEX ix_" + std::string(name) + "_" + std::string(c.name) + " ON " +
                    std::string(name) + " (" + quote_name(c.name) + ")");
  return out;
}

// A non-empty alias prefixes each name; for example, alias "c" gives "c.id, c.type, ...".
std::string Table::columns_sql(std::string_view alias) const {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) {
      out += alias;
      out += '.';
    }
    out += quote_name(c.name);
  }
  return out;
}

std::string Table::insert_sql() const {
  // There is one placeholder per column, in column order, so bound values must follow columns.
  std::string sql = "INSERT INTO " + std::string(name) + " (" + columns_sql() + ") VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  return sql + ")";
}

namespace {
// Returns an empty string when no column is in the primary key; the statement then has no WHERE.
std::string pk_where(const Table& t) {
  std::string w;
  for (int i : t.primary_key()) {
    w += w.empty() ? " WHERE " : " AND ";
    w += quote_name(t.columns[i].name) + " = ?";
  }
  return w;
}
}  // namespace

// Placeholders are every column in the SET list, then each key column in the WHERE clause. For
// "users" this gives "UPDATE users SET id = ? WHERE id = ?", with two values bound.
std::string Table::update_sql() const {
  std::string sql = "UPDATE " + std::string(name) + " SET ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += quote_name(columns[i].name) + " = ?";
  }
  return sql + pk_where(*this);
}

std::string Table::delete_sql() const {
  return "DELETE FROM " + std::string(name) + pk_where(*this);
}

// The list is built once, on the first call, so the references and pointers handed out stay valid.
const std::vector<Table>& local_tables() {
  using V = ValueType;
  auto req = [](std::string_view n, V t, bool pk = false) {
    return Column{n, t, true, false, pk, false};
  };
  auto opt = [](std::string_view n, V t) { return Column{n, t, true, true, false, false}; };
  static const std::vector<Table> tables = {
      {"users", {req("id", V::String, true)}, {}, std::nullopt},
      {"keys",
       {Column{"id", V::Integer, false, false, true, false},
        Column{"user_id", V::Guid, true, false, false, true},
        Column{"active", V::Boolean, true, false, false, false, true}, req("key_type", V::String),
        req("pub_key", V::Binary), req("index", V::Integer)},
       {"user_id", "key_type", "index"},
       std::nullopt},
      {"containers",
       {req("id", V::Guid, true), opt("type", V::String), req("length", V::Integer),
        opt("created_at", V::DateTime), opt("created_by", V::Guid), opt("modified_at", V::DateTime),
        opt("modified_by", V::Guid), opt("zov_location", V::String), req("synced_at", V::DateTime),
        req("portion", V::String)},
       {},
       std::nullopt},
      {"container_accesses",
       {req("user_id", V::Guid, true), req("container_id", V::Guid, true),
        opt("created_at", V::DateTime), opt("created_by", V::Guid), opt("modified_at", V::DateTime),
        opt("modified_by", V::Guid), req("permissions", V::Integer), opt("expires_at", V::DateTime),
        req("key_blob", V::Binary)},
       {},
       ForeignKey{"container_id", "containers", "id", "CASCADE", "CASCADE"}},
      {"events",
       {req("id", V::BigInteger, true), req("action", V::String), opt("changes", V::Json),
        opt("client_app_name", V::String), req("container_expired_at", V::DateTime),
        opt("container_id", V::Guid), req("container_modified_at", V::DateTime),
        opt("container_type", V::String), req("date", V::DateTime), opt("related_user_id", V::Guid),
        req("type", V::String)},
       {},
       std::nullopt},
  };
  return tables;
}

// Linear search; returns nullptr for a name not in local_tables.
const Table* find_table(std::string_view n) {
  for (const auto& t : local_tables())
    if (t.name == n) return &t;
  return nullptr;
}

// Returns false without changes when the table exists. Otherwise the table and its indexes are
// created in one transaction; on any failure it is rolled back if still open, and the exception is
// rethrown.
bool create_missing(Connection& db, const Table& table) {
  if (db.has_table(table.name)) return false;
  db.exec("BEGIN");
  try {
    db.exec(table.create_sql());
    for (const auto& ix : table.index_sql()) db.exec(ix);
    db.exec("COMMIT");
  } catch (...) {
    if (db.in_transaction()) db.exec("ROLLBACK");
    throw;
  }
  return true;
}

std::string version_table_sql() {
  return "CREATE TABLE alembic_version (\n\tversion_num VARCHAR(32) NOT NULL, \n\tCONSTRAINT "
         "alembic_version_pkc "
         "PRIMARY KEY (version_num)\n)";
}

// Accepts an optional sign followed by one or more ASCII digits. Example: "+42" gives 42, while
// "-", "1e3" and "9223372036854775808", which overflows, give nullopt.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // The plus is dropped because from_chars does not accept it.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The stored texts "True" and "False" are also read as 1 and 0.
std::optional<std::int64_t> parse_stored_integer(std::string_view text) {
  if (auto n = parse_integer(text)) return n;
  if (text == "True") return 1;
  if (text == "False") return 0;
  return std::nullopt;
}

std::string_view boolean_text(bool value) { return value ? "true" : "false"; }
// Only the exact text "true" is true; anything else, including "True", is false.
bool parse_boolean(std::string_view text) { return text == boolean_text(true); }

namespace {

// Writes the lowest width digits from right to left, padding with zeros; higher digits are
// dropped.
void put_digits(char* out, std::int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
}

}  // namespace

// The offset is always "+00:00". A zero microsecond leaves out the fraction, giving 19 characters
// plus the offset; otherwise all 32 characters are used, with six fraction digits.
std::string utc_text(const time::DateTime& t) {
  char buf[] = "0000-00-00T00:00:00.000000+00:00";
  put_digits(buf, t.date.year, 4);
  put_digits(buf + 5, t.date.month, 2);
  put_digits(buf + 8, t.date.day, 2);
  put_digits(buf + 11, t.hour, 2);
  put_digits(buf + 14, t.minute, 2);
  put_digits(buf + 17, t.second, 2);
  if (t.microsecond == 0) return std::string(buf, 19) + "+00:00";
  put_digits(buf + 20, t.microsecond, 6);
  return std::string(buf, 32);
}

}  // namespace velna::store
