// The local store's core: column cipher, catalogue DDL, row cells, store
// paths, migrations and connections, on real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "velna/crypto/digest.h"
#include "velna/error.h"
#include "velna/hex.h"
#include "velna/store/cipher.h"
#include "velna/store/migrations.h"
#include "velna/store/paths.h"
#include "velna/store/rows.h"
#include "velna/store/schema.h"
#include "velna/store/sqlite.h"

namespace velna::store {
namespace {

namespace fs = std::filesystem;

// The 32 bytes 0, 1, ..., 31 in order. Every cipher and row test here uses this fixed key, so
// stored texts are the same on every run and can be compared with written-down values.
Bytes counting_key() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

using test::TempDir;

// Ciphertexts that the reference encrypted column type writes for these
// values under the key 00 01 02 .. 1f.
TEST(ColumnCipher, MatchesReferenceCiphertexts) {
  // Each case pairs a plaintext with the base64 text the column should hold. The loop checks both
  // directions, so a mismatch in encryption or in decryption is caught on its own.
  struct Case {
    std::string text, stored;
  } cases[] = {
      {"", "51Rt9H+obwkPO4FlB8AiXg=="},
      {"abc", "Yh8Yl02IKZiw4+gyiPwLww=="},
      {"0123456789abcdef", "ET0V55RguZphSg7l6zmEev1/UmywdkKzRv+v/ClN9Uo="},
      {"true", "ysbiw51kWwmWskRcsDH0iw=="},
      {"h\xc3\xa9llo w\xc3\xb6rld, a longer value of text",
       "1XpJqKxVmZW+LynauievsVS3Drubci+7W6Pct5QYa1tSun4y5clkvrq5tfU4MzO5"},
  };
  // One cipher object serves every case. Identical outputs across calls show that encryption here
  // depends only on the key and the text.
  ColumnCipher cipher(counting_key());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cipher.encrypt(c.text), c.stored);
    EXPECT_EQ(cipher.decrypt(c.stored), c.text);
  }
}

TEST(ColumnCipher, RefusesWhatItCannotGiveBack) {
  ColumnCipher cipher(counting_key());
  // The text is padded with '*' (see the test below), so a trailing '*' could not be told from
  // padding and would be lost on decryption. Values ending in '*' are therefore refused, while a
  // leading '*' is fine.
  EXPECT_THROW(cipher.encrypt("a*"), InvalidArgument);
  EXPECT_THROW(cipher.encrypt("*"), InvalidArgument);
  EXPECT_NO_THROW(cipher.encrypt("*a"));
  // Each stored text is malformed in a different way: a length that is not a multiple of four, too
  // many '=' signs, too few bytes for one block, a character outside the base64 alphabet, and
  // padding at the start. All of them must surface as DecryptionError.
  for (std::string bad :
       {"abc", "Yh8Yl02IKZiw4+gyiPwLw===", "Yh8Yl02I", "Yh8Yl02IKZiw4+gyiPwL!w==", "=AAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(cipher.decrypt(bad), DecryptionError);
  }
  // same_key compares the raw database key, not the derived hash. Any other 32 bytes give false.
  EXPECT_TRUE(cipher.same_key(counting_key()));
  EXPECT_FALSE(cipher.same_key(Bytes(32, 0)));
}

// The cipher against OpenSSL's own AES-256-CBC (key and IV from SHA-256 of
// the database key, "*" padding) for every length up to four blocks.
TEST(ColumnCipher, IsCbcWithTheFixedIvForEveryLength) {
  const Bytes key = counting_key();
  std::uint8_t hash[32];
  // The SHA-256 of the database key serves as both the AES-256 key (all 32 bytes) and the CBC IV
  // (the first 16 bytes, which is all EVP reads for this cipher). This matches the cipher's fixed
  // IV.
  digest(HashKind::Sha256, key, hash);
  ColumnCipher cipher(key);
  // Lengths 0 through 64 include the empty text and every exact multiple of the 16-byte block up
  // to four blocks.
  for (std::size_t n = 0; n <= 64; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    // Between 1 and 16 '*' are always added. For example, n = 5 gets 11 and n = 16 gets a whole
    // block of 16, so the input is never empty and always a whole number of blocks.
    std::string padded = text + std::string(16 - n % 16, '*');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_TRUE(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, hash, hash));
    // OpenSSL's own padding is off because the text is already padded by hand. With a
    // block-multiple input, the single update call writes every block, so no final call is made.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(padded.size());
    int len = 0;
    ASSERT_TRUE(EVP_EncryptUpdate(ctx, out.data(), &len,
                                  reinterpret_cast<const unsigned char*>(padded.data()),
                                  static_cast<int>(padded.size())));
    EVP_CIPHER_CTX_free(ctx);
    const std::string stored = cipher.encrypt(text);
    EXPECT_EQ(stored, base64_encode(out)) << n;
    EXPECT_EQ(cipher.decrypt(stored), text) << n;
    // decrypt_to must replace what the string already held. Starting from unrelated text shows it
    // does not append.
    std::string reused = "left over from before";
    cipher.decrypt_to(stored, reused);
    EXPECT_EQ(reused, text) << n;
  }
}

