// The unit of work's plan, run on real SQLite files of the local catalogue:
// renames, reused keys, swaps, moved and orphaned child rows, the rows the
// database's cascades take along, and what a rollback undoes. A seeded
// generator checks that whenever the changes describe a consistent end
// state, the plan reaches exactly that state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "velna/error.h"
#include "velna/store/cipher.h"
#include "velna/store/rows.h"
#include "velna/store/schema.h"
#include "velna/store/sqlite.h"
#include "velna/store/unit_of_work.h"

namespace velna::store {
namespace {

const Table& containers() { return *find_table("containers"); }
const Table& accesses() { return *find_table("container_accesses"); }
const Table& keys() { return *find_table("keys"); }

Cell text(const std::string& s) { return Cell::of(s); }
Cell number(std::int64_t n) { return Cell::of(n); }

// Rows by their few columns of interest; the required others are filled.
std::vector<Cell> container_row(const std::string& id, std::int64_t length) {
  std::vector<Cell> row(containers().columns.size());
  row[0] = text(id);
  row[2] = number(length);
  row[8] = text("2024-01-02T03:04:05+00:00");
  row[9] = text("all");
  return row;
}

std::vector<Cell> access_row(const std::string& user, const std::string& container,
                             std::int64_t permissions) {
  std::vector<Cell> row(accesses().columns.size());
  row[0] = text(user);
  row[1] = text(container);
  row[6] = number(permissions);
  row[8] = text("00");
  return row;
}

std::vector<Cell> key_row(std::int64_t id, const std::string& user, std::int64_t index) {
  std::vector<Cell> row(keys().columns.size());
  row[0] = id ? number(id) : Cell::null();
  row[1] = text(user);
  row[2] = text("true");
  row[3] = text("signingKeys");
  row[4] = text("00");
  row[5] = number(index);
  return row;
}

constexpr ColumnMask kAll = ~ColumnMask{0};

RowChange insert(const Table& t, std::vector<Cell> row, std::uint64_t sequence = 0) {
  RowChange c;
  c.kind = ChangeKind::Insert;
  c.table = &t;
  c.given = kAll;
  c.row = std::move(row);
  c.sequence = sequence;
  return c;
}

// update: |stored| as the file holds it; |set| the new values by column.
RowChange update(const Table& t, std::vector<Cell> stored, std::map<int, Cell> set) {
  RowChange c;
  c.kind = ChangeKind::Update;
  c.table = &t;
  c.stored = std::move(stored);
  c.stored_known = kAll;
  c.row.resize(c.stored.size());
  for (auto& [col, v] : set) {
    c.row[col] = v;
    c.given |= column_bit(col);
  }
  return c;
}

RowChange remove(const Table& t, std::vector<Cell> stored) {
  RowChange c;
  c.kind = ChangeKind::Delete;
  c.table = &t;
  c.stored = std::move(stored);
  c.stored_known = kAll;
  return c;
}

class Store {
 public:
  Store() : db_(Connection::open((dir_.path() / "db").string(), true)), cipher_(Bytes(32, 3)) {
    db_.exec("PRAGMA synchronous=OFF");
    for (const auto& t : local_tables()) db_.exec(t.create_sql());
  }

  void put(const Table& t, const std::vector<Cell>& row) {
    Statement st = db_.prepare(t.insert_sql());
    bind_row(st, 1, t, row, cipher_);
    st.step();
  }

  // run executes |plan| in one transaction; the first failure propagates
  // after a rollback.
  void run(std::span<const RowChange> changes, const Plan& plan) {
    db_.exec("BEGIN");
    try {
      for (const Step& step : plan.steps) {
        const Table& t = *changes[step.change].table;
        std::string sql = step_sql(t, step);
        if (sql.empty()) continue;
        Statement st = db_.prepare(sql);
        bind_step(st, t, step, cipher_);
        st.step();
        if (step.kind != Step::Kind::Insert && db_.changes() != 1)
          throw std::runtime_error("a step wrote " + std::to_string(db_.changes()) + " rows");
      }
      db_.exec("COMMIT");
    } catch (...) {
      db_.exec("ROLLBACK");
      throw;
    }
  }

