/*
 * Wraps SQLite connections and prepared statements, turning every failing result code into a
 * thrown DatabaseError or IntegrityError. Connection::open refuses symbolic links at the database
 * path and its journal, WAL and shared-memory companions, then installs on_busy with a heap-held
 * per-connection flag that reads true while the handler sleeps. Statements come from
 * Connection::prepare and keep the raw database pointer so bind and step errors can carry SQLite's
 * message. set_busy_sleep swaps the one process-wide sleep function that every connection's busy
 * handler calls.
 */
#include "velna/store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <thread>

#include "velna/store/files.h"

namespace velna {

void internal::close_db(sqlite3* db) noexcept { sqlite3_close_v2(db); }
void internal::finalize_stmt(sqlite3_stmt* stmt) noexcept { sqlite3_finalize(stmt); }

namespace store {
namespace {

void sleep_here(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

// Atomic because busy handlers on any thread load it while set_busy_sleep may exchange it.
std::atomic<BusySleep> busy_sleep{&sleep_here};

// on_busy is every connection's busy handler: it sleeps through the
// installed BusySleep in steps that grow from 1 ms to 100 ms, until
// kBusyTimeout has been slept in all; then the statement fails with
// SQLITE_BUSY. |count| is the number of earlier calls for the same wait.
int on_busy(void* waiting, int count) {
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kKnown = static_cast<int>(std::size(kSteps));
  std::int64_t slept = 0;
  // Example: count 3 sums 1+2+5 = 8 ms already slept, and the next step is kSteps[3] = 10 ms.
  for (int i = 0; i < std::min(count, kKnown); ++i) slept += kSteps[i];
  // Past the table each wait adds 100 ms; count 14 gives 328 + 2·100 = 528 ms.
  if (count > kKnown) slept += std::int64_t{kSteps[kKnown - 1]} * (count - kKnown);
  std::int64_t step = count < kKnown ? kSteps[count] : kSteps[kKnown - 1];
  // The last step is clipped so the total never exceeds kBusyTimeout; a zero or negative remainder
  // makes SQLite give up.
  step = std::min(step, kBusyTimeout.count() - slept);
  if (step <= 0) return 0;
  auto* flag = static_cast<std::atomic<bool>*>(waiting);
  flag->store(true);
  busy_sleep.load()(std::chrono::milliseconds(step));
  flag->store(false);
  return 1;
}

// throw_error throws the error kind that matches SQLite's |code|.
[[noreturn]] void throw_error(sqlite3* db, int code, std::string_view what) {
  // A handle gives the connection's latest message; without one, the generic text for the code is
  // used.
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (message.empty()) message = std::string(what);
  // Masking to the low byte maps extended codes such as primary-key or unique violations onto
  // SQLITE_CONSTRAINT.
  if ((code & 0xff) == SQLITE_CONSTRAINT) throw IntegrityError(message, code);
  throw DatabaseError(message, code);
}

}  // namespace

BusySleep set_busy_sleep(BusySleep sleep) noexcept {
  // A null argument restores the default sleep; the previous function is returned so it can be
  // reinstalled.
  return busy_sleep.exchange(sleep ? sleep : &sleep_here);
}

Connection Connection::open(const std::string& path, bool foreign_keys) {
  check_os_path(path);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) refuse_symbolic_link(path + suffix);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Connection c;
  c.db_.reset(raw);  // a failed open still hands back a handle to close
  if ((rc & 0xff) == SQLITE_CANTOPEN) refuse_symbolic_link(path);  // made one meanwhile
  if (rc != SQLITE_OK) throw_error(raw, rc, "open");
  // Extended codes are enabled, which is why comparisons elsewhere mask with 0xff.
  sqlite3_extended_result_codes(raw, 1);
  // Heap allocation keeps the flag's address, which SQLite holds, stable when the Connection is
  // moved out by return.
  c.waiting_ = std::make_unique<std::atomic<bool>>(false);
  sqlite3_busy_handler(raw, &on_busy, c.waiting_.get());
  if (foreign_keys) c.exec("PRAGMA foreign_keys=ON");
  return c;
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_error(db_.get(), rc, "exec");
}

Statement Connection::prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes the length as an int.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw InvalidArgument("statement too long");
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Wrapped before the check so any returned handle is finalized.
  internal::SqliteStmt stmt(raw);  // null after a failure
  if (rc != SQLITE_OK) throw_error(db_.get(), rc, "prepare");
  return Statement(db_.get(), std::move(stmt));
}

bool Connection::has_table(std::string_view name) {
  Statement probe = prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  probe.bind_text(1, name);
  // True as soon as one matching row exists.
  return probe.step();
}

namespace {
constexpr std::string_view kSqliteScheme = "sqlite:///";
}  // namespace

std::string sqlite_url(std::string_view path) {
  return std::string(kSqliteScheme) + std::string(path);
}

std::string sqlite_path(std::string_view url) {
  if (!url.starts_with(kSqliteScheme))
    throw InvalidArgument("Only sqlite:/// addresses are supported: " + std::string(url));
  return std::string(url.substr(kSqliteScheme.size()));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
// SQLite leaves autocommit mode exactly while a transaction is open.
bool Connection::in_transaction() const { return is_open() && !sqlite3_get_autocommit(db_.get()); }

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw_error(db_, rc, "bind");
}

void Statement::bind_null(int index) { check(sqlite3_bind_null(stmt_.get(), index)); }
void Statement::bind_int64(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_.get(), index, value));
}
void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so |value| need not outlive the call.
  check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
}
void Statement::bind_blob(int index, ByteView value) {
  // A zero-length blob must not bind as NULL: give SQLite a valid pointer.
  static const std::uint8_t empty = 0;
  check(sqlite3_bind_blob64(stmt_.get(), index, value.empty() ? &empty : value.data(), value.size(),
                            SQLITE_TRANSIENT));
}

int Statement::parameter_index(const std::string& name) const {
  // Returns 0 when the statement has no parameter of that name.
  return sqlite3_bind_parameter_index(stmt_.get(), name.c_str());
}
void Statement::bind_double(int index, double value) {
  check(sqlite3_bind_double(stmt_.get(), index, value));
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Reset after a failure so the statement can be stepped again from the start.
  sqlite3_reset(stmt_.get());
  throw_error(db_, rc, "step");
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  // Clearing sets every parameter back to NULL, so nothing from the last binding carries over.
  sqlite3_clear_bindings(stmt_.get());
}

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_.get()) != 0; }

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }
ColumnKind Statement::column_kind(int index) const {
  // SQLite's type code is passed through unchanged as a ColumnKind.
  return static_cast<ColumnKind>(sqlite3_column_type(stmt_.get(), index));
}
std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_.get(), index);
}
double Statement::column_double(int index) const {
  return sqlite3_column_double(stmt_.get(), index);
}
std::string_view Statement::column_bytes(int index) const {
  const void* p = sqlite3_column_blob(stmt_.get(), index);
  int n = sqlite3_column_bytes(stmt_.get(), index);
  // NULL and zero-length values both come back as an empty view; a non-empty view stays valid only
  // until the next step, reset or type conversion on this column.
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}
}  // namespace store
}  // namespace velna