TEST(Base64, RoundTripsEveryTailLength) {
  // Lengths 0 to 7 give every remainder modulo 3, so the encoder is exercised with zero, one and
  // two '=' signs. The bytes from 0xf0 upward have their high bits set.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(0xf0 + i);
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
  }
  // Two bytes are one short of a three-byte group, so the encoding ends in a single '='.
  EXPECT_EQ(base64_encode(as_bytes("ab")), "YWI=");
}

TEST(Catalogue, EmitsTheDatabaseFilesDdl) {
  // The expected DDL is compared character for character, including the tab, newline and ", "
  // layout. The CreatesMissingTablesOnce test below compares it with the SQL stored in
  // sqlite_master. "index" is quoted because INDEX is an SQL keyword.
  EXPECT_EQ(find_table("keys")->create_sql(),
            "CREATE TABLE keys (\n\tid INTEGER NOT NULL, \n\tuser_id BLOB NOT NULL, \n\tactive "
            "BLOB NOT NULL, "
            "\n\tkey_type BLOB NOT NULL, \n\tpub_key BLOB NOT NULL, \n\t\"index\" BLOB NOT NULL, "
            "\n\tPRIMARY KEY "
            "(id), \n\tUNIQUE (user_id, key_type, \"index\")\n)");
  EXPECT_EQ(find_table("keys")->index_sql(),
            std::vector<std::string>{"CREATE INDEX ix_keys_user_id ON keys (user_id)"});
  EXPECT_EQ(
      find_table("container_accesses")->create_sql(),
      "CREATE TABLE container_accesses (\n\tuser_id BLOB NOT NULL, \n\tcontainer_id BLOB NOT NULL, "
      "\n\tcreated_at BLOB, \n\tcreated_by BLOB, \n\tmodified_at BLOB, \n\tmodified_by BLOB, "
      "\n\tpermissions "
      "BLOB NOT NULL, \n\texpires_at BLOB, \n\tkey_blob BLOB NOT NULL, \n\tPRIMARY KEY (user_id, "
      "container_id), \n\tFOREIGN KEY(container_id) REFERENCES containers (id) ON DELETE CASCADE "
      "ON UPDATE "
      "CASCADE\n)");
  EXPECT_EQ(find_table("users")->create_sql(),
            "CREATE TABLE users (\n\tid BLOB NOT NULL, \n\tPRIMARY KEY (id)\n)");
  EXPECT_EQ(find_table("keys")->insert_sql(),
            "INSERT INTO keys (id, user_id, active, key_type, pub_key, \"index\") VALUES (?, ?, ?, "
            "?, ?, ?)");
  EXPECT_EQ(find_table("container_accesses")->delete_sql(),
            "DELETE FROM container_accesses WHERE user_id = ? AND container_id = ?");
  EXPECT_EQ(find_table("keys")->autoincrement(), 0);
  // The loop covers every column of every local table. written_true holds for exactly one of them:
  // keys.active.
  for (const auto& t : local_tables())
    for (const auto& c : t.columns)
      EXPECT_EQ(c.written_true, t.name == "keys" && c.name == "active") << t.name << "." << c.name;
  EXPECT_EQ(find_table("containers")->autoincrement(), -1);
  // An unknown table name gives a null pointer rather than an exception.
  EXPECT_EQ(find_table("nothing"), nullptr);
}

