#include "velna/store/unit_of_work.h"

#include <algorithm>
#include <charconv>
#include <queue>
#include <unordered_set>

#include "velna/bytes.h"
#include "velna/crypto/random.h"
#include "velna/error.h"

namespace velna::store {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// cell_text is one text per stored value of |column|: NULL, an integer and
// its decimal text as an encrypted column holds it, and other text.
std::string cell_text(const Column& column, const Cell& cell) {
  const Cell c = key_cell(column, cell);
  switch (c.kind) {
    case Cell::Kind::Null:
      return std::string(1, '\0');
    case Cell::Kind::Integer:
      return "i" + std::to_string(c.integer);
    case Cell::Kind::Text:
      return "t" + c.text;
  }
  return {};
}

bool known(ColumnMask mask, int column) { return (mask & column_bit(column)) != 0; }

std::vector<int> unique_columns(const Table& t) {
  std::vector<int> out;
  for (auto name : t.unique) out.push_back(t.column_index(name));
  return out;
}

// Slot: a primary-key or unique value of one table, which one row at a time
// may hold. Empty when a column of it is unknown or NULL (NULLs never
// collide).
std::string slot_of(const Table& t, char constraint, const std::vector<int>& columns,
                    std::span<const Cell> row, ColumnMask row_known) {
  std::string s(t.name);
  s += '\x1f';
  s += constraint;
  for (int c : columns) {
    if (!known(row_known, c) || row[c].kind == Cell::Kind::Null) return {};
    s += '\x1f';
    s += cell_text(t.columns[c], row[c]);
  }
  return s;
}

std::vector<std::string> slots_of(const Table& t, std::span<const Cell> row, ColumnMask row_known) {
  std::vector<std::string> out;
  std::string pk = slot_of(t, 'p', t.primary_key(), row, row_known);
  if (!pk.empty()) out.push_back(std::move(pk));
  if (!t.unique.empty()) {
    std::string u = slot_of(t, 'u', unique_columns(t), row, row_known);
    if (!u.empty()) out.push_back(std::move(u));
  }
  return out;
}

// compare_values orders two stored values of |column| as the values
// themselves order: integers by number, text by its bytes; NULL first.
int compare_values(const Column& column, const Cell& a, const Cell& b) {
  auto number = [&](const Cell& c) -> std::optional<std::int64_t> {
    if (c.kind == Cell::Kind::Integer) return c.integer;
    if (c.kind == Cell::Kind::Text &&
        (column.type == ValueType::Integer || column.type == ValueType::BigInteger))
      return parse_integer(c.text);
    return std::nullopt;
  };
  if (a.kind == Cell::Kind::Null || b.kind == Cell::Kind::Null)
    return (a.kind != Cell::Kind::Null) - (b.kind != Cell::Kind::Null);
  auto na = number(a), nb = number(b);
  if (na && nb) return (*na > *nb) - (*na < *nb);
  std::string ta = cell_text(column, a), tb = cell_text(column, b);
  return ta.compare(tb) < 0 ? -1 : (ta == tb ? 0 : 1);
}

// Action: the saves (updates and inserts) or the deletes of one table, or
// (no statement) the relationship's own steps between them.
struct Action {
  enum class Kind { Delete, Process, Save };  // the order within a round
  Kind kind;
  const Table* table;
};

// customary_order orders the actions of the tables that a flush takes up
// (those of |changes| and of |scope|) as SQLAlchemy 1.4 does: in rounds,
// each taking every action whose predecessors are done, deletes before
// saves and then by table name. Each table taken up has its saves and its
// deletes, the saves first. A relationship that takes part adds its step:
// after the parent's saves, before the child's saves and deletes, which
// precede the parent's deletes.
std::vector<Action> customary_order(std::span<const RowChange> changes, const FlushScope& scope) {
  std::vector<Action> actions;
  auto find = [&](Action::Kind k, const Table* t) -> int {
    for (std::size_t i = 0; i < actions.size(); ++i)
      if (actions[i].kind == k && actions[i].table == t) return static_cast<int>(i);
    return -1;
  };
  auto take_up = [&](const Table* t) {
    for (auto k : {Action::Kind::Save, Action::Kind::Delete})
      if (find(k, t) < 0) actions.push_back({k, t});
  };
  std::vector<const Table*> tables = scope.tables;
  for (const RowChange& c : changes) tables.push_back(c.table);
  for (const Table* t : tables) take_up(t);
  auto taken = [&](const Table* t) { return find(Action::Kind::Save, t) >= 0; };
  std::vector<const Table*> related = scope.related;
  for (const Table* t : tables)
    if (auto link = child_link(*t); link && taken(link->child)) related.push_back(t);
  for (const Table* t : related) {
    auto link = child_link(*t);
    if (!link || find(Action::Kind::Process, t) >= 0) continue;
    take_up(t);
    take_up(link->child);
    actions.push_back({Action::Kind::Process, t});
  }
  std::vector<std::pair<int, int>> edges;
  auto edge = [&](int a, int b) {
    if (a >= 0 && b >= 0) edges.emplace_back(a, b);
  };
  for (const Action& x : actions) {
    const Table* t = x.table;
    edge(find(Action::Kind::Save, t), find(Action::Kind::Delete, t));
    auto link = child_link(*t);
    if (x.kind != Action::Kind::Process || !link) continue;
    const int process = find(Action::Kind::Process, t);
    edge(find(Action::Kind::Save, t), process);
    for (auto k : {Action::Kind::Save, Action::Kind::Delete}) {
      edge(process, find(k, link->child));
      edge(find(k, link->child), find(Action::Kind::Delete, t));
    }
  }
  std::vector<Action> out;
  std::vector<bool> done(actions.size());
  while (out.size() < actions.size()) {
    std::vector<int> round;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (done[i]) continue;
      bool ready = true;
      for (auto [a, b] : edges)
        if (b == static_cast<int>(i) && !done[a]) ready = false;
      if (ready) round.push_back(static_cast<int>(i));
    }
    if (round.empty())  // a ring of actions cannot arise from the catalogue
      for (std::size_t i = 0; i < actions.size(); ++i)
        if (!done[i]) round.push_back(static_cast<int>(i));
    std::sort(round.begin(), round.end(), [&](int a, int b) {
      const Action &x = actions[a], &y = actions[b];
      return x.kind != y.kind ? x.kind < y.kind : x.table->name < y.table->name;
    });
    for (int i : round) {
      done[i] = true;
      out.push_back(actions[i]);
    }
  }
  return out;
}

