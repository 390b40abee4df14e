// The fields of an event record and the lookup of an event object's member
// names.
#include "velna/schema/events.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace velna::schema::events {
namespace {

TEST(SchemaEvents, FieldsLoadEachAttributeOnce) {
  std::set<std::size_t> attributes;
  for (const EventField& f : kFields) {
    ASSERT_LT(f.attribute, kCount) << f.name;
    EXPECT_STREQ(kAttributes[f.attribute], f.name);
    attributes.insert(f.attribute);
  }
  EXPECT_EQ(attributes.size(), kCount);
  EXPECT_STREQ(kFields[kIdField].name, "id");
  EXPECT_STREQ(kFields[kIdField].load_from, "eventId");
}

TEST(SchemaEvents, EveryNameAndWireKeyFindsItsField) {
  struct Case {
    const char* text;
    const char* field;
    bool own_name;
  };
  const Case cases[] = {
      {"action", "action", true},
      {"changes", "changes", true},
      {"client_app_name", "client_app_name", true},
      {"clientAppName", "client_app_name", false},
      {"container_expired_at", "container_expired_at", true},
      {"containerExpiredAt", "container_expired_at", false},
      {"container_id", "container_id", true},
      {"containerId", "container_id", false},
      {"container_modified_at", "container_modified_at", true},
      {"containerModifiedAt", "container_modified_at", false},
      {"container_type", "container_type", true},
      {"containerType", "container_type", false},
      {"date", "date", true},
      {"id", "id", true},
      {"eventId", "id", false},
      {"related_user_id", "related_user_id", true},
      {"relatedUserId", "related_user_id", false},
      {"type", "type", true},
  };
  ASSERT_EQ(std::size(cases), kKeyCount);
  for (const Case& c : cases) {
    const std::size_t k = key_of(c.text);
    ASSERT_LT(k, kKeyCount) << c.text;
    EXPECT_EQ(kKeys[k].text, c.text);
    EXPECT_STREQ(kFields[kKeys[k].field].name, c.field) << c.text;
    EXPECT_EQ(kKeys[k].own_name, c.own_name) << c.text;
  }
}

TEST(SchemaEvents, OtherTextsFindNoField) {
  // Near misses of every length around the keys', other cases, a NUL inside,
  // and texts that share a key's slot.
  for (std::string_view t : {"",
                             "a",
                             "i",
                             "ID",
                             "Id",
                             "eventid",
                             "EventId",
                             "event_id",
                             "Type",
                             "types",
                             "dat",
                             "dates",
                             "action ",
                             " action",
                             "actioN",
                             "clientappname",
                             "containerid",
                             "container",
                             "containerIdx",
                             "related_user_i",
                             "relatedUserID",
                             "userId",
                             "details"}) {
    EXPECT_EQ(key_of(t), kKeyCount) << t;
  }
  EXPECT_EQ(key_of(std::string_view("id\0", 3)), kKeyCount);
  for (const Key& key : kKeys) {
    std::string changed(key.text);
    for (std::size_t i = 0; i < changed.size(); ++i) {
      std::string t = changed;
      t[i] = static_cast<char>(t[i] ^ 0x20);
      EXPECT_EQ(key_of(t), kKeyCount) << t;
    }
  }
}

TEST(SchemaEvents, SameTextComparesEveryByte) {
  // Lengths below, at and beyond a word, differing at each place in turn.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string a(n, 'x');
    EXPECT_TRUE(same_text(a, std::string(n, 'x')));
    EXPECT_FALSE(same_text(a, std::string(n + 1, 'x')));
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_FALSE(same_text(a, b)) << n << " " << i;
    }
  }
}

TEST(SchemaEvents, QuotedKeys) {
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    EXPECT_EQ(kQuotedKeys[k].view(), "\"" + std::string(kKeys[k].text) + "\"");
    EXPECT_EQ(kQuotedKeys[k].opening(), "\"" + std::string(kKeys[k].text) + "\":");
  }
}

TEST(SchemaEvents, ANameTakesOverItsWireKeyAndTheLastValueOfAKeyStands) {
  // For each field with a wire key: what a reader meeting the keys in turn
  // keeps, as a load that reads the name first and a key's last value.
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    const Key& key = kKeys[k];
    EXPECT_TRUE(takes_over(k, kNoKey)) << key.text;
    EXPECT_TRUE(takes_over(k, k)) << key.text;
    for (std::size_t other = 0; other < kKeyCount; ++other) {
      if (kKeys[other].field != key.field || other == k) continue;
      EXPECT_EQ(takes_over(k, other), key.own_name) << key.text << " after " << kKeys[other].text;
    }
  }
}

TEST(SchemaEvents, TheSchemaIsDeclaredFromTheFields) {
  const Definition d = definition();
  ASSERT_EQ(d.fields.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(d.fields[i].name, kFields[i].name);
    EXPECT_EQ(d.fields[i].load_from, kFields[i].load_from);
    EXPECT_EQ(d.fields[i].kind, kFields[i].kind);
    EXPECT_EQ(d.fields[i].allow_none, kFields[i].allow_none);
    EXPECT_FALSE(d.fields[i].required);
    EXPECT_EQ(d.fields[i].output_key(), kFields[i].name);
    // The null rule of the load is the one the page reader applies.
    const Step null = step_for(d.fields[i], Presence::Null, false);
    EXPECT_EQ(null.action, null_step(kFields[i].allow_none).action);
    EXPECT_EQ(null.message, null_step(kFields[i].allow_none).message);
  }
  ASSERT_EQ(d.post_load.size(), 1u);
  EXPECT_EQ(d.post_load[0].method, "make_event");
  EXPECT_FALSE(d.post_load[0].pass_many);
  EXPECT_TRUE(d.pre_load.empty());
  EXPECT_FALSE(d.strict);
}

}  // namespace
}  // namespace velna::schema::events