// Tables are made once, with their indexes, and only those missing; a table
// whose DDL fails leaves nothing behind.
TEST(Catalogue, CreatesMissingTablesOnce) {
  TempDir dir;
  Connection c = Connection::open((dir.path() / "db").string(), true);
  const Table& keys = *find_table("keys");
  const Table& users = *find_table("users");
  EXPECT_FALSE(c.has_table("keys"));
  // create_missing returns true only when it made the table. A second call finds it and does
  // nothing.
  EXPECT_TRUE(create_missing(c, keys));
  EXPECT_FALSE(create_missing(c, keys));
  EXPECT_TRUE(c.has_table("keys"));
  EXPECT_FALSE(c.has_table("users"));
  // has_table counts only tables under their exact name. An index of the same database, or a name
  // with different case and a trailing space, does not count.
  EXPECT_FALSE(c.has_table("ix_keys_user_id"));  // an index is no table
  EXPECT_FALSE(c.has_table("KEYS "));
  // Rows in sqlite_master by rowid follow creation order, so the table is listed before its index.
  Statement objects = c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  std::vector<std::string> seen;
  while (objects.step())
    seen.push_back(std::string(objects.column_bytes(0)) + " " +
                   std::string(objects.column_bytes(1)) + ": " +
                   std::string(objects.column_bytes(2)));
  // Resetting ends the read, so no statement is left mid-query when the next tables are created.
  objects.reset();
  const std::vector<std::string> expected = {"table keys: " + keys.create_sql(),
                                             "index ix_keys_user_id: " + keys.index_sql().at(0)};
  // SQLite's own index for the UNIQUE constraint keeps no DDL.
  seen.erase(std::remove_if(seen.begin(), seen.end(),
                            [](const std::string& l) { return l.starts_with("index sqlite_"); }),
             seen.end());
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(create_missing(c, users));
  // Both the success path and the failure path below must end with no transaction left open.
  EXPECT_FALSE(c.in_transaction());

  // A table whose index cannot be made is rolled back whole.
  Table broken = users;
  broken.name = "broken";
  // With its id column indexed, the copied table wants an index named after table and column,
  // ix_broken_id, like ix_keys_user_id. Taking that name with a table makes CREATE INDEX fail
  // after CREATE TABLE has already run.
  broken.columns[0].indexed = true;
  c.exec("CREATE TABLE ix_broken_id (x INTEGER)");  // the index's name is taken
  EXPECT_THROW(create_missing(c, broken), DatabaseError);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_FALSE(c.has_table("broken"));
}

TEST(Catalogue, DatabaseAddresses) {
  const std::pair<std::string, std::string> files[] = {
      {"/home/u/.velna/zov.db", "sqlite:////home/u/.velna/zov.db"},
      {"relative/zov.db", "sqlite:///relative/zov.db"},
      {"", "sqlite:///"},
  };
  for (const auto& [path, url] : files) {
    EXPECT_EQ(sqlite_url(path), url);
    EXPECT_EQ(sqlite_path(url), path);
  }
  // Only that exact lowercase prefix at the very start is accepted. Any other scheme, a host, a
  // missing slash, a different case or a leading space is refused, and the message ends with the
  // address as given.
  for (const char* other :
       {"", "sqlite://", "sqlite://host/db", "postgresql:///db", "SQLITE:///x", " sqlite:///x"})
    try {
      sqlite_path(other);
      ADD_FAILURE() << other;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Only sqlite:/// addresses are supported: ") + other);
    }
}