// A temporary value for a parked key column; nothing for a type that has
// no room for one.
std::optional<Cell> park_value(const Column& column) {
  std::uint8_t r[16];
  fill_random(MutableByteView(r, sizeof r));
  switch (column.type) {
    case ValueType::Guid:
      return Cell::of(to_hex(ByteView(r, sizeof r)));
    case ValueType::String:
      return Cell::of("~" + to_hex(ByteView(r, sizeof r)));
    case ValueType::Integer:
    case ValueType::BigInteger: {
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = v << 8 | r[i];
      // A negative number far from any a program counts with.
      return Cell::of(-static_cast<std::int64_t>(v >> 2) - (std::int64_t{1} << 61));
    }
    default:
      return std::nullopt;
  }
}

// Node: one statement-to-be: a change, or an insert and the delete of the
// row it replaces (a row switch).
struct Node {
  std::size_t change = 0;
  std::size_t replaces = kNone;
  ChangeKind kind = ChangeKind::Insert;  // Update for a row switch
  const Table* table = nullptr;
  bool done = false;
  // rank: the customary order.
  std::size_t action = 0, within = 0;
};

// Block: what a node waits for: the row of change |change| must move first
// (|slot| names the value it holds that the node takes), or appear first.
struct Block {
  std::size_t change = kNone;
  std::string slot;  // set when |change|'s row holds a value the node takes
};

// Planner simulates the file while it orders: which row holds which key or
// unique value, where each row's foreign key points, and what the
// database's cascades do; it takes the nodes in the customary order and
// sets aside each one that cannot run yet, until what it waits for ran.
class Planner {
 public:
  Planner(std::span<const RowChange> changes, const FlushScope& scope);
  Plan run();

 private:
  void make_nodes();
  bool before(std::size_t a, std::size_t b) const;
  std::size_t row_of(const Node& n) const { return n.replaces != kNone ? n.replaces : n.change; }
  bool pending(std::size_t change) const;
  bool parent_goes(std::size_t change) const;
  std::vector<Cell> after_row(const Node& n, ColumnMask& known_after) const;
  std::optional<Cell> parent_key(const Node& n) const;
  Block block_of(const Node& n);
  Block child_block(const Node& n, const std::vector<Cell>& after, ColumnMask after_known);
  Block parent_block(const Node& n, const std::vector<Cell>& after, ColumnMask after_known);
  void order();
  bool pull(std::size_t k, int depth, std::size_t& left);
  void emit(std::size_t node);
  bool park(std::size_t change, const std::string& slot);
  void run_step(Step step, std::size_t change);
  void cascade(const Step& step, const Table& t, const std::vector<Cell>& before,
               const std::vector<Cell>& after, bool deleted);
  std::vector<Cell> pk_of(std::size_t change) const;
  void index_child(std::size_t change);
  void occupy(std::size_t change);
  void vacate(std::size_t change);