  // rows reads columns |columns| of every row of |t|, each row as one text.
  std::set<std::string> rows(const Table& t, std::vector<int> columns) {
    std::set<std::string> out;
    Statement st = db_.prepare(select_sql(t, {}, -1));
    while (st.step()) {
      std::string r;
      for (int c : columns) {
        Cell cell = read_cell(st, c, t.columns[c], cipher_);
        r += (r.empty() ? "" : ":") +
             (cell.kind == Cell::Kind::Integer ? std::to_string(cell.integer) : cell.text);
      }
      out.insert(r);
    }
    return out;
  }
  std::set<std::string> containers_now() { return rows(containers(), {0, 2}); }
  std::set<std::string> accesses_now() { return rows(accesses(), {0, 1, 6}); }

 private:
  test::TempDir dir_;
  Connection db_;
  ColumnCipher cipher_;
};

struct Case {
  const char* name;
  std::vector<std::vector<Cell>> containers, accesses;  // stored before
  std::vector<RowChange> changes;
  std::set<std::string> containers_after, accesses_after;
};

TEST(UnitOfWork, RenamesReusedKeysSwapsAndChildRowsReachTheirEndState) {
  auto c = container_row;
  auto a = access_row;
  const Case cases[] = {
      {"a renamed row and a new row under its old key",
       {c("x", 1)},
       {a("u", "x", 1)},
       {update(containers(), c("x", 1), {{0, text("y")}}), insert(containers(), c("x", 2))},
       {"x:2", "y:1"},
       {"u:y:1"}},
      {"a deleted row and a rename onto its key",
       {c("x", 1), c("y", 2)},
       {a("u", "x", 1), a("v", "y", 2)},
       {remove(containers(), c("x", 1)), update(containers(), c("y", 2), {{0, text("x")}})},
       {"x:2"},
       {"v:x:2"}},
      {"two rows swap keys, children follow their own parent",
       {c("x", 1), c("y", 2)},
       {a("u", "x", 1), a("v", "y", 2)},
       {update(containers(), c("x", 1), {{0, text("y")}}),
        update(containers(), c("y", 2), {{0, text("x")}})},
       {"y:1", "x:2"},
       {"u:y:1", "v:x:2"}},
      {"a chain of renames",
       {c("x", 1), c("y", 2)},
       {},
       {update(containers(), c("x", 1), {{0, text("y")}}),
        update(containers(), c("y", 2), {{0, text("z")}})},
       {"y:1", "z:2"},
       {}},
      {"an insert over a deleted row keeps its children",
       {c("x", 1)},
       {a("u", "x", 1)},
       {remove(containers(), c("x", 1)), insert(containers(), c("x", 7))},
       {"x:7"},
       {"u:x:1"}},
      {"a child leaves a parent that is deleted",
       {c("x", 1), c("y", 2)},
       {a("u", "x", 1), a("v", "x", 2)},
       {remove(containers(), c("x", 1)), update(accesses(), a("u", "x", 1), {{1, text("y")}})},
       {"y:2"},
       {"u:y:1"}},
      {"a new child of a parent renamed onto a freed key",
       {c("x", 1), c("y", 2)},
       {a("u", "x", 1)},
       {insert(accesses(), a("v", "x", 5)), remove(containers(), c("x", 1)),
        update(containers(), c("y", 2), {{0, text("x")}})},
       {"x:2"},
       {"v:x:5"}},
      {"an updated child of a deleted parent goes with it",
       {c("x", 1)},
       {a("u", "x", 1)},
       {update(accesses(), a("u", "x", 1), {{6, number(9)}}), remove(containers(), c("x", 1))},
       {},
       {}},
      {"a child changed after its parent was renamed is found under the new key",
       {c("x", 1), c("y", 2)},
       {a("u", "x", 1), a("u", "y", 2)},
       {update(containers(), c("x", 1), {{0, text("z")}}), remove(containers(), c("y", 2)),
        update(accesses(), a("u", "x", 1), {{6, number(4)}})},
       {"z:1"},
       {"u:z:4"}},
      {"a child row moves onto the key another child leaves",
       {c("x", 1), c("y", 2), c("z", 3)},
       {a("u", "x", 1), a("u", "y", 2)},
       {update(accesses(), a("u", "x", 1), {{1, text("y")}}),
        update(accesses(), a("u", "y", 2), {{1, text("z")}})},
       {"x:1", "y:2", "z:3"},
       {"u:y:1", "u:z:2"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<RowChange>& changes = k.changes;
    Store store;
    for (const auto& r : k.containers) store.put(containers(), r);
    for (const auto& r : k.accesses) store.put(accesses(), r);
    Plan plan = plan_flush(changes);
    ASSERT_NO_THROW(store.run(changes, plan));
    EXPECT_EQ(store.containers_now(), k.containers_after);
    EXPECT_EQ(store.accesses_now(), k.accesses_after);
  }
}

TEST(UnitOfWork, UniqueValuesFreedBeforeTheyAreTakenAndSwapped) {
  Store store;
  store.put(keys(), key_row(1, "u", 0));
  store.put(keys(), key_row(2, "u", 1));
  store.put(keys(), key_row(3, "u", 2));
  std::vector<RowChange> changes = {
      // A new key takes the index the deleted key 3 frees; keys 1 and 2
      // swap theirs.
      insert(keys(), key_row(0, "u", 2), 1),
      remove(keys(), key_row(3, "u", 2)),
      update(keys(), key_row(1, "u", 0), {{5, number(1)}}),
      update(keys(), key_row(2, "u", 1), {{5, number(0)}}),
  };
  Plan plan = plan_flush(changes);
  ASSERT_NO_THROW(store.run(changes, plan));
  // The delete went first: the database gives the new row the key after
  // the largest left, the one the deleted row had.
  EXPECT_EQ(store.rows(keys(), {0, 5}), (std::set<std::string>{"1:1", "2:0", "3:2"}));
  EXPECT_EQ(plan.steps.front().kind, Step::Kind::Delete);
}

TEST(UnitOfWork, CustomaryOrderWhereNothingForcesAnother) {
  std::vector<RowChange> changes = {
      remove(accesses(), access_row("u", "c", 1)),
      insert(accesses(), access_row("v", "a", 1), 5),
      insert(containers(), container_row("a", 1), 9),
      insert(containers(), container_row("b", 1), 2),
      update(containers(), container_row("d", 1), {{2, number(5)}}),
      update(containers(), container_row("c", 1), {{2, number(5)}}),
      remove(containers(), container_row("e", 1)),
      insert(keys(), key_row(0, "u", 1), 3),
      insert(keys(), key_row(0, "u", 0), 1),
  };
  Plan plan = plan_flush(changes);
  std::vector<std::size_t> order;
  for (const Step& s : plan.steps) order.push_back(s.change);
  // Containers: updates by key, then inserts by sequence; keys; the access
  // rows' saves and deletes; the containers' deletes last.
  EXPECT_EQ(order, (std::vector<std::size_t>{5, 4, 3, 2, 8, 7, 1, 0, 6}));
  EXPECT_EQ(plan.steps.size(), plan.cascades.size());
  // The order between tables depends on which tables a flush takes up
  // and whether the relationship takes part.
  struct Case {
    std::vector<RowChange> changes;
    FlushScope scope;
    std::vector<std::size_t> order;
  } cases[] = {
      // No container: the access rows' saves come with the keys', by name.
      {{insert(keys(), key_row(0, "u", 1), 1), insert(accesses(), access_row("v", "a", 1), 2)},
       {},
       {1, 0}},
      // A table's deletes come after its saves, even when it has none.
      {{insert(containers(), container_row("a", 1), 1), remove(keys(), key_row(4, "u", 1))},
       {},
       {0, 1}},
      {{insert(containers(), container_row("a", 1), 1), remove(keys(), key_row(4, "u", 1)),
        insert(keys(), key_row(0, "u", 2), 2)},
       {},
       {0, 2, 1}},
      // A container that writes nothing still brings the relationship in,
      // which puts the access rows' saves after the keys'.
      {{insert(keys(), key_row(0, "u", 1), 1), insert(accesses(), access_row("v", "a", 1), 2)},
       {{&containers()}, {}},
       {0, 1}},
      // So does a change of the relationship alone.
      {{insert(keys(), key_row(0, "u", 1), 1), insert(accesses(), access_row("v", "a", 1), 2)},
       {{}, {&containers()}},
       {0, 1}},
  };
  for (const auto& k : cases) {
    std::vector<std::size_t> got;
    for (const Step& s : plan_flush(k.changes, k.scope).steps) got.push_back(s.change);
    EXPECT_EQ(got, k.order);
  }
  ASSERT_TRUE(plan.cascades.back());
  EXPECT_TRUE(plan.cascades.back()->deletes);
  EXPECT_EQ(plan.cascades.back()->from.text, "e");
}

TEST(UnitOfWork, ChildFateFollowsCascadesInStepOrder) {
  std::vector<RowChange> changes = {
      update(containers(), container_row("x", 1), {{0, text("y")}}),
      update(containers(), container_row("y", 2), {{0, text("z")}}),
      remove(containers(), container_row("w", 3)),
  };
  Plan plan = plan_flush(changes);
  Link link = *parent_link(accesses());
  auto fate = [&](const char* fk) { return child_fate(plan, link, text(fk)); };
  ASSERT_TRUE(fate("x"));
  EXPECT_EQ(fate("x")->text, "y");
  ASSERT_TRUE(fate("y"));
  EXPECT_EQ(fate("y")->text, "z");
  EXPECT_FALSE(fate("w"));
  EXPECT_EQ(fate("v")->text, "v");
  ASSERT_TRUE(plan.final_rows[0]);
  EXPECT_EQ((*plan.final_rows[0])[0].text, "y");
  EXPECT_FALSE(plan.final_rows[2]);
}

TEST(UnitOfWork, AnInsertOverADeletedRowIsOneUpdateOfTheGivenColumns) {
  RowChange fresh = insert(containers(), container_row("x", 7));
  fresh.given = column_bit(0) | column_bit(2);  // the others were never set
  std::vector<RowChange> changes = {remove(containers(), container_row("x", 1)), fresh};
  Plan plan = plan_flush(changes);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].kind, Step::Kind::Update);
  EXPECT_EQ(plan.steps[0].replaces, std::optional<std::size_t>(0));
  EXPECT_EQ(plan.steps[0].columns, std::vector<int>{2});
  EXPECT_EQ(step_sql(containers(), plan.steps[0]), "UPDATE containers SET length = ? WHERE id = ?");
  EXPECT_FALSE(plan.final_rows[0]);
  ASSERT_TRUE(plan.final_rows[1]);
}

TEST(UnitOfWork, RowKeysAreOneTextPerKeyAndReadBack) {
  const Table& events = *find_table("events");
  std::vector<std::vector<Cell>> rows = {{text("a\x1f"
                                               "b"),
                                          text("")},
                                         {text(""), text("a\x1f"
                                                         "b")},
                                         {number(-12), Cell::null()},
                                         {text("t3:abc"), number(0)}};
  std::set<std::string> seen;
  for (const auto& k : rows) {
    std::string t = key_text(accesses(), k);
    EXPECT_TRUE(seen.insert(t).second) << t;
    std::vector<Cell> back = key_cells(t);
    ASSERT_EQ(back.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {  // as key_cell reads them
      Cell want = key_cell(accesses().columns[i], k[i]);
      EXPECT_EQ(back[i].kind, want.kind);
      EXPECT_EQ(back[i].text, want.text);
      EXPECT_EQ(back[i].integer, want.integer);
    }
  }
  // An integer of an encrypted key column is the same key as its text.
  EXPECT_EQ(key_text(events, std::vector<Cell>{number(7)}),
            key_text(events, std::vector<Cell>{text("7")}));
  EXPECT_NE(key_text(keys(), std::vector<Cell>{number(7)}),
            key_text(keys(), std::vector<Cell>{text("7")}));
  for (const char* bad : {"x", "t9:ab", "i12", "i1x;"})
    EXPECT_THROW(key_cells(bad), InvalidArgument);
}

// ---- generated changes ------------------------------------------------------

// Model: what the changes say the tables hold afterwards, whatever the
// order: renamed parents take their children along, deleted ones take
// theirs, an insert over a deleted key keeps that row's children.
struct Model {
  std::map<std::string, std::int64_t> containers;                    // id -> length
  std::map<std::pair<std::string, std::string>, std::int64_t> rows;  // (user, container) -> perm
};

struct Generated {
  Model before;
  std::vector<RowChange> changes;
  std::optional<Model> after;  // nothing when the end state is not consistent
};

Generated generate(std::mt19937& rng) {
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  const std::vector<std::string> users = {"u", "v"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  Generated g;
  for (const auto& id : ids)
    if (rng() % 3) g.before.containers[id] = static_cast<std::int64_t>(rng() % 90);
  for (const auto& [id, len] : g.before.containers)
    for (const auto& u : users)
      if (rng() % 2) g.before.rows[{u, id}] = len * 10 + static_cast<std::int64_t>(rng() % 9);
  // Parent changes: each stored container at most once, new ones by id.
  std::map<std::string, std::optional<std::string>> parent_to;  // old id -> new id, or gone
  std::set<std::string> inserted;
  for (const auto& [id, len] : g.before.containers) {
    switch (rng() % 4) {
      case 0:
        g.changes.push_back(remove(containers(), container_row(id, len)));
        parent_to[id] = std::nullopt;
        break;
      case 1: {
        std::string to = pick(ids);
        g.changes.push_back(update(containers(), container_row(id, len), {{0, text(to)}}));
        parent_to[id] = to;
        break;
      }
      default:
        parent_to[id] = id;
    }
  }
  std::map<std::string, std::int64_t> fresh;
  for (int n = static_cast<int>(rng() % 3); n > 0; --n) {
    std::string id = pick(ids);
    if (fresh.count(id)) continue;
    fresh[id] = 100 + static_cast<std::int64_t>(rng() % 90);
    g.changes.push_back(insert(containers(), container_row(id, fresh[id]), g.changes.size()));
  }
  // Where a child row may be put, and the key that container ends with.
  struct Target {
    std::string id;
    std::optional<std::size_t> change;
  };
  std::vector<Target> targets;
  for (std::size_t i = 0; i < g.changes.size(); ++i) {
    const RowChange& c = g.changes[i];
    if (c.kind == ChangeKind::Update) targets.push_back({c.row[0].text, i});
    if (c.kind == ChangeKind::Insert) targets.push_back({c.row[0].text, i});
  }
  for (const auto& [id, to] : parent_to)
    if (to && *to == id) targets.push_back({id, std::nullopt});
  if (targets.empty()) targets.push_back({"nowhere", std::nullopt});
  // Child changes.
  struct ChildEnd {
    std::string user, container;  // an empty container: it follows its parent
    std::int64_t perm;
  };
  std::map<std::pair<std::string, std::string>, std::optional<ChildEnd>> child_to;  // or deleted
  for (const auto& [key, perm] : g.before.rows) {
    switch (rng() % 5) {
      case 0:
        g.changes.push_back(remove(accesses(), access_row(key.first, key.second, perm)));
        child_to[key] = std::nullopt;
        break;
      case 1: {
        // Into another container's mapping: one that stays as it is (named
        // by its key), or one this flush renames or inserts (named by its
        // change, whose key it takes).
        const Target& t = pick(targets);
        RowChange c = update(accesses(), access_row(key.first, key.second, perm), {});
        if (t.change) {
          c.parent = t.change;
        } else if (t.id != key.second) {
          c.row[1] = text(t.id);
          c.given = column_bit(1);
        }
        g.changes.push_back(c);
        child_to[key] = ChildEnd{key.first, t.id, perm};
        break;
      }
      case 2:
        g.changes.push_back(
            update(accesses(), access_row(key.first, key.second, perm), {{6, number(perm + 1)}}));
        child_to[key] = ChildEnd{key.first, "", perm + 1};
        break;
      case 3: {
        std::string user = pick(users);
        g.changes.push_back(
            update(accesses(), access_row(key.first, key.second, perm), {{0, text(user)}}));
        child_to[key] = ChildEnd{user, "", perm};
        break;
      }
      default:
        child_to[key] = ChildEnd{key.first, "", perm};
    }
  }
  std::vector<std::pair<std::pair<std::string, std::string>, std::int64_t>> new_rows;
  for (int n = static_cast<int>(rng() % 3); n > 0; --n) {
    const Target& t = pick(targets);
    auto key = std::make_pair(pick(users), t.id);
    std::int64_t perm = 500 + static_cast<std::int64_t>(rng() % 90);
    new_rows.emplace_back(key, perm);
    RowChange c = insert(accesses(), access_row(key.first, key.second, perm), g.changes.size());
    if (t.change && rng() % 2) {
      c.parent = t.change;
      c.row[1] = text("stale");  // the parent's key is taken when the row is written
    }
    g.changes.push_back(c);
  }

  // The end state, or nothing when it breaks a key or a foreign key.
  Model m;
  auto clash = [&]() { return std::optional<Model>(); };
  for (const auto& [old, to] : parent_to) {
    bool replaced = !to && fresh.count(old);  // an insert over the deleted key
    if (replaced) continue;
    if (to) {
      if (m.containers.count(*to)) return g.after = clash(), g;
      m.containers[*to] = g.before.containers.at(old);
    }
  }
  for (const auto& [id, len] : fresh) {
    bool over_deleted = parent_to.count(id) && !parent_to.at(id);
    if (m.containers.count(id)) return g.after = clash(), g;
    m.containers[id] = len;
    if (over_deleted) parent_to[id] = id;  // its children stay
  }
  for (const auto& [key, to] : child_to) {
    if (!to) continue;
    std::string container = to->container;
    if (container.empty()) {  // follows its parent
      auto p = parent_to.at(key.second);
      if (!p) continue;  // deleted with it
      container = *p;
    }
    auto k = std::make_pair(to->user, container);
    if (m.rows.count(k) || !m.containers.count(container)) return g.after = clash(), g;
    m.rows[k] = to->perm;
  }
  for (const auto& [key, perm] : new_rows) {
    if (m.rows.count(key) || !m.containers.count(key.second)) return g.after = clash(), g;
    m.rows[key] = perm;
  }
  // A row given another key may meet a row the flush does not write at a
  // key that one holds until its parent goes: the order cannot see it.
  for (const auto& [key, to] : child_to) {
    if (!to || (to->user == key.first && to->container.empty())) continue;
    for (const auto& [other, end] : child_to)
      if (other != key && end && end->user == other.first && end->container.empty() &&
          (other.first == to->user))
        return g.after = clash(), g;
  }
  g.after = m;
  return g;
}

TEST(UnitOfWork, GeneratedChangesReachTheEndStateTheyDescribe) {
  std::mt19937 rng(20240531);
  int consistent = 0;
  for (int round = 0; round < 1500; ++round) {
    Generated g = generate(rng);
    if (!g.after) continue;
    ++consistent;
    Store store;
    for (const auto& [id, len] : g.before.containers)
      store.put(containers(), container_row(id, len));
    for (const auto& [key, perm] : g.before.rows)
      store.put(accesses(), access_row(key.first, key.second, perm));
    Plan plan = plan_flush(g.changes);
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_THROW(store.run(g.changes, plan));
    std::set<std::string> want_containers, want_rows;
    for (const auto& [id, len] : g.after->containers)
      want_containers.insert(id + ":" + std::to_string(len));
    for (const auto& [key, perm] : g.after->rows)
      want_rows.insert(key.first + ":" + key.second + ":" + std::to_string(perm));
    ASSERT_EQ(store.containers_now(), want_containers);
    ASSERT_EQ(store.accesses_now(), want_rows);
  }
  EXPECT_GT(consistent, 250) << "too few rounds describe a consistent end state";
}

// ---- the journal --------------------------------------------------------------

TEST(Journal, RollbackForgetsInsertsAndRestoresWhatStoodBefore) {
  Journal j;
  j.updated(2, "k2");  // renamed twice: the first key counts
  j.updated(2, "k2b");
  j.inserted(1);
  j.deleted(3, "k3");
  j.inserted(6);
  j.deleted(6, "k6");  // inserted, then deleted: it still never existed
  j.updated(7, "k7");
  j.deleted(7, "k7b");  // renamed, then deleted: back under its first key
  using U = Journal::Undo;
  EXPECT_EQ(
      j.undo(),
      (std::vector<std::pair<std::uint64_t, U>>{
          {1, U::Forget}, {6, U::Forget}, {2, U::Restore}, {3, U::Restore}, {7, U::Restore}}));
  EXPECT_EQ(j.find(2)->original_key, "k2");
  EXPECT_EQ(j.find(7)->original_key, "k7");
  EXPECT_TRUE(j.find(3)->deleted);
  EXPECT_EQ(j.find(4), nullptr);
  j.clear();
  EXPECT_TRUE(j.empty());
}

}  // namespace
}  // namespace velna::store