TEST(ValueText, IntegersAndHex) {
  EXPECT_EQ(parse_integer("-42"), -42);
  EXPECT_EQ(parse_integer("+7"), 7);
  EXPECT_EQ(parse_integer("9223372036854775807"), INT64_MAX);
  // Parsing is strict: no leading space, no bare sign, no fraction and no word. One past INT64_MAX
  // fails instead of wrapping.
  for (std::string bad : {"", "-", "1.5", "True", " 1", "9223372036854775808"})
    EXPECT_FALSE(parse_integer(bad).has_value()) << bad;
  // Either case of hex digit is accepted. An odd count of digits, or a character that is not a hex
  // digit, gives no value.
  EXPECT_EQ(velna::hex::decode("00ffAb"), (std::vector<std::uint8_t>{0, 0xff, 0xab}));
  EXPECT_FALSE(velna::hex::decode("abc").has_value());
  EXPECT_FALSE(velna::hex::decode("zz").has_value());
}

// What integer and boolean columns hold, old rows' literals included.
TEST(ValueText, StoredIntegersAndBooleans) {
  // Stored integer text also accepts exactly "True" and "False" as 1 and 0. Any other spelling,
  // trailing space, exponent form, or value beyond 64 bits gives no value.
  const std::pair<std::string, std::optional<std::int64_t>> integers[] = {
      {"42", 42},   {"-1", -1},    {"True", 1}, {"False", 0}, {"true", {}},
      {"TRUE", {}}, {"True ", {}}, {"", {}},    {"1e3", {}},  {"18446744073709551616", {}},
  };
  for (const auto& [text, value] : integers) EXPECT_EQ(parse_stored_integer(text), value) << text;
  for (bool b : {true, false}) EXPECT_EQ(parse_boolean(boolean_text(b)), b);
  EXPECT_EQ(boolean_text(true), "true");
  EXPECT_EQ(boolean_text(false), "false");
  // parse_boolean is true only for the exact text "true". Every other text, "false" included,
  // reads as false.
  for (const char* other : {"", "True", "1", "yes", "true ", "false"})
    EXPECT_FALSE(parse_boolean(other)) << other;
}

// The value text of a date-time in UTC, as Python's isoformat() writes it
// for an aware datetime in timezone.utc, and read back as a stored column.
TEST(ValueText, UtcDateTimesAsIsoformatWritesThem) {
  // The cases cover a full microsecond part, a zero fraction (left out of the text entirely), the
  // first and last representable years, year 1 padded to four digits, and a leap day.
  struct Case {
    time::DateTime t;
    std::string text;
  } cases[] = {
      {{{2024, 5, 6}, 7, 8, 9, 123456}, "2024-05-06T07:08:09.123456+00:00"},
      {{{2024, 5, 6}, 7, 8, 9, 0}, "2024-05-06T07:08:09+00:00"},
      {{{1, 1, 1}, 0, 0, 0, 1}, "0001-01-01T00:00:00.000001+00:00"},
      {{{9999, 12, 31}, 23, 59, 59, 999999}, "9999-12-31T23:59:59.999999+00:00"},
      {{{2000, 2, 29}, 12, 0, 0, 500000}, "2000-02-29T12:00:00.500000+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_text(c.t), c.text);
    // Read back as a stored column, each text must give offset zero with no day or second carried
    // over. Printing it again must reproduce the text exactly.
    auto back = time::read_date_time(c.text, time::TextForm::StoredColumn);
    ASSERT_TRUE(back) << c.text;
    EXPECT_TRUE(back->has_offset && back->offset_seconds == 0 && !back->next_day &&
                !back->next_second)
        << c.text;
    EXPECT_EQ(utc_text(back->local), c.text);
  }
}

TEST(StorePaths, WorkedExampleAndSlicing) {
  // The hex SHA-384 digest is 96 characters long. The default cut gives 12 pieces of 8 characters.
  const std::string abc = hex_digest(HashKind::Sha384, as_bytes("abc"));
  auto c = cut_components(abc, kMaxFileNameLength, kMaxLevelsDeep);
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c.front(), "cb00753f");
  EXPECT_EQ(c.back(), "34c825a7");
  // Pieces of 16 give 96 / 16 = 6. Pieces of 10 give ten pieces, the last being the 6 that remain.
  EXPECT_EQ(cut_components(abc, 16, 12).size(), 6u);
  EXPECT_EQ(cut_components(abc, 10, 12).back().size(), 6u);  // 96 = 9 * 10 + 6
  // A negative level count drops that many pieces from the end: 12 - 10 leaves 2. Dropping 20
  // leaves nothing, as does a count of 0. A piece length of 0 is refused.
  EXPECT_EQ(cut_components(abc, 8, -10).size(), 2u);
  EXPECT_TRUE(cut_components(abc, 8, -20).empty());
  EXPECT_TRUE(cut_components(abc, 8, 0).empty());
  EXPECT_THROW(cut_components(abc, 0, 1), InvalidArgument);
  // Lengths at or beyond the digest give the whole digest as one piece, also
  // where a 64-bit length does not fit a 32-bit size_t.
  for (std::int64_t length : {std::int64_t{96}, std::int64_t{97}, (std::int64_t{1} << 32) + 8,
                              std::numeric_limits<std::int64_t>::max()}) {
    auto whole = cut_components(std::string(96, 'a'), length, 12);
    ASSERT_EQ(whole.size(), 1u) << length;
    EXPECT_EQ(whole[0].size(), 96u);
  }
  // The last piece takes whatever is left: 4 + 4 + 2 = 10.
  EXPECT_EQ(cut_components("0123456789", 4, 12), (std::vector<std::string>{"0123", "4567", "89"}));
}