  std::span<const RowChange> changes_;
  const FlushScope& scope_;
  std::vector<std::vector<Cell>> rows_;  // each row as the file holds it now
  std::vector<bool> exists_;             // whether the file holds it now
  std::vector<ColumnMask> known_;
  // Parked rows: the columns moved to temporary values, and what they held.
  std::vector<ColumnMask> parked_;
  std::vector<std::vector<Cell>> parked_values_;
  std::vector<Node> nodes_;
  std::vector<std::size_t> node_of_;  // change -> node
  // Which row holds each key and unique value now.
  std::unordered_map<std::string, std::size_t> occupied_;
  // Parent keys that a pending change makes (inserts, renames), by slot.
  std::unordered_map<std::string, std::size_t> takers_;
  // Rows of child tables the file holds, by the text of their foreign key
  // (a row may stay listed under a key it left; each use checks).
  std::unordered_map<std::string, std::vector<std::size_t>> children_;
  Plan plan_;
};

Planner::Planner(std::span<const RowChange> changes, const FlushScope& scope)
    : changes_(changes), scope_(scope) {
  const std::size_t n = changes.size();
  rows_.resize(n);
  exists_.resize(n);
  known_.resize(n);
  parked_.resize(n);
  parked_values_.resize(n);
  node_of_.assign(n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    const RowChange& c = changes[i];
    if (c.kind == ChangeKind::Insert) {
      rows_[i] = c.row;
      known_[i] = ~ColumnMask{0};
    } else {
      rows_[i] = c.stored;
      known_[i] = c.stored_known;
      exists_[i] = true;
    }
  }
  plan_.final_rows.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    index_child(i);
    occupy(i);
  }
}

Plan Planner::run() {
  make_nodes();
  order();
  for (std::size_t i = 0; i < changes_.size(); ++i)
    if (exists_[i]) plan_.final_rows[i] = rows_[i];
  return std::move(plan_);
}

std::vector<Cell> Planner::pk_of(std::size_t change) const {
  std::vector<Cell> pk;
  for (int col : changes_[change].table->primary_key()) pk.push_back(rows_[change][col]);
  return pk;
}

void Planner::occupy(std::size_t i) {
  if (!exists_[i]) return;
  for (auto& s : slots_of(*changes_[i].table, rows_[i], known_[i])) occupied_[s] = i;
}

void Planner::vacate(std::size_t i) {
  if (!exists_[i]) return;
  for (auto& s : slots_of(*changes_[i].table, rows_[i], known_[i])) {
    auto it = occupied_.find(s);
    if (it != occupied_.end() && it->second == i) occupied_.erase(it);
  }
}

// parent_goes: the parent row that row |change| names is deleted or takes
// another key in this flush (an insert over that row would stay with the
// old parent).
bool Planner::parent_goes(std::size_t change) const {
  const RowChange& c = changes_[change];
  auto link = parent_link(*c.table);
  if (!link || !known(c.stored_known, link->child_column)) return false;
  std::vector<Cell> parent(link->parent->columns.size());
  parent[link->parent_column] = c.stored[link->child_column];
  auto held = occupied_.find(slot_of(*link->parent, 'p', {link->parent_column}, parent, ~0u));
  if (held == occupied_.end()) return false;
  const RowChange& p = changes_[held->second];
  return p.kind == ChangeKind::Delete ||
         (p.kind == ChangeKind::Update && known(p.given, link->parent_column));
}

bool Planner::pending(std::size_t change) const {
  return node_of_[change] != kNone && !nodes_[node_of_[change]].done;
}