// Integers beyond 64 bits: only encrypted integer columns keep them, as
// text; the plain ones (SQLite's own integers) refuse them by name.
TEST(Rows, WideIntegersOnlyInEncryptedColumns) {
  // Every integer or big-integer column is counted as plain or encrypted. Both counts must be
  // positive, so the test cannot pass with an empty loop.
  int plain = 0, encrypted = 0;
  for (const auto& t : local_tables())
    for (const auto& c : t.columns) {
      if (c.type != ValueType::Integer && c.type != ValueType::BigInteger) continue;
      const std::string name = std::string(t.name) + "." + std::string(c.name);
      if (c.encrypted) {
        ++encrypted;
        EXPECT_NO_THROW(check_wide_integer(t, c)) << name;
        continue;
      }
      ++plain;
      try {
        check_wide_integer(t, c);
        ADD_FAILURE() << name;
      } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Column " + name + " takes 64-bit integers.");
      }
    }
  EXPECT_GT(plain, 0);
  EXPECT_GT(encrypted, 0);
}

TEST(Rows, EncryptedCellsRoundTripAndConstraintsBite) {
  TempDir dir;
  // Every table and index is created, including the foreign key from container_accesses to
  // containers. The cascade checked further down relies on that key being enforced on this
  // connection.
  Connection db = Connection::open((dir.path() / "db").string(), true);
  for (const auto& t : local_tables()) {
    db.exec(t.create_sql());
    for (const auto& ix : t.index_sql()) db.exec(ix);
  }
  ColumnCipher cipher(counting_key());
  const Table& containers = *find_table("containers");
  const Table& access = *find_table("container_accesses");
  // Cells follow the table's column order: id, a nullable column, the integer at 2, further
  // nullable columns, the date-time text at 8 and the required text at 9.
  std::vector<Cell> row = {Cell::of(std::string(32, 'a')),
                           Cell::null(),
                           Cell::of(std::int64_t{12}),
                           Cell::null(),
                           Cell::null(),
                           Cell::null(),
                           Cell::null(),
                           Cell::null(),
                           Cell::of(std::string("2024-01-02T03:04:05+00:00")),
                           Cell::of(std::string("all"))};
  Statement ins = db.prepare(containers.insert_sql());
  // Parameters start at 1, as SQLite numbers them. The insert yields no row, so step returns
  // false.
  bind_row(ins, 1, containers, row, cipher);
  EXPECT_FALSE(ins.step());
  Statement sel = db.prepare("SELECT " + containers.columns_sql() + " FROM containers");
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(sel.column_kind(0), ColumnKind::Blob);
  // Column 0 is declared BLOB in the DDL and reads back as one. read_cell gives the integer at
  // column 2 as its value text "12", and a null stays null.
  EXPECT_EQ(read_cell(sel, 2, containers.columns[2], cipher).text, "12");
  EXPECT_EQ(read_cell(sel, 1, containers.columns[1], cipher).kind, Cell::Kind::Null);
  EXPECT_EQ(read_cell(sel, 8, containers.columns[8], cipher).text, "2024-01-02T03:04:05+00:00");
  // The read is reset before the connection writes again.
  sel.reset();

  // Repeating the primary key, and an access row naming no container.
  ins.reset();
  bind_row(ins, 1, containers, row, cipher);
  // Encryption is deterministic, so the same id gives the same stored bytes and the primary key
  // rejects the row when the statement steps.
  EXPECT_THROW(ins.step(), IntegrityError);
  // This access row names a container id that no container row has, so the foreign key rejects it.
  std::vector<Cell> entry = {Cell::of(std::string(32, 'b')),
                             Cell::of(std::string(32, 'c')),
                             Cell::null(),
                             Cell::null(),
                             Cell::null(),
                             Cell::null(),
                             Cell::of(std::int64_t{255}),
                             Cell::null(),
                             Cell::of(std::string(""))};
  Statement ins_access = db.prepare(access.insert_sql());
  bind_row(ins_access, 1, access, entry, cipher);
  EXPECT_THROW(ins_access.step(), IntegrityError);
  // Naming the container by its stored (deterministic) ciphertext works, and
  // deleting the container takes the access row with it.
  entry[1] = Cell::of(std::string(32, 'a'));
  ins_access.reset();
  bind_row(ins_access, 1, access, entry, cipher);
  EXPECT_FALSE(ins_access.step());
  // ON DELETE CASCADE removes the access row along with its container, so the count is 0.
  db.exec("DELETE FROM containers");
  Statement n = db.prepare("SELECT count(*) FROM container_accesses");
  ASSERT_TRUE(n.step());
  EXPECT_EQ(n.column_int64(0), 0);
  // A required column left empty.
  row[9] = Cell::null();
  ins.reset();
  bind_row(ins, 1, containers, row, cipher);
  EXPECT_THROW(ins.step(), IntegrityError);
  EXPECT_THROW(db.exec("SELECT * FROM nowhere"), DatabaseError);
}

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the next call.
void write_script(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(Migrations, AppliesTheChainOnceAndRecordsTheHead) {
  TempDir dir;
  // Scripts carry "-- revision:" and "-- down_revision:" header lines, with None marking the first
  // revision. notes.txt is skipped by its extension, since a .sql file without a header is
  // refused.
  fs::path scripts = dir.path() / "alembic";
  fs::create_directory(scripts);
  // File names need not sort in chain order.
  write_script(scripts / "b.sql",
               "-- revision: r2\n-- down_revision: r1\nCREATE TABLE t2 (x INTEGER);\n");
  write_script(scripts / "a.sql",
               "-- revision: r1\n-- down_revision: None\nCREATE TABLE t1 (x INTEGER);\n");
  write_script(scripts / "notes.txt", "not a script");
  std::string db = (dir.path() / "db").string();
  // upgrade runs r1 and then r2 and returns the head revision.
  EXPECT_EQ(upgrade(db, scripts.string()), "r2");
  // The second call runs nothing, still reports r2, and alembic_version keeps its single row.
  EXPECT_EQ(upgrade(db, scripts.string()), "r2");  // nothing to do the second time
  Connection c = Connection::open(db, false);
  EXPECT_EQ(current_version(c), "r2");
  Statement rows = c.prepare("SELECT count(*) FROM alembic_version");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_int64(0), 1);
  rows.reset();  // a statement left on a row keeps the file locked for writers

  write_script(scripts / "c.sql",
               "-- revision: r3\n-- down_revision: r2\nCREATE TABLE t3 (x INTEGER);\n");
  // Only r3 runs: the chain is followed onward from the recorded r2.
  EXPECT_EQ(upgrade(db, scripts.string()), "r3");
  // A failing script leaves the recorded revision where it was.
  write_script(scripts / "d.sql",
               "-- revision: r4\n-- down_revision: r3\nCREATE TABLE t1 (x INTEGER);\n");
  EXPECT_THROW(upgrade(db, scripts.string()), DatabaseError);
  // The connection opened earlier still reads the version after the failed upgrade.
  EXPECT_EQ(current_version(c), "r3");
}

TEST(Migrations, RefusesBrokenChainsAndUnknownRevisions) {
  TempDir dir;
  fs::path scripts = dir.path() / "alembic";
  fs::create_directory(scripts);
  // A header with no SQL is still a valid revision.
  write_script(scripts / "a.sql", "-- revision: r1\n-- down_revision: None\n");
  write_script(scripts / "b.sql", "-- revision: r2\n-- down_revision: r1\n");
  // Two revisions with the same down_revision form a branch, which load_revisions refuses.
  write_script(scripts / "c.sql", "-- revision: r3\n-- down_revision: r1\n");
  EXPECT_THROW(load_revisions(scripts.string()), InvalidArgument);  // a branch
  fs::remove(scripts / "c.sql");
  write_script(scripts / "c.sql", "-- revision: r3\n-- down_revision: r9\n");
  EXPECT_THROW(load_revisions(scripts.string()), InvalidArgument);  // does not link up
  fs::remove(scripts / "c.sql");
  write_script(scripts / "c.sql", "CREATE TABLE x (y);\n");
  EXPECT_THROW(load_revisions(scripts.string()), InvalidArgument);  // no header
  fs::remove(scripts / "c.sql");

  std::string db = (dir.path() / "db").string();
  {
    // The block closes this connection before upgrade opens its own.
    Connection c = Connection::open(db, false);
    c.exec(version_table_sql());
    // A recorded revision that no script defines stops upgrade, and the message quotes that
    // revision.
    c.exec("INSERT INTO alembic_version VALUES ('gone')");
  }
  try {
    upgrade(db, scripts.string());
    FAIL() << "an unknown revision must be refused";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Can't locate revision identified by 'gone'");
  }
}