// make_nodes makes one node a change, an insert that takes the primary key
// a delete of its table frees becoming one node with that delete.
void Planner::make_nodes() {
  std::unordered_map<std::string, std::size_t> deleted_pk;
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    const RowChange& c = changes_[i];
    if (c.kind != ChangeKind::Delete) continue;
    std::string pk = slot_of(*c.table, 'p', c.table->primary_key(), c.stored, c.stored_known);
    if (!pk.empty()) deleted_pk.emplace(pk, i);
  }
  std::vector<bool> merged(changes_.size());
  if (!deleted_pk.empty()) {
    for (std::size_t i = 0; i < changes_.size(); ++i) {
      const RowChange& c = changes_[i];
      if (c.kind != ChangeKind::Insert) continue;
      auto it = deleted_pk.find(slot_of(*c.table, 'p', c.table->primary_key(), c.row, ~0u));
      if (it == deleted_pk.end() || merged[it->second] || parent_goes(it->second)) continue;
      merged[it->second] = merged[i] = true;
      Node n;
      n.change = i;
      n.replaces = it->second;
      n.kind = ChangeKind::Update;
      nodes_.push_back(n);
    }
  }
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    if (merged[i]) continue;
    Node n;
    n.change = i;
    n.kind = changes_[i].kind;
    nodes_.push_back(n);
  }
  const std::vector<Action> order = customary_order(changes_, scope_);
  auto position = [&](const Table* t, bool deletes) {
    const auto kind = deletes ? Action::Kind::Delete : Action::Kind::Save;
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i].kind == kind && order[i].table == t) return i;
    return order.size();
  };
  for (std::size_t k = 0; k < nodes_.size(); ++k) {
    Node& n = nodes_[k];
    const RowChange& c = changes_[n.change];
    n.table = c.table;
    node_of_[n.change] = k;
    if (n.replaces != kNone) node_of_[n.replaces] = k;
    n.action = position(c.table, n.kind == ChangeKind::Delete);
    n.within = n.kind == ChangeKind::Insert ? 1 : 0;
    if (n.kind == ChangeKind::Delete || !child_link(*c.table)) continue;
    ColumnMask known_after = 0;
    std::vector<Cell> after = after_row(n, known_after);
    std::string pk = slot_of(*c.table, 'p', c.table->primary_key(), after, known_after);
    auto held = occupied_.find(pk);
    if (!pk.empty() && (held == occupied_.end() || held->second != row_of(n)))
      takers_.emplace(pk, n.change);
  }
}

bool Planner::before(std::size_t a, std::size_t b) const {
  const Node& x = nodes_[a];
  const Node& y = nodes_[b];
  if (x.action != y.action) return x.action < y.action;
  if (x.within != y.within) return x.within < y.within;
  if (x.kind == ChangeKind::Insert)
    return changes_[x.change].sequence < changes_[y.change].sequence;
  // Updates and deletes by primary key as stored.
  const RowChange& cx = changes_[row_of(x)];
  const RowChange& cy = changes_[row_of(y)];
  for (int col : x.table->primary_key()) {
    int c = compare_values(x.table->columns[col], cx.stored[col], cy.stored[col]);
    if (c) return c < 0;
  }
  return a < b;
}

// after_row: the row node |n| writes, as far as it is known.
std::vector<Cell> Planner::after_row(const Node& n, ColumnMask& known_after) const {
  const RowChange& c = changes_[n.change];
  std::vector<Cell> row;
  if (n.kind == ChangeKind::Insert) {
    known_after = ~ColumnMask{0};
    row = c.row;
  } else {
    const std::size_t r = row_of(n);
    row = rows_[r];
    known_after = known_[r];
    for (std::size_t col = 0; col < row.size(); ++col) {
      const int k = static_cast<int>(col);
      if (known(c.given, k) && col < c.row.size()) {
        row[col] = c.row[col];
        known_after |= column_bit(k);
      } else if (known(parked_[r], k)) {
        row[col] = parked_values_[r][col];
      }
    }
  }
  if (auto fk = parent_key(n)) {
    row[parent_link(*n.table)->child_column] = *fk;
    known_after |= column_bit(parent_link(*n.table)->child_column);
  }
  return row;
}

// parent_key: the key a child row takes from the parent change its
// relationship names, as that parent's row holds it now (nothing when
// there is no such parent, or its row is not there).
std::optional<Cell> Planner::parent_key(const Node& n) const {
  const RowChange& c = changes_[n.change];
  if (!c.parent || *c.parent >= changes_.size()) return std::nullopt;
  auto link = parent_link(*n.table);
  const std::size_t p = *c.parent;
  if (!link || changes_[p].table != link->parent || !exists_[p] ||
      !known(known_[p], link->parent_column))
    return std::nullopt;
  return rows_[p][link->parent_column];
}

// block_of: what node |n| waits for, or nothing when it may run now.
Block Planner::block_of(const Node& n) {
  if (n.kind == ChangeKind::Delete) {
    std::vector<Cell> none;
    return parent_block(n, none, 0);
  }
  ColumnMask after_known = 0;
  std::vector<Cell> after = after_row(n, after_known);
  const std::size_t r = row_of(n);
  // A value it takes that another row holds, as long as that row moves.
  for (auto& s : slots_of(*n.table, after, after_known)) {
    auto it = occupied_.find(s);
    if (it != occupied_.end() && it->second != r && pending(it->second)) return {it->second, s};
  }
  if (Block b = child_block(n, after, after_known); b.change != kNone) return b;
  return parent_block(n, after, after_known);
}

// child_block: a row that names a new parent waits for the change that makes
// that parent.
Block Planner::child_block(const Node& n, const std::vector<Cell>& after, ColumnMask after_known) {
  auto link = parent_link(*n.table);
  if (!link) return {};
  if (const auto& p = changes_[n.change].parent; p && !parent_key(n) && pending(*p))
    return {*p, {}};  // its parent row is not there yet
  if (!known(after_known, link->child_column)) return {};
  const Cell& fk = after[link->child_column];
  const std::size_t r = row_of(n);
  const Column& col = n.table->columns[link->child_column];
  if (fk.kind == Cell::Kind::Null || (exists_[r] && known(known_[r], link->child_column) &&
                                      same_value(col, rows_[r][link->child_column], fk)))
    return {};
  std::vector<Cell> parent(link->parent->columns.size());
  parent[link->parent_column] = fk;
  std::string slot = slot_of(*link->parent, 'p', {link->parent_column}, parent, ~0u);
  if (slot.empty()) return {};
  if (auto held = occupied_.find(slot); held != occupied_.end()) {
    // The parent row that holds the key now stays with it, unless its own
    // change takes it away.
    const std::size_t p = held->second;
    if (!pending(p)) return {};
    const Node& pn = nodes_[node_of_[p]];
    if (pn.replaces == p) return {};
    if (pn.kind != ChangeKind::Delete) {
      ColumnMask k = 0;
      std::vector<Cell> prow = after_row(pn, k);
      if (slot_of(*link->parent, 'p', {link->parent_column}, prow, k) == slot) return {};
    }
  }
  auto it = takers_.find(slot);
  if (it != takers_.end() && pending(it->second) && it->second != n.change) return {it->second, {}};
  return {};
}

// parent_block: a parent row that goes, or changes the key its children
// name, waits for the children that leave it for another parent, and for
// the rows that hold the keys its staying children will be moved to.
Block Planner::parent_block(const Node& n, const std::vector<Cell>& after, ColumnMask after_known) {
  auto link = child_link(*n.table);
  const std::size_t r = row_of(n);
  if (!link || !exists_[r] || !known(known_[r], link->parent_column)) return {};
  const int pc = link->parent_column;
  const Cell& from = rows_[r][pc];
  const bool deletes = n.kind == ChangeKind::Delete;
  std::optional<Cell> to;
  if (!deletes) {
    if (!known(after_known, pc) || same_value(n.table->columns[pc], from, after[pc])) return {};
    to = after[pc];
  }
  const Table& child = *link->child;
  const int fc = link->child_column;
  const Column& fk_col = child.columns[fc];
  auto found = children_.find(cell_text(fk_col, from));
  if (found == children_.end()) return {};
  for (std::size_t c : found->second) {
    if (!exists_[c] || !known(known_[c], fc) || !same_value(fk_col, rows_[c][fc], from)) continue;
    if (!pending(c) || nodes_[node_of_[c]].kind == ChangeKind::Delete) continue;
    ColumnMask child_known = 0;
    std::vector<Cell> child_after = after_row(nodes_[node_of_[c]], child_known);
    const auto& named = changes_[c].parent;
    const bool leaves = named ? *named != r && *named != n.change
                              : known(changes_[c].given, fc) &&
                                    !same_value(fk_col, child_after[fc], from) &&
                                    !(to && same_value(fk_col, child_after[fc], *to));
    if (leaves) return {c, {}};
    if (!to) continue;
    // It moves along: the key it will have must be free.
    std::vector<Cell> moved = rows_[c];
    moved[fc] = *to;
    std::string pk = slot_of(child, 'p', child.primary_key(), moved, known_[c]);
    auto it = occupied_.find(pk);
    if (!pk.empty() && it != occupied_.end() && it->second != c && pending(it->second))
      return {it->second, pk};
  }
  return {};
}