// Integrity is PRAGMA integrity_check of the database at |path|.
std::string integrity(const std::string& path) {
  // An empty result gives "". The text is copied out before the statement and the connection go
  // away.
  Connection c = Connection::open(path, false);
  Statement check = c.prepare("PRAGMA integrity_check");
  return check.step() ? std::string(check.column_bytes(0)) : "";
}

// What the busy sleeps of the test below saw.
std::vector<std::int64_t> slept;
// set_busy_sleep takes a plain function pointer, which cannot capture, so the sleep functions
// reach the two connections through these globals.
Connection* waiter = nullptr;
Connection* holder = nullptr;
// It starts true and is ANDed at each sleep, so a single sleep without waiting_for_lock makes it
// false for good.
bool waiting_seen = true;

// Records each sleep in milliseconds and checks that the waiting connection reports its wait while
// the sleep happens.
void record_sleep(std::chrono::milliseconds time) {
  slept.push_back(time.count());
  waiting_seen = waiting_seen && waiter->waiting_for_lock();
}

// Committing during the third sleep frees the lock, so the next retry of the waiting statement
// succeeds.
void release_on_third_sleep(std::chrono::milliseconds time) {
  record_sleep(time);
  if (slept.size() == 3) holder->exec("COMMIT");
}

TEST(Connection, WaitsForAHeldLockThroughTheInstalledSleepUpToItsLimit) {
  TempDir dir;
  const std::string db = (dir.path() / "db").string();
  Connection held = Connection::open(db, false), waiting = Connection::open(db, false);
  held.exec("CREATE TABLE t (x INTEGER)");
  // BEGIN IMMEDIATE takes the write lock at once, so the other connection's INSERT meets
  // SQLITE_BUSY.
  held.exec("BEGIN IMMEDIATE");
  holder = &held;
  waiter = &waiting;
  // The previous sleep function is kept and restored at the end. The restore also returns the
  // function being replaced.
  BusySleep before = set_busy_sleep(&record_sleep);
  try {
    waiting.exec("INSERT INTO t VALUES (1)");
    ADD_FAILURE() << "a lock that stays held must fail the statement";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    EXPECT_STREQ(e.what(), "database is locked");
  }
  // Steps from 1 ms up to 100 ms, and never more than the limit in all.
  ASSERT_GE(slept.size(), 12u);
  EXPECT_EQ(std::vector<std::int64_t>(slept.begin(), slept.begin() + 4),
            (std::vector<std::int64_t>{1, 2, 5, 10}));
  std::int64_t total = 0;
  for (auto t : slept) total += t;
  EXPECT_EQ(total, kBusyTimeout.count());
  EXPECT_TRUE(waiting_seen);
  // The waiting flag is cleared once the failing statement has returned.
  EXPECT_FALSE(waiting.waiting_for_lock());

  // A lock let go while the statement sleeps: it goes on.
  slept.clear();
  set_busy_sleep(&release_on_third_sleep);
  waiting.exec("INSERT INTO t VALUES (2)");
  // Exactly three sleeps passed before the lock was freed. The count is 1 because the first INSERT
  // failed and only the second one went in.
  EXPECT_EQ(slept.size(), 3u);
  EXPECT_EQ(set_busy_sleep(before), &release_on_third_sleep);
  Statement count = held.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 1);
}

TEST(Connection, AChildOfForkLeavesItsParentsConnectionAndOpensItsOwn) {
  TempDir dir;
  const std::string db = (dir.path() / "db").string();
  Connection c = Connection::open(db, false);
  c.exec("CREATE TABLE t (x INTEGER)");
  // The uncommitted insert leaves an open write transaction with its rollback journal on disk.
  c.exec("BEGIN");
  c.exec("INSERT INTO t VALUES (1)");
  Statement count = c.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(fs::exists(db + "-journal"));
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    // The bits 1, 2 and 4 record which check failed, so the exit status tells the parent which one
    // it was.
    if (c.is_open() || c.in_transaction()) code |= 1;
    {
      // Gone in the child: neither finalized nor closed, so nothing of the
      // parent's transaction is rolled back or its journal removed.
      Statement left_statement = std::move(count);
      Connection left = std::move(c);
    }
    try {
      // The child's own connection reads 0 rows, since the parent's insert is not committed.
      Connection own = Connection::open(db, false);
      Statement q = own.prepare("SELECT count(*) FROM t");
      if (!own.is_open() || !q.step() || q.column_int64(0) != 0) code |= 2;
    } catch (...) {
      code |= 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A zero exit status means every check in the child passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The journal and the transaction outlive the child. The parent then commits, and the statement
  // it prepared earlier counts both rows.
  EXPECT_TRUE(fs::exists(db + "-journal"));
  EXPECT_TRUE(c.is_open() && c.in_transaction());
  c.exec("INSERT INTO t VALUES (2)");
  c.exec("COMMIT");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 2);
  count.reset();
  EXPECT_EQ(integrity(db), "ok");
}

TEST(Connection, NeverFollowsASymbolicLinkAtTheFileOrItsJournals) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "not a database";
  const std::string db = (dir.path() / "db").string();
  // The empty suffix is the database file itself. The others are SQLite's rollback journal, WAL
  // and shared-memory files, and each is tried as a link in turn.
  for (const char* at : {"", "-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(at);
    // Each round starts without the database file.
    fs::remove(db);
    fs::create_symlink(outside, db + at);
    try {
      Connection::open(db, false);
      ADD_FAILURE() << "not refused";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Path " + db + at + " is a symbolic link, which the ZOV does not follow.");
    }
    fs::remove(db + at);
  }
  // The link points at a file that does not exist. Open must refuse it without creating that file.
  fs::create_symlink(dir.path() / "missing", db);  // dangling: nothing made through it
  EXPECT_THROW(Connection::open(db, false), InvalidArgument);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  // A path with an embedded NUL byte, four characters long, cannot reach the C API intact and is
  // refused.
  EXPECT_THROW(Connection::open(std::string("db\0x", 4), false), InvalidArgument);
  // After every refused open, the linked-to file still holds exactly what was written to it.
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a database");
}

}  // namespace
}  // namespace velna::store