void Planner::order() {
  auto later = [this](std::size_t a, std::size_t b) { return before(b, a); };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> ready(later);
  for (std::size_t n = 0; n < nodes_.size(); ++n) ready.push(n);
  std::vector<std::size_t> waiting;
  std::size_t left = nodes_.size();
  auto wake = [&] {
    for (std::size_t w : waiting) ready.push(w);
    waiting.clear();
  };
  while (left > 0) {
    if (ready.empty()) {
      // Each waits for another: park a row that holds a value another
      // takes, or, when none can be parked, go on in the customary order.
      std::sort(waiting.begin(), waiting.end(), [this](auto a, auto b) { return before(a, b); });
      bool parked = false;
      for (std::size_t w : waiting) {
        Block b = block_of(nodes_[w]);
        if (!b.slot.empty() && (parked = park(b.change, b.slot))) break;
      }
      if (!parked) {
        std::size_t first = waiting.front();
        waiting.erase(waiting.begin());
        nodes_[first].done = true;
        --left;
        emit(first);
      }
      wake();
      continue;
    }
    std::size_t n = ready.top();
    ready.pop();
    if (nodes_[n].done) continue;
    if (Block b = block_of(nodes_[n]); b.change != kNone) {
      // What it waits for goes first, when it can; else it waits.
      if (pull(node_of_[b.change], 0, left)) {
        ready.push(n);
        wake();
      } else {
        waiting.push_back(n);
      }
      continue;
    }
    nodes_[n].done = true;
    --left;
    emit(n);
    wake();
  }
}

// pull runs node |k| ahead of its turn, and first what it waits for in
// turn; false when that cannot run now (a ring, or a wait too deep).
bool Planner::pull(std::size_t k, int depth, std::size_t& left) {
  if (k == kNone || nodes_[k].done || depth > 8) return false;
  if (Block b = block_of(nodes_[k]); b.change != kNone) {
    if (!pull(node_of_[b.change], depth + 1, left)) return false;
    if (block_of(nodes_[k]).change != kNone) return false;
  }
  nodes_[k].done = true;
  --left;
  emit(k);
  return true;
}

// park moves row |change| to temporary values of one column of |slot|'s
// constraint, so that what waits for that value may go first; its own
// step later writes the columns back.
bool Planner::park(std::size_t change, const std::string& slot) {
  const Table& t = *changes_[change].table;
  if (!exists_[change]) return false;
  const bool pk = slot.size() > t.name.size() + 1 && slot[t.name.size() + 1] == 'p';
  auto fk = parent_link(t);
  for (int col : pk ? t.primary_key() : unique_columns(t)) {
    if ((fk && fk->child_column == col) || !known(known_[change], col)) continue;
    auto v = park_value(t.columns[col]);
    if (!v) continue;
    if (parked_values_[change].empty()) parked_values_[change] = rows_[change];
    if (!known(parked_[change], col)) parked_values_[change][col] = rows_[change][col];
    parked_[change] |= column_bit(col);
    Step step;
    step.kind = Step::Kind::Park;
    step.columns = {col};
    step.values = {*v};
    run_step(std::move(step), change);
    return true;
  }
  return false;
}

void Planner::emit(std::size_t node) {
  const Node& n = nodes_[node];
  const RowChange& c = changes_[n.change];
  Step step;
  ColumnMask after_known = 0;
  const std::vector<Cell> after = after_row(n, after_known);
  auto link = parent_link(*c.table);
  const int fk = link && parent_key(n) ? link->child_column : -1;
  auto set_columns = [&](ColumnMask given, std::size_t row) {
    const auto pk = c.table->primary_key();
    for (std::size_t col = 0; col < c.row.size(); ++col) {
      const int k = static_cast<int>(col);
      const bool is_pk = std::find(pk.begin(), pk.end(), k) != pk.end();
      bool set = (known(given, k) && !(n.replaces != kNone && is_pk)) || known(parked_[row], k);
      if (k == fk)
        set = !exists_[row] || !known(known_[row], k) ||
              !same_value(c.table->columns[k], rows_[row][k], after[col]);
      if (set) {
        step.columns.push_back(k);
        step.values.push_back(after[col]);
      }
    }
  };
  if (n.replaces != kNone && exists_[n.replaces] &&
      row_key_text(*c.table, rows_[n.replaces]) != row_key_text(*c.table, after)) {
    // A cascade moved the row the insert would write over: the delete and
    // the insert run as they are.
    Step gone;
    gone.kind = Step::Kind::Delete;
    run_step(std::move(gone), n.replaces);
  }
  if (n.replaces != kNone && exists_[n.replaces]) {
    // The insert writes over the row the delete would have removed.
    const std::size_t r = n.replaces;
    rows_[n.change] = rows_[r];
    known_[n.change] = known_[r];
    parked_[n.change] = parked_[r];
    parked_values_[n.change] = parked_values_[r];
    vacate(r);
    exists_[r] = false;
    exists_[n.change] = true;
    occupy(n.change);
    step.kind = Step::Kind::Update;
    step.replaces = r;
    set_columns(c.given, n.change);
  } else if (n.kind == ChangeKind::Insert || n.replaces != kNone) {
    step.kind = Step::Kind::Insert;
    for (std::size_t col = 0; col < c.row.size(); ++col)
      step.columns.push_back(static_cast<int>(col));
    step.values = c.row;
    if (fk >= 0) step.values[fk] = after[fk];
  } else if (n.kind == ChangeKind::Update) {
    step.kind = Step::Kind::Update;
    set_columns(c.given, n.change);
  } else {
    step.kind = Step::Kind::Delete;
  }
  run_step(std::move(step), n.change);
}

// run_step adds |step| to the plan and follows it in the rows: where the
// row is, which values it holds, and what the database's cascades do to
// the rows of the other changes.
void Planner::run_step(Step step, std::size_t change) {
  const Table& t = *changes_[change].table;
  step.change = change;
  if (step.kind != Step::Kind::Insert) {
    if (!exists_[change]) return;  // gone with its parent already
    step.where = pk_of(change);
  }
  std::vector<Cell> before = rows_[change];
  bool deleted = false;
  vacate(change);
  switch (step.kind) {
    case Step::Kind::Insert:
      rows_[change] = step.values;
      known_[change] = ~ColumnMask{0};
      exists_[change] = true;
      break;
    case Step::Kind::Update:
    case Step::Kind::Park:
      for (std::size_t k = 0; k < step.columns.size(); ++k) {
        rows_[change][step.columns[k]] = step.values[k];
        known_[change] |= column_bit(step.columns[k]);
      }
      if (step.kind == Step::Kind::Update) parked_[change] = 0;
      break;
    case Step::Kind::Delete:
      exists_[change] = false;
      deleted = true;
      break;
  }
  occupy(change);
  if (!deleted) index_child(change);
  cascade(step, t, before, rows_[change], deleted);
  plan_.steps.push_back(std::move(step));
}

void Planner::cascade(const Step& step, const Table& t, const std::vector<Cell>& before,
                      const std::vector<Cell>& after, bool deleted) {
  plan_.cascades.emplace_back();
  auto link = child_link(t);
  if (!link || step.kind == Step::Kind::Insert) return;
  const int col = link->parent_column;
  const Cell& from = before[col];
  if (from.kind == Cell::Kind::Null) return;
  if (!deleted && same_value(t.columns[col], from, after[col])) return;
  const ForeignKey& fk = *link->child->foreign_key;
  if (deleted ? fk.on_delete != "CASCADE" : fk.on_update != "CASCADE") return;
  Cascade effect{*link, deleted, from, deleted ? Cell::null() : after[col]};
  const Column& child_col = link->child->columns[link->child_column];
  auto found = children_.find(cell_text(child_col, from));
  if (found != children_.end()) {
    std::vector<std::size_t> moved = std::move(found->second);
    children_.erase(found);
    for (std::size_t i : moved) {
      // Each holder of the key, as long as it still names that parent.
      if (!exists_[i] || !same_value(child_col, rows_[i][link->child_column], from)) continue;
      vacate(i);
      if (deleted) {
        exists_[i] = false;
      } else {
        rows_[i][link->child_column] = effect.to;
        occupy(i);
        children_[cell_text(child_col, effect.to)].push_back(i);
      }
    }
  }
  plan_.cascades.back() = std::move(effect);
}

// index_child notes under its foreign key a row of a child table that the
// file holds now.
void Planner::index_child(std::size_t i) {
  const Table& t = *changes_[i].table;
  auto link = parent_link(t);
  if (!link || !exists_[i] || !known(known_[i], link->child_column)) return;
  const Cell& fk = rows_[i][link->child_column];
  if (fk.kind == Cell::Kind::Null) return;
  children_[cell_text(t.columns[link->child_column], fk)].push_back(i);
}

}  // namespace

bool same_value(const Column& column, const Cell& a, const Cell& b) {
  return cell_text(column, a) == cell_text(column, b);
}

std::string key_text(const Table& table, std::span<const Cell> pk_cells) {
  std::string s;
  const auto pk = table.primary_key();
  for (std::size_t i = 0; i < pk_cells.size() && i < pk.size(); ++i) {
    const Cell c = key_cell(table.columns[pk[i]], pk_cells[i]);
    switch (c.kind) {
      case Cell::Kind::Null:
        s += 'n';
        break;
      case Cell::Kind::Integer:
        s += 'i' + std::to_string(c.integer) + ';';
        break;
      case Cell::Kind::Text:
        s += 't' + std::to_string(c.text.size()) + ':' + c.text;
        break;
    }
  }
  return s;
}

std::vector<Cell> key_cells(std::string_view key) {
  std::vector<Cell> out;
  std::size_t at = 0;
  auto number = [&](char end) {
    std::size_t stop = key.find(end, at);
    if (stop == std::string_view::npos) throw InvalidArgument("malformed row key");
    auto n = parse_integer(key.substr(at, stop - at));
    if (!n) throw InvalidArgument("malformed row key");
    at = stop + 1;
    return *n;
  };
  while (at < key.size()) {
    const char kind = key[at++];
    if (kind == 'n') {
      out.push_back(Cell::null());
    } else if (kind == 'i') {
      out.push_back(Cell::of(number(';')));
    } else if (kind == 't') {
      const auto size = static_cast<std::size_t>(number(':'));
      if (size > key.size() - at) throw InvalidArgument("malformed row key");
      out.push_back(Cell::of(std::string(key.substr(at, size))));
      at += size;
    } else {
      throw InvalidArgument("malformed row key");
    }
  }
  return out;
}

std::string row_key_text(const Table& table, std::span<const Cell> row) {
  std::vector<Cell> pk;
  for (int col : table.primary_key()) pk.push_back(row[col]);
  return key_text(table, pk);
}

Plan plan_flush(std::span<const RowChange> changes, const FlushScope& scope) {
  return Planner(changes, scope).run();
}

std::string step_sql(const Table& table, const Step& step) {
  switch (step.kind) {
    case Step::Kind::Insert:
      return table.insert_sql();
    case Step::Kind::Update:
    case Step::Kind::Park:
      return step.columns.empty() ? std::string() : table.update_sql(step.columns);
    case Step::Kind::Delete:
      return table.delete_sql();
  }
  return {};
}

void bind_step(Statement& stmt, const Table& table, const Step& step, ColumnCipher& cipher) {
  int at = 1;
  for (std::size_t k = 0; k < step.columns.size(); ++k)
    bind_cell(stmt, at++, table.columns[step.columns[k]], step.values[k], cipher);
  const auto pk = table.primary_key();
  for (std::size_t k = 0; k < step.where.size(); ++k)
    bind_cell(stmt, at++, table.columns[pk[k]], step.where[k], cipher);
}

std::optional<Cell> child_fate(const Plan& plan, const Link& link, const Cell& fk) {
  Cell now = fk;
  const Column& col = link.child->columns[link.child_column];
  for (const auto& c : plan.cascades) {
    if (!c || c->link.child != link.child || !same_value(col, now, c->from)) continue;
    if (c->deletes) return std::nullopt;
    now = c->to;
  }
  return now;
}

void Journal::inserted(std::uint64_t handle) {
  Entry& e = entries_[handle];
  e.inserted = true;
  e.deleted = false;
}

void Journal::updated(std::uint64_t handle, const std::string& old_key) {
  auto [it, fresh] = entries_.try_emplace(handle);
  if (fresh) it->second.original_key = old_key;
}

void Journal::deleted(std::uint64_t handle, const std::string& old_key) {
  auto [it, fresh] = entries_.try_emplace(handle);
  if (fresh) it->second.original_key = old_key;
  it->second.deleted = true;
}

const Journal::Entry* Journal::find(std::uint64_t handle) const {
  auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::uint64_t, Journal::Undo>> Journal::undo() const {
  std::vector<std::pair<std::uint64_t, Undo>> out;
  out.reserve(entries_.size());
  for (const auto& [handle, e] : entries_)
    out.emplace_back(handle, e.inserted ? Undo::Forget : Undo::Restore);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second == Undo::Forget : a.first < b.first;
  });
  return out;
}

}  // namespace velna::store
