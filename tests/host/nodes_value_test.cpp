// kes_nodes as a value type: copies, copy-on-write, lookup, kind changes,
// deep documents, allocation accounting and memory exhaustion.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kes_core.h"
#include "kes_core_testing.h"
#include "kes_nodes.h"
#include "kes_nodes_ext.h"
#include "node_helpers.h"
#include "nodes_internal.h"

namespace {


// The bytes of s in a block of exactly their size, not followed by a zero
// byte (a sanitizer sees a read past them).
std::vector<char> unterminated(std::string_view s) { return std::vector<char>(s.begin(), s.end()); }
std::string_view view(const std::vector<char>& v) { return std::string_view(v.data(), v.size()); }

JNode text_node(std::string_view s) {
  JNode n;
  jn_set_text(n, s);
  return n;
}

// Every test must give back all the memory it took.
class Nodes : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = host_live_blocks(); }
  void TearDown() override {
    JNode().child("x");  // releases whatever a test left in the scratch node
    host_fail_allocation(0);
    EXPECT_EQ(host_live_blocks(), blocks_);
  }
  size_t blocks_ = 0;
};

TEST_F(Nodes, CopiesAreIndependent) {
  JNode doc = parsed(R"({"a":[1,2,{"b":"a string longer than fourteen bytes"}],"c":"x"})");
  const std::string original = text_of(doc);

  JNode copy(doc);
  jn_at(copy.child("a"), 2).child("b").set_text("changed");
  EXPECT_EQ(text_of(doc), original);
  EXPECT_EQ(text_of(copy), R"({"a":[1,2,{"b":"changed"}],"c":"x"})");

  JNode assigned;
  assigned = doc;
  doc.child("a").append(number(3));
  EXPECT_EQ(text_of(assigned), original);
  EXPECT_EQ(text_of(doc), R"({"a":[1,2,{"b":"a string longer than fourteen bytes"},3],"c":"x"})");

  JNode moved;
  jn_move_assign(moved, assigned);
  EXPECT_EQ(text_of(moved), original);
  EXPECT_EQ(assigned.kind(), JNodeKind::Null);
  jn_move_assign(assigned, moved);
  EXPECT_EQ(text_of(assigned), original);

  JNode& self = assigned;
  assigned = self;
  jn_move_assign(assigned, self);
  EXPECT_EQ(text_of(assigned), original);
  // A member that holds children, onto itself: nothing changes, and nothing
  // is allocated.
  JNode& member = assigned.child("a");
  JNode& same = member;
  const size_t allocated = host_thread_allocated_bytes();
  member = same;
  jn_move_assign(member, same);
  EXPECT_EQ(host_thread_allocated_bytes(), allocated);
  EXPECT_EQ(text_of(assigned), original);
}

TEST_F(Nodes, ConstReadsDoNotUnshare) {
  JNode doc = parsed(R"({"list":[1,2,3]})");
  const JNode copy(doc);
  const size_t blocks = host_live_blocks();
  ASSERT_NE(jn_find(copy, "list"), nullptr);
  EXPECT_EQ(jn_integer_value(jn_at(*jn_find(copy, "list"), 1)), 2);
  EXPECT_EQ(host_live_blocks(), blocks);
  doc.child("list");  // a mutable access makes one private level
  EXPECT_EQ(host_live_blocks(), blocks + 1);
}

TEST_F(Nodes, AssignmentBetweenRelatives) {
  // A node assigned into its own child, and a child into its parent.
  // Assignment carries the name too, so the member is renamed afterwards.
  JNode doc = parsed(R"({"a":{"b":[1]}})");
  doc.child("a").child("b") = doc;
  EXPECT_EQ(text_of(doc), R"({"a":{"":{"a":{"b":[1]}}}})");
  jn_at(doc.child("a"), 0).rename("b");
  EXPECT_EQ(text_of(doc), R"({"a":{"b":{"a":{"b":[1]}}}})");
  doc = jn_at(doc, 0);  // takes the child's name "a" as well
  EXPECT_EQ(text_of(doc), R"({"b":{"a":{"b":[1]}}})");
  EXPECT_EQ(jn_name(doc), "a");
  doc.child("b").append(doc);
  EXPECT_EQ(text_of(doc), R"({"b":{"a":{"b":[1]},"a":{"b":{"a":{"b":[1]}}}}})");
  // Into a scalar member, so that below the copy's path lies a scalar.
  JNode pair = parsed(R"({"a":{"b":5}})");
  pair.child("a").child("b") = pair;
  EXPECT_EQ(text_of(pair), R"({"a":{"":{"a":{"b":5}}}})");
  // Into a member deeper than the first room for the path down to it.
  std::string deep = std::string(40, '[') + "7" + std::string(40, ']');
  JNode nested = parsed(deep.c_str());
  JNode* leaf = &nested;
  for (int level = 0; level < 40; ++level) leaf = &jn_at(*leaf, 0);
  *leaf = nested;
  EXPECT_EQ(text_of(nested), std::string(40, '[') + deep + std::string(40, ']'));

  JNode list = parsed("[[1],[2]]");
  jn_append_move(list, jn_at(list, 0));
  EXPECT_EQ(text_of(list), "[[1],[2],[1]]");
  jn_move_assign(list, jn_at(list, 1));
  EXPECT_EQ(text_of(list), "[2]");
}

TEST_F(Nodes, MovesIntoMembersEmptyTheSource) {
  // The source lies outside the tree it goes into: it is moved, not copied.
  JNode doc = parsed("[[0],{}]");
  JNode list = parsed("[1,2]");
  jn_move_assign(jn_at(doc, 0), list);
  EXPECT_EQ(list.kind(), JNodeKind::Null);
  JNode obj = parsed(R"({"a":[3]})");
  jn_append_move(jn_at(doc, 1), obj);
  EXPECT_EQ(obj.kind(), JNodeKind::Null);
  EXPECT_EQ(text_of(doc), R"([[1,2],{"":{"a":[3]}}])");
}

TEST_F(Nodes, ScalarsAndReadings) {
  JNode n;
  EXPECT_EQ(n.kind(), JNodeKind::Null);
  EXPECT_STREQ(n.node_name(), "");
  n.set_real(-2.75);
  EXPECT_FALSE(jn_is_integer(n));
  EXPECT_EQ(n.int_value(), -2);
  EXPECT_EQ(jn_integer_value(n), -2);
  n.set_real(1e300);
  EXPECT_EQ(n.int_value(), INT32_MAX);
  EXPECT_EQ(jn_integer_value(n), INT64_MAX);
  n.set_real(-1e300);
  EXPECT_EQ(n.int_value(), INT32_MIN);
  EXPECT_EQ(jn_integer_value(n), INT64_MIN);
  n.set_real(std::nan(""));
  EXPECT_EQ(n.int_value(), 0);
  EXPECT_EQ(jn_integer_value(n), 0);
  jn_set_integer64(n, INT64_MIN);
  EXPECT_TRUE(jn_is_integer(n));
  EXPECT_EQ(n.int_value(), INT32_MIN);
  EXPECT_EQ(jn_integer_value(n), INT64_MIN);
  EXPECT_EQ(jn_real_value(n), -9223372036854775808.0);
  jn_set_integer64(n, 3000000000);
  EXPECT_EQ(n.int_value(), INT32_MAX);
  EXPECT_FALSE(n.bool_value());
  n.set_boolean(true);
  EXPECT_TRUE(n.bool_value());
  EXPECT_EQ(jn_real_value(n), 0.0);
  EXPECT_EQ(jn_string_view(n), "");
  char* s = n.string_value();
  EXPECT_STREQ(s, "");
  host_free(s);

  const std::string with_zero("a\0b", 3);
  jn_set_text(n, with_zero);
  EXPECT_EQ(jn_string_view(n), with_zero);
  s = n.string_value();
  EXPECT_EQ(std::string(s, 3), with_zero);
  host_free(s);
  const std::string long_text(100, 'z');
  jn_set_text(n, long_text);
  EXPECT_EQ(jn_string_view(n), long_text);
  jn_set_text(n, jn_string_view(n).substr(50));  // from its own value
  EXPECT_EQ(jn_string_view(n), std::string(50, 'z'));
  jn_set_text(n, jn_string_view(n).substr(40));
  EXPECT_EQ(jn_string_view(n), std::string(10, 'z'));
}

// Numbers read as integers on both sides of each limit (2^31, 2^53, 2^63),
// and what every other kind reads as.
TEST_F(Nodes, ReadingsAtTheLimits) {
  const struct {
    double value;
    int32_t as_int;
    int64_t as_int64;
  } reals[] = {
      {2147483646.5, 2147483646, 2147483646},
      {2147483647.0, INT32_MAX, 2147483647},
      {2147483648.0, INT32_MAX, 2147483648},
      {-2147483648.0, INT32_MIN, -2147483648},
      {-2147483649.0, INT32_MIN, -2147483649},
      {-3e9, INT32_MIN, -3000000000},
      {9007199254740992.0, INT32_MAX, 9007199254740992},
      {9007199254740994.0, INT32_MAX, 9007199254740994},
      {9223372036854774784.0, INT32_MAX, 9223372036854774784},  // the last double below 2^63
      {9223372036854775808.0, INT32_MAX, INT64_MAX},            // 2^63
      {-9223372036854775808.0, INT32_MIN, INT64_MIN},
      {-9223372036854777856.0, INT32_MIN, INT64_MIN},           // the first double below -2^63
      {1e19, INT32_MAX, INT64_MAX},
      {-1e19, INT32_MIN, INT64_MIN},
      {-0.5, 0, 0},
      {std::numeric_limits<double>::infinity(), INT32_MAX, INT64_MAX},
      {-std::numeric_limits<double>::infinity(), INT32_MIN, INT64_MIN},
  };
  for (const auto& c : reals) {
    JNode n;
    n.set_real(c.value);
    EXPECT_EQ(n.int_value(), c.as_int) << c.value;
    EXPECT_EQ(jn_integer_value(n), c.as_int64) << c.value;
  }
  JNode fresh_number(JNodeKind::Number);
  EXPECT_TRUE(jn_is_integer(fresh_number));
  EXPECT_EQ(text_of(fresh_number), "0");

  // Every other kind reads as the number 0, and every kind but String as "".
  const JNode others[] = {JNode(), parsed("true"), parsed("\"short\""), text_node(std::string(100, 'x')),
                          parsed("[1,2]"), parsed(R"({"a":"b"})")};
  for (const JNode& n : others) {
    SCOPED_TRACE(text_of(n));
    EXPECT_EQ(n.int_value(), 0);
    EXPECT_EQ(jn_integer_value(n), 0);
    EXPECT_EQ(jn_real_value(n), 0.0);
    EXPECT_FALSE(jn_is_integer(n));
    if (n.kind() != JNodeKind::String) {
      EXPECT_EQ(jn_string_view(n), "");
      char* s = n.string_value();
      EXPECT_STREQ(s, "");
      host_free(s);
    }
  }
  // Numbers kept as their text too, in the node and in a text of its own.
  const JNode numbers[] = {number(-1), number(INT64_MAX), parsed("-2.5e300"), parsed("12345678901234567890"),
                           parsed("3.14159265358979323846264338327950288")};
  for (const JNode& n : numbers) {
    SCOPED_TRACE(text_of(n));
    EXPECT_EQ(jn_string_view(n), "");
    char* s = n.string_value();
    EXPECT_STREQ(s, "");
    host_free(s);
    EXPECT_EQ(n.child_count(), 0u);
    EXPECT_EQ(jn_child_capacity(n), 0u);
  }
  EXPECT_EQ(jn_child_capacity(JNode(JNodeKind::Array)), 0u);
}

TEST_F(Nodes, Names) {
  JNode n;
  for (const std::string& name : {std::string(""), std::string("short"), std::string(15, 'n'),
                                  std::string(16, 'm'), std::string("z\0ro", 4), std::string(300, 'q')}) {
    jn_rename(n, name);
    EXPECT_EQ(jn_name(n), name);
    EXPECT_EQ(std::string(n.node_name()), name.substr(0, name.find('\0')));
    EXPECT_EQ(n.node_name()[name.size()], '\0');
  }
  // Parsed and built names of every length around the 8-byte steps of the
  // storage they are cut from, each followed by another: node_name() ends
  // each at its own length.
  std::string text = "{", list = "[";
  JBuild* b = jn_build_new();
  jn_build_open(b, "");
  jn_build_open(b, "");
  for (size_t length = 0; length <= 26; ++length) {
    const std::string name = std::string(length, static_cast<char>('a' + length % 26));
    text += std::string(length ? "," : "") + "\"" + name + "\":" + std::to_string(length);
    jn_build_integer(b, name, static_cast<int64_t>(length));
  }
  jn_build_close(b, JNodeKind::Object);
  jn_build_close(b, JNodeKind::Array);
  JNode built = jn_build_take(b);
  jn_build_delete(b);
  list += text + "}," + text + "}]";
  for (const JNode& doc : {parsed(list.c_str()), built}) {
    const JNode& obj = jn_at(doc, 0);
    ASSERT_EQ(obj.child_count(), 27u);
    for (size_t length = 0; length <= 26; ++length) {
      EXPECT_EQ(std::string(jn_at(obj, length).node_name()), std::string(length, static_cast<char>('a' + length % 26)));
    }
  }

  // Names of up to 7 bytes and texts of up to 14 sit in the node.
  for (size_t length = 0; length <= 30; ++length) {
    const size_t blocks = host_live_blocks();
    JNode m;
    jn_rename(m, std::string(length, 'n'));
    EXPECT_EQ(host_live_blocks() - blocks, length > 7 ? 1u : 0u) << "a name of " << length;
    jn_set_text(m, std::string(length, 't'));
    EXPECT_EQ(host_live_blocks() - blocks, (length > 7 ? 1u : 0u) + (length > 14 ? 1u : 0u)) << "a text of " << length;
    EXPECT_EQ(jn_string_view(m), std::string(length, 't'));
    EXPECT_EQ(jn_name(m), std::string(length, 'n'));
  }

  n.rename("a rather long name of the node");
  const size_t allocated = host_thread_allocated_bytes();
  n.rename("a rather long name of the node");  // the name it has: nothing to do
  EXPECT_EQ(host_thread_allocated_bytes(), allocated);
  jn_rename(n, jn_name(n).substr(2, 6));  // from its own name
  EXPECT_EQ(jn_name(n), "rather");
  n.set_integer(1);
  n.change_kind(JNodeKind::Array);
  EXPECT_EQ(jn_name(n), "rather");
}

// Parsed and built strings of up to 14 bytes, and number texts kept of up
// to 28, sit in their node: a thousand of them take the room of their nodes.
TEST_F(Nodes, ShortValuesTakeNoRoomBeyondTheirNode) {
  const struct {
    const char* what;
    std::string value;  // as JSON text
  } cases[] = {{"a string of 14 bytes", "\"fourteen bytes\""},
               {"a number text of 28 bytes", "1234567890123456789012345678"}};
  constexpr size_t kCount = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "[";
    for (size_t i = 0; i < kCount; ++i) text += (i ? "," : "") + c.value;
    text += "]";
    size_t before = host_live_bytes();
    JNode doc = parsed(text.c_str());
    EXPECT_LT(host_live_bytes() - before, kCount * (sizeof(JNode) + 4));
    EXPECT_EQ(text_of(jn_at(doc, kCount - 1)), c.value);
  }
  const size_t before = host_live_bytes();
  JBuild* b = jn_build_new();
  jn_build_open(b, "");
  for (size_t i = 0; i < kCount; ++i) jn_build_text(b, "", "fourteen bytes");
  jn_build_close(b, JNodeKind::Array);
  JNode built = jn_build_take(b);
  jn_build_delete(b);
  EXPECT_LT(host_live_bytes() - before, kCount * (sizeof(JNode) + 4));
  EXPECT_EQ(jn_string_view(jn_at(built, kCount - 1)), "fourteen bytes");
}

TEST_F(Nodes, ChangeKindRules) {
  JNode n = parsed("[1,2]");
  n.rename("kept");
  n.change_kind(JNodeKind::Object);
  EXPECT_EQ(n.child_count(), 2u);
  n.change_kind(JNodeKind::Array);
  EXPECT_EQ(n.child_count(), 0u);
  n.append(number(1));
  n.change_kind(JNodeKind::Array);
  EXPECT_EQ(n.child_count(), 0u);
  n.append(number(1));
  n.change_kind(JNodeKind::Object);
  n.change_kind(JNodeKind::Object);
  EXPECT_EQ(n.child_count(), 0u);
  n.append(number(1));
  n.set_text("s");
  EXPECT_EQ(n.child_count(), 0u);
  EXPECT_EQ(text_of(n), "\"s\"");
  n.change_kind(JNodeKind::Number);
  EXPECT_TRUE(jn_is_integer(n));
  EXPECT_EQ(text_of(n), "0");
  n.change_kind(JNodeKind::String);
  EXPECT_EQ(text_of(n), "\"\"");
  n.change_kind(JNodeKind::Boolean);
  EXPECT_EQ(text_of(n), "false");
  for (auto set : {+[](JNode& x) { x.make_null(); }, +[](JNode& x) { x.set_boolean(true); },
                   +[](JNode& x) { x.set_integer(1); }, +[](JNode& x) { x.set_real(1.5); }}) {
    n.change_kind(JNodeKind::Array);
    n.append(number(1));
    set(n);
    EXPECT_EQ(n.child_count(), 0u);
  }
  EXPECT_EQ(jn_name(n), "kept");
}

TEST_F(Nodes, LookupByName) {
  JNode doc = parsed(R"({"a":1,"b":2,"a":3,"":4})");
  EXPECT_EQ(jn_integer_value(*jn_find(doc, "a")), 1);  // the first of duplicates
  EXPECT_EQ(jn_integer_value(*jn_find(doc, "")), 4);
  EXPECT_EQ(text_of(doc), R"({"a":1,"b":2,"a":3,"":4})");
  EXPECT_EQ(jn_find(doc, "1"), nullptr);

  JNode list = parsed("[10,20,30]");
  const struct {
    const char* name;
    int64_t expected;  // -1: not found
  } cases[] = {{"1", 10}, {"3", 30}, {"0", -1}, {"4", -1}, {"01", -1}, {"+1", -1},
               {"1.0", -1}, {" 1", -1}, {"1 ", -1}, {"", -1}, {"18446744073709551617", -1}, {"x", -1}};
  for (const auto& c : cases) {
    const JNode* found = jn_find(list, view(unterminated(c.name)));
    if (c.expected < 0) {
      EXPECT_EQ(found, nullptr) << c.name;
      EXPECT_TRUE(jn_child(list, c.name).holds_null()) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(jn_integer_value(*found), c.expected);
      EXPECT_FALSE(jn_child(list, c.name).holds_null());
    }
  }
  list.child("2").set_text("two");
  EXPECT_EQ(text_of(list), R"([10,"two",30])");
  EXPECT_EQ(jn_find(list, std::string_view()), nullptr);

  // Both sides of the count and of each digit, in a longer array.
  JNode hundred(JNodeKind::Array);
  for (int i = 1; i <= 100; ++i) hundred.append(number(i));
  const struct {
    const char* name;
    int64_t expected;
  } long_cases[] = {{"9", 9}, {"10", 10}, {"99", 99}, {"100", 100}, {"101", -1}, {"1:", -1}, {"1/", -1},
                    {"/", -1},  {":", -1},  {"10a", -1}, {"18446744073709551616", -1}, {"018", -1}};
  for (const auto& c : long_cases) {
    const JNode* found = jn_find(hundred, view(unterminated(c.name)));
    EXPECT_EQ(found ? jn_integer_value(*found) : -1, c.expected) << c.name;
  }

  JNode scalar = number(5);
  EXPECT_EQ(jn_find(scalar, "1"), nullptr);
  EXPECT_TRUE(scalar.child("").holds_null());
  EXPECT_TRUE(jn_append(scalar, number(1)).holds_null());  // ignored on scalars
  EXPECT_EQ(text_of(scalar), "5");
  // Also on a scalar member, of what is appended: without any work.
  const size_t allocated = host_thread_allocated_bytes();
  EXPECT_TRUE(jn_append(jn_at(hundred, 0), hundred).holds_null());
  EXPECT_EQ(host_thread_allocated_bytes(), allocated);
  EXPECT_EQ(hundred.child_count(), 100u);
}

TEST_F(Nodes, ShortNamesInSmallObjects) {
  // Names of up to 7 bytes sit in the node and are compared 8 bytes at a
  // time under a mask: prefixes, the 7/8-byte edge, zero bytes, and the
  // bytes a rename to a shorter name leaves behind must not match; each name
  // is looked up from a block of its exact size; bytes from 0x80 up count as
  // themselves, not sign-extended into the bytes after them.
  JNode doc = parsed(R"({"a":1,"ab":2,"abc":3,"abcdefg":4,"abcdefgh":5,"b\u0000":6,"b":7,"":8,"zzzzzzz":9,"\u00e9t\u00e9":10,)"
                     R"("wxyz":11,"vwxyz":12,"uvwxyz":13})");
  doc.child("zzzzzzz").rename("zz");
  const struct {
    std::string name;
    int64_t expected;  // -1: not found
  } cases[] = {{"a", 1}, {"ab", 2}, {"abc", 3}, {"abcd", -1}, {"abcdefg", 4}, {"abcdef", -1},
               {"abcdefgh", 5}, {"abcdefgi", -1}, {std::string("b\0", 2), 6}, {"b", 7}, {"", 8},
               {"A", -1}, {"zz", 9}, {"zzz", -1}, {"zzzzzzz", -1}, {"\xc3\xa9t\xc3\xa9", 10}, {"\xc3\xa9t", -1},
               {"\xc3\xa9t\xc3", -1},
               // Each byte of a name counts, wherever the loads that gather it overlap.
               {"wxyz", 11}, {"axyz", -1}, {"wxya", -1}, {"vwxyz", 12}, {"vwayz", -1}, {"vwxya", -1},
               {"uvwxyz", 13}, {"uvwayz", -1}, {"avwxyz", -1}, {"abcdefh", -1}, {"axc", -1}, {"abd", -1}, {"xbc", -1}, {"aa", -1}};
  for (const auto& c : cases) {
    const JNode* found = jn_find(doc, view(unterminated(c.name)));
    if (c.expected < 0) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(jn_integer_value(*found), c.expected) << c.name;
    }
    // The same name between bytes of all ones: a lookup that took in a byte
    // before or after the name would find nothing.
    std::vector<char> fenced(c.name.size() + 16, '\xFF');
    std::memcpy(fenced.data() + 8, c.name.data(), c.name.size());
    EXPECT_EQ(jn_find(doc, std::string_view(fenced.data() + 8, c.name.size())), found) << c.name;
  }
}

// child() measures its zero-terminated name, up to 16 bytes in a loop and
// beyond by strlen: names either side of that, each from a block of its
// exact size, find their own member and no other.
TEST_F(Nodes, ChildNamesOfEveryLengthAroundSixteen) {
  JNode doc(JNodeKind::Object);
  const size_t lengths[] = {0, 1, 15, 16, 17, 40};
  for (size_t length : lengths) {
    // Never 0, which a missing member reads as too.
    JNode member = number(static_cast<int64_t>(length) + 1);
    member.rename(std::string(length, 'x').c_str());
    doc.append(member);
  }
  for (size_t length = 0; length <= 41; ++length) {
    const std::string name(length, 'x');
    std::vector<char> exact(name.begin(), name.end());
    exact.push_back(0);
    JNode& found = doc.child(exact.data());
    if (std::find(std::begin(lengths), std::end(lengths), length) == std::end(lengths)) {
      EXPECT_TRUE(found.holds_null()) << length;
    } else {
      EXPECT_EQ(jn_integer_value(found), static_cast<int64_t>(length) + 1);
    }
    // The name ends at its zero byte, whatever follows it.
    std::vector<char> followed(name.begin(), name.end());
    followed.insert(followed.end(), {0, 'x', 'x', 0});
    EXPECT_EQ(&doc.child(followed.data()), &found) << length;
  }
}

TEST_F(Nodes, ScalarReadsAtOnce) {
  JNode doc = parsed(R"([null,true,false,-9223372036854775808,2.5,"a\u0000b",[1],{"k":1}])");
  const struct {
    JNodeKind kind;
    bool is_integer, boolean;
    int64_t integer;
    double real;
    std::string text;
  } cases[] = {{JNodeKind::Null, false, false, 0, 0.0, ""},
               {JNodeKind::Boolean, false, true, 0, 0.0, ""},
               {JNodeKind::Boolean, false, false, 0, 0.0, ""},
               {JNodeKind::Number, true, false, INT64_MIN, 0.0, ""},
               {JNodeKind::Number, false, false, 0, 2.5, ""},
               {JNodeKind::String, false, false, 0, 0.0, std::string("a\0b", 3)},
               {JNodeKind::Array, false, false, 0, 0.0, ""},
               {JNodeKind::Object, false, false, 0, 0.0, ""}};
  ASSERT_EQ(doc.child_count(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const JNodeScalar s = jn_scalar(jn_at(doc, i));
    EXPECT_EQ(s.kind, cases[i].kind) << i;
    EXPECT_EQ(s.is_integer, cases[i].is_integer) << i;
    EXPECT_EQ(s.boolean, cases[i].boolean) << i;
    EXPECT_EQ(s.integer, cases[i].integer) << i;
    EXPECT_EQ(s.real, cases[i].real) << i;
    EXPECT_EQ(s.text, cases[i].text) << i;
  }
}

TEST_F(Nodes, MissingNameGivesScratch) {
  JNode doc = parsed(R"({"real":null})");
  EXPECT_FALSE(doc.child("real").holds_null());
  JNode& missing = doc.child("nope");
  EXPECT_TRUE(missing.holds_null());
  EXPECT_EQ(missing.kind(), JNodeKind::Null);
  missing = parsed("[1,2,3]");
  missing.rename("nope");
  JNode& again = doc.child("nope");
  EXPECT_TRUE(again.holds_null());
  EXPECT_EQ(again.kind(), JNodeKind::Null);
  EXPECT_EQ(again.child_count(), 0u);
  EXPECT_EQ(jn_find(doc, "nope"), nullptr);
  EXPECT_EQ(text_of(doc), R"({"real":null})");
  EXPECT_TRUE(jn_at(doc, 5).holds_null());
  // Just past the end, with room for more children behind it.
  JNode list(JNodeKind::Array);
  for (int i = 0; i < 3; ++i) list.append(number(i));
  ASSERT_GT(jn_child_capacity(list), 3u);
  EXPECT_TRUE(jn_at(list, 3).holds_null());
  EXPECT_TRUE(jn_at(static_cast<const JNode&>(list), 3).holds_null());
  EXPECT_FALSE(jn_at(list, 2).holds_null());

  // Appending to a scalar gives the scratch node and leaves both alone.
  JNode scalar = number(5), child = number(6);
  EXPECT_TRUE(jn_append_move(scalar, child).holds_null());
  EXPECT_EQ(text_of(scalar), "5");
  EXPECT_EQ(text_of(child), "6");
  // A container's own first and last children are appended as copies.
  jn_append_move(list, jn_at(list, 0));
  jn_append_move(list, jn_at(list, 3));
  EXPECT_EQ(text_of(list), "[0,1,2,0,0]");
}

TEST_F(Nodes, LargeObjectLookup) {
  JNode obj(JNodeKind::Object);
  const int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    JNode member = number(i);
    jn_rename(member, "k" + std::to_string(i));
    jn_append_move(obj, member);
    if (i % 97 == 0) {  // lookups while it grows keep the index current
      ASSERT_NE(jn_find(obj, "k" + std::to_string(i / 2)), nullptr);
      EXPECT_EQ(jn_find(obj, "k" + std::to_string(i + 1)), nullptr);
    }
  }
  for (int i = 0; i < kCount; ++i) {
    const JNode* m = jn_find(obj, "k" + std::to_string(i));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(jn_integer_value(*m), i);
  }
  // Renames through references, then duplicates: the first one wins.
  obj.child("k10").rename("renamed");
  jn_at(obj, 20).rename("k30");
  EXPECT_EQ(jn_find(obj, "k10"), nullptr);
  EXPECT_EQ(jn_integer_value(*jn_find(obj, "renamed")), 10);
  EXPECT_EQ(jn_integer_value(*jn_find(obj, "k30")), 20);
  jn_at(obj, 20).rename("k20");
  EXPECT_EQ(jn_integer_value(*jn_find(obj, "k30")), 30);
  JNode dup = number(-1);
  dup.rename("k7");
  obj.append(dup);
  EXPECT_EQ(jn_integer_value(*jn_find(obj, "k7")), 7);
  jn_at(obj, 7) = text_node("gone");  // the name goes with the assignment
  EXPECT_EQ(jn_integer_value(*jn_find(obj, "k7")), -1);
  EXPECT_EQ(jn_string_view(*jn_find(obj, "")), "gone");
  // Many renames between lookups.
  for (int i = 100; i < 200; ++i) jn_rename(jn_at(obj, i), "r" + std::to_string(i));
  for (int i = 100; i < 200; ++i) {
    EXPECT_EQ(jn_integer_value(*jn_find(obj, "r" + std::to_string(i))), i);
    EXPECT_EQ(jn_find(obj, "k" + std::to_string(i)), nullptr);
  }
  // A copy keeps finding its members after the original changes.
  JNode copy(obj);
  obj.child("k4000").rename("moved");
  EXPECT_EQ(jn_integer_value(*jn_find(copy, "k4000")), 4000);
  EXPECT_EQ(jn_find(obj, "k4000"), nullptr);
  EXPECT_EQ(jn_integer_value(*jn_find(obj, "moved")), 4000);
}

// Pairs of names whose 32-bit hashes are the same, found by trying names
// "<prefix><i>" until two collide.
std::vector<std::pair<std::string, std::string>> colliding_names(const std::string& prefix, size_t pairs) {
  std::unordered_map<uint32_t, std::string> seen;
  std::vector<std::pair<std::string, std::string>> found;
  for (int i = 0; found.size() < pairs && i < 8000000; ++i) {
    std::string name = prefix + std::to_string(i);
    const auto [at, fresh] = seen.emplace(JNodeRep::hash(name), name);
    if (!fresh) found.emplace_back(at->second, std::move(name));
  }
  EXPECT_EQ(found.size(), pairs);
  return found;
}

// The name index keeps 32 bits of each name's hash: members whose hashes
// are the same, and a name that is no member with the hash of one, are
// still told apart.
TEST_F(Nodes, NamesWhoseHashesCollideAreToldApart) {
  const auto pairs = colliding_names("k", 2);
  ASSERT_EQ(pairs.size(), 2u);
  const std::string members[] = {pairs[0].first, pairs[0].second, pairs[1].first};
  JNode obj(JNodeKind::Object);
  for (int i = 0; i < 20; ++i) {
    JNode member = number(i);
    jn_rename(member, i < 3 ? members[i] : "filler " + std::to_string(i));
    jn_append_move(obj, member);
  }
  for (int i = 0; i < 3; ++i) {
    const JNode* m = jn_find(obj, members[i]);
    ASSERT_NE(m, nullptr) << members[i];
    EXPECT_EQ(jn_integer_value(*m), i) << members[i];
  }
  EXPECT_EQ(jn_find(obj, pairs[1].second), nullptr);
}

// Two long names whose 32-bit hashes are the same stay apart in the table
// that a parse and a build share long names through.
TEST_F(Nodes, LongNamesWithTheSameHashStayApart) {
  const auto pairs = colliding_names("a member name ", 1);
  ASSERT_EQ(pairs.size(), 1u);
  const std::string& first = pairs[0].first;
  const std::string& second = pairs[0].second;
  const std::string text = "[{\"" + first + "\":1},{\"" + second + "\":2}]";
  JBuild* b = jn_build_new();
  jn_build_open(b, "");
  for (const std::string* name : {&first, &second}) {
    jn_build_open(b, "");
    jn_build_integer(b, *name, name == &first ? 1 : 2);
    jn_build_close(b, JNodeKind::Object);
  }
  jn_build_close(b, JNodeKind::Array);
  JNode built = jn_build_take(b);
  jn_build_delete(b);
  for (const JNode& doc : {parsed(text.c_str()), built}) {
    EXPECT_EQ(text_of(doc), text);
    EXPECT_EQ(jn_name(jn_at(jn_at(doc, 1), 0)), second);
  }
}

// Renames in objects with a name index (from 16 members), to fresh names,
// to names other members hold and back: every lookup finds the first member
// of its name, however the renames shifted the index's entries.
TEST_F(Nodes, RenamesKeepTheIndexExact) {
  std::mt19937 random(17);
  for (int count : {15, 16, 17, 40}) {
    SCOPED_TRACE("members: " + std::to_string(count));
    JNode obj(JNodeKind::Object);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      names.push_back("m" + std::to_string(i));
      JNode member = number(i);
      jn_rename(member, names.back());
      jn_append_move(obj, member);
    }
    const size_t before = host_live_blocks();
    ASSERT_NE(jn_find(obj, "m0"), nullptr);
    EXPECT_EQ(host_live_blocks() - before, count >= 16 ? 1u : 0u) << "an index from 16 members on";
    // Fresh names first (the index is kept, entry by entry: nothing is
    // allocated), then names that shadow others too (the index is dropped
    // and made again).
    const size_t allocated = host_thread_allocated_bytes();
    for (int step = 0; step < 6000; ++step) {
      if (step == 4000) {
        EXPECT_EQ(host_thread_allocated_bytes(), allocated) << "renames to fresh names";
      }
      const int slot = static_cast<int>(random() % count);
      const std::string old_name = names[slot];
      switch (step < 4000 ? 0 : random() % 3) {
        case 0: names[slot] = "r" + std::to_string(step); break;
        case 1: names[slot] = names[random() % count]; break;
        default: names[slot] = "m" + std::to_string(random() % count); break;
      }
      if (random() % 2) {
        jn_rename(jn_at(obj, slot), names[slot]);
      } else {
        obj.child(old_name.c_str()).rename(names[slot].c_str());
        if (std::find(names.begin(), names.begin() + slot, old_name) != names.begin() + slot) {
          // child() reached an earlier member of that name: undo in the model.
          const auto first = std::find(names.begin(), names.end(), old_name);
          names[slot] = old_name;
          *first = std::string(jn_name(jn_at(obj, first - names.begin())));
        }
      }
      for (const std::string& name : names) {
        const auto first = std::find(names.begin(), names.end(), name);
        const JNode* found = jn_find(obj, name);
        if (first == names.end()) {
          ASSERT_EQ(found, nullptr) << name << " at step " << step;
        } else {
          ASSERT_NE(found, nullptr) << name << " at step " << step;
          ASSERT_EQ(jn_integer_value(*found), first - names.begin()) << name << " at step " << step;
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      const auto first = std::find(names.begin(), names.end(), names[i]);
      EXPECT_EQ(jn_integer_value(*jn_find(obj, names[i])), first - names.begin()) << names[i];
    }
  }
}

// An object and its model: member names and values by slot.
struct Modelled {
  JNode node;
  std::vector<std::string> names;
  std::vector<int64_t> values;

  void rename(size_t slot, const std::string& name) {
    jn_rename(jn_at(node, slot), name);
    names[slot] = name;
  }
  void append(const std::string& name, int64_t value) {
    JNode member = number(value);
    jn_rename(member, name);
    jn_append_move(node, member);
    names.push_back(name);
    values.push_back(value);
  }
};

// Each of the model's names finds the first member of that name, and each
// of `others` that the model lacks finds none.
void expect_lookups(const Modelled& m, const std::vector<std::string>& others) {
  ASSERT_EQ(m.node.child_count(), m.names.size());
  for (const std::string& name : m.names) {
    const auto first = std::find(m.names.begin(), m.names.end(), name) - m.names.begin();
    const JNode* found = jn_find(m.node, name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(jn_integer_value(*found), m.values[first]) << name;
  }
  for (const std::string& name : others) {
    if (std::find(m.names.begin(), m.names.end(), name) == m.names.end()) {
      EXPECT_EQ(jn_find(m.node, name), nullptr) << name;
    }
  }
}

// A copy that unshares an indexed object takes the index along: its
// lookups hash no member again, and the copy's and the source's indexes
// then follow their own renames, appends and assignments, also when the
// source held shadowed names.
TEST_F(Nodes, AnUnsharedCopyKeepsItsOwnIndex) {
  const struct {
    const char* what;
    std::function<void(Modelled& source, Modelled& copy)> change;
  } cases[] = {
      {"copy: rename to a fresh name", [](Modelled&, Modelled& c) { c.rename(3, "fresh"); }},
      {"copy: rename to an earlier member's name", [](Modelled&, Modelled& c) { c.rename(10, "m2"); }},
      {"copy: rename the first of a shadowed name", [](Modelled&, Modelled& c) { c.rename(1, "fresh"); }},
      {"copy: rename through child()", [](Modelled&, Modelled& c) {
         c.node.child("m7").rename("seven");
         c.names[7] = "seven";
       }},
      {"copy: assignment takes the value's name", [](Modelled&, Modelled& c) {
         c.node.child("m6") = number(-6);
         c.names[6] = "";
         c.values[6] = -6;
       }},
      {"copy: append a fresh name", [](Modelled&, Modelled& c) { c.append("new", 100); }},
      {"copy: append an earlier member's name", [](Modelled&, Modelled& c) { c.append("m5", 101); }},
      {"copy: many appends", [](Modelled&, Modelled& c) {
         for (int i = 0; i < 40; ++i) c.append("a" + std::to_string(i), 200 + i);
       }},
      {"source: rename and append", [](Modelled& s, Modelled&) {
         s.rename(4, "m9");
         s.append("late", 102);
       }},
  };
  std::vector<std::string> others = {"fresh", "seven", "", "new", "late", "a0", "a39", "m24", "m25"};
  for (int i = 0; i < 24; ++i) others.push_back("m" + std::to_string(i));
  for (bool shadowed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (shadowed ? ", with a shadowed name" : ""));
      Modelled source{JNode(JNodeKind::Object), {}, {}};
      for (int i = 0; i < 24; ++i) source.append(shadowed && i == 20 ? "m1" : "m" + std::to_string(i), i);
      ASSERT_NE(jn_find(source.node, "m0"), nullptr);  // the source's index
      Modelled copy = source;
      const size_t blocks = host_live_blocks();
      ASSERT_FALSE(copy.node.child("m0").holds_null());  // unshares
      EXPECT_EQ(host_live_blocks() - blocks, 2u) << "the copy's members and its index";
      const size_t allocated = host_thread_allocated_bytes();
      expect_lookups(copy, others);
      EXPECT_EQ(host_thread_allocated_bytes(), allocated) << "the copy's lookups made no index";
      c.change(source, copy);
      expect_lookups(source, others);
      expect_lookups(copy, others);
    }
  }
  // A copy that sees fewer members than its shared block holds (the source
  // appended in place since) indexes its own members only.
  Modelled source{JNode(JNodeKind::Object), {}, {}};
  for (int i = 0; i < 24; ++i) source.append("m" + std::to_string(i), i);
  ASSERT_NE(jn_find(source.node, "m0"), nullptr);
  Modelled copy = source;
  source.append("late", 24);
  ASSERT_EQ(jn_child_capacity(copy.node), jn_child_capacity(source.node)) << "appended in place";
  copy.node.child("m0");
  copy.rename(2, "fresh");
  expect_lookups(source, others);
  expect_lookups(copy, others);
}

// Copies of copies of an indexed object, each changed at random (renames,
// assignments, appends, in place past a length another copy shares
// included): every lookup in every copy matches its model after each step.
TEST_F(Nodes, CopiesOfIndexedObjectsMatchTheirModels) {
  std::mt19937 random(12345);
  const auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  const auto a_name = [&] { return "m" + std::to_string(pick(40)); };
  for (int round = 0; round < 40; ++round) {
    std::vector<Modelled> pool;
    pool.push_back(Modelled{JNode(JNodeKind::Object), {}, {}});
    for (int i = 0; i < 16 + round % 8; ++i) pool[0].append(a_name(), i);
    ASSERT_NE(jn_find(pool[0].node, pool[0].names[0]), nullptr);  // builds the index
    std::vector<std::string> others;
    for (int i = 0; i < 40; ++i) others.push_back("m" + std::to_string(i));
    for (int step = 0; step < 120; ++step) {
      const size_t which = pick(pool.size());
      Modelled& m = pool[which];
      switch (pick(5)) {
        case 0:
          if (pool.size() < 8) pool.push_back(pool[which]);
          break;
        case 1:
          if (!m.names.empty()) m.rename(pick(m.names.size()), a_name());
          break;
        case 2: m.append(a_name(), 1000 + step); break;
        case 3:
          if (!m.names.empty()) {
            const std::string name = m.names[pick(m.names.size())];
            const auto first = std::find(m.names.begin(), m.names.end(), name) - m.names.begin();
            m.node.child(name.c_str()) = number(-step);
            m.names[first] = "";
            m.values[first] = -step;
          }
          break;
        default:
          for (int i = 0; i < 5; ++i) m.append(a_name(), 2000 + step * 5 + i);
          break;
      }
      SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(step));
      for (const Modelled& each : pool) {
        expect_lookups(each, others);
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(Nodes, DeepBuiltDocument) {
  // Nested far beyond what the parser accepts, by appending.
  JNode doc(JNodeKind::Array);
  for (int i = 0; i < 100000; ++i) {
    JNode outer(JNodeKind::Array);
    jn_append_move(outer, doc);
    jn_move_assign(doc, outer);
  }
  JNode copy(doc);
  copy.append(number(1));
  size_t length = 0;
  char* text = jn_to_text(doc, &length);
  EXPECT_EQ(length, 200002u);
  EXPECT_EQ(text[100000], '[');
  EXPECT_EQ(text[100001], ']');
  host_free(text);
  JNode assigned;
  assigned = doc;
  doc = JNode();
  assigned.child("1");
}

TEST_F(Nodes, SelfNestingByCopies) {
  JNode doc = parsed(R"({"x":1})");
  for (int i = 0; i < 2000; ++i) {
    JNode copy(doc);
    copy.rename("x");
    jn_move_assign(doc.child("x"), copy);
  }
  const JNode* n = &doc;
  int depth = 0;
  while (n->kind() == JNodeKind::Object) {
    n = jn_find(*n, "x");
    ASSERT_NE(n, nullptr);
    ++depth;
  }
  EXPECT_EQ(depth, 2001);
  EXPECT_EQ(jn_integer_value(*n), 1);
}


// The room a container's storage holds stays within twice its children
// (and a few spare), whatever copies share it: unsharing for an append
// sizes the copy from the count, not from the shared block's room.
::testing::AssertionResult room_follows_count(const JNode& n, const char* where) {
  for (uint64_t i = 0, count = n.child_count(); i <= count && i < 64; ++i) {
    const JNode& c = i == count ? n : jn_at(n, i);
    if (jn_child_capacity(c) > 2 * c.child_count() + 4) {
      return ::testing::AssertionFailure() << where << ": room for " << jn_child_capacity(c) << " of "
                                           << c.child_count() << " children";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Nodes, RoomFollowsTheElementCount) {
  // Copy a member, append to the copy, store it back: in an array, in an
  // object, and as the element of a fresh document each round.
  JNode doc = parsed(R"({"ids":[1,2,3],"o":{"a":1}})");
  JNode h = parsed("[1,2,3]");
  for (int i = 1; i <= 200; ++i) {
    JNode ids(*jn_find(doc, "ids"));
    ids.append(number(i));
    doc.child("ids") = ids;
    JNode o(*jn_find(doc, "o"));
    JNode member = number(i);
    jn_rename(member, "k" + std::to_string(i));
    jn_append_move(o, member);
    doc.child("o") = o;
    JNode outer(JNodeKind::Array);
    outer.append(h);
    h = jn_at(outer, 0);
    h.append(number(i));
    ASSERT_TRUE(room_follows_count(doc, "doc"));
    ASSERT_TRUE(room_follows_count(ids, "ids"));
    ASSERT_TRUE(room_follows_count(o, "o"));
    ASSERT_TRUE(room_follows_count(h, "h"));
  }
  EXPECT_EQ(jn_find(doc, "ids")->child_count(), 203u);
  EXPECT_EQ(jn_integer_value(*jn_find(*jn_find(doc, "o"), "k200")), 200);
  EXPECT_EQ(h.child_count(), 203u);

  // Random sequences of copies, appends and assignments among a few nodes.
  std::mt19937 random(9);
  auto pick = [&](uint32_t n) { return static_cast<size_t>(random() % n); };
  JNode pool[4] = {parsed("[1,2,3]"), parsed(R"({"a":[1],"b":{}})"), JNode(JNodeKind::Array), parsed("[[],[1,2]]")};
  for (int step = 0; step < 4000; ++step) {
    JNode& a = pool[pick(4)];
    JNode& b = pool[pick(4)];
    switch (pick(7)) {
      case 0: a = b; break;
      case 1: a.append(number(step)); break;
      case 2:
        if (b.child_count() < 8) a.append(b);
        break;
      case 3:
        if (a.child_count()) jn_at(a, pick(static_cast<uint32_t>(a.child_count()))).append(number(step));
        break;
      case 4: {
        JNode copy(a);
        copy.append(number(step));
        jn_move_assign(b, copy);
        break;
      }
      case 5:
        if (b.child_count()) a = jn_at(b, pick(static_cast<uint32_t>(b.child_count())));
        break;
      default:
        if (a.child_count() > 300) a = parsed("[1]");
        break;
    }
    for (const JNode& n : pool) ASSERT_TRUE(room_follows_count(n, "pool")) << "step " << step;
  }
}

TEST_F(Nodes, HeapNodes) {
  for (auto kind : {JNodeKind::Null, JNodeKind::String, JNodeKind::Number, JNodeKind::Boolean, JNodeKind::Array,
                    JNodeKind::Object}) {
    JNode* n = jn_new(kind);
    EXPECT_EQ(n->kind(), kind);
    EXPECT_STREQ(n->node_name(), "");
    jn_delete(n);
  }
  jn_delete(nullptr);
}

// Each allocation in turn fails: the operation throws bad_alloc or succeeds,
// the document stays as it was or becomes what was asked, nothing leaks.
template <class Op, class Check>
void exhaust(Op op, Check check) {
  for (size_t k = 1;; ++k) {
    const size_t blocks = host_live_blocks();
    bool failed = false;
    host_fail_allocation(k);
    try {
      op();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    host_fail_allocation(0);
    check(failed);
    if (!failed) break;
    EXPECT_EQ(host_live_blocks(), blocks) << "allocation " << k;
    ASSERT_LT(k, 10000u);
  }
}

TEST_F(Nodes, MemoryExhaustion) {
  const char* text = R"({"a":[1,2.5,"a string that needs its own block",{"b":null}],"a long member name here":true})";
  const std::string expected = text;
  exhaust(
      [&] {
        JParseError error;
        JNode* n = jn_parse(text, &error);
        JNode doc;
        jn_move_assign(doc, *n);
        jn_delete(n);
        if (error.message != nullptr || text_of(doc) != expected) ADD_FAILURE() << "parse gave a different document";
      },
      [](bool) {});

  JNode doc = parsed(text);
  exhaust([&] { host_free(doc.to_text()); }, [](bool) {});
  exhaust(
      [&] {
        JNode copy(doc);
        jn_at(copy.child("a"), 3).child("b").set_text("a new value long enough for the heap");
        copy.rename("a name that is long enough for the heap");
        copy.append(doc);
      },
      [&](bool) { EXPECT_EQ(text_of(doc), expected); });

  JNode target = parsed("[1]");
  exhaust([&] { target.child("1") = doc; },
          [&](bool failed) { EXPECT_EQ(text_of(target), failed ? "[1]" : "[" + expected + "]"); });
  JNode list = parsed("[1,2,3,4]");
  exhaust([&] { list.append(text_node("a text of more than fourteen bytes")); },
          [&](bool failed) {
            EXPECT_EQ(text_of(list), failed ? "[1,2,3,4]" : R"([1,2,3,4,"a text of more than fourteen bytes"])");
          });
  JNode obj(JNodeKind::Object);
  for (int i = 0; i < 40; ++i) {
    JNode m = number(i);
    jn_rename(m, "m" + std::to_string(i));
    jn_append_move(obj, m);
  }
  exhaust(
      [&] {
        JNode copy(obj);
        for (int i = 0; i < 40; ++i) {
          JNode m = number(i);
          jn_rename(m, "n" + std::to_string(i));
          jn_append_move(copy, m);
          if (jn_find(copy, "m" + std::to_string(i)) == nullptr) ADD_FAILURE() << "lost m" << i;
        }
      },
      [&](bool) { EXPECT_EQ(obj.child_count(), 40u); });
}

// Numbers kept as their text (beyond an int64 and a double) go with their
// node through copies, moves, appends and builds, outlive the parsed
// document, and give way to any value set afterwards.
TEST_F(Nodes, KeptNumberTextsFollowTheirNode) {
  // Texts of up to 28 bytes sit in the node, longer ones in a block of their own.
  JNode doc = parsed(R"({"big":12345678901234567890,"list":[1e400,-1e-400],"s":"a string longer than fourteen",)"
                     R"("pi":3.14159265358979323846264338327950288})");
  const std::string original = text_of(doc);

  JNode copy(doc);
  JNode assigned;
  assigned = doc.child("big");
  EXPECT_EQ(jn_name(assigned), "big");
  JNode huge(jn_at(*jn_find(doc, "list"), 0));
  JNode pi;
  pi = *jn_find(doc, "pi");
  JNode built_root;
  {
    JBuild* b = jn_build_new();
    jn_build_open(b, "");
    jn_build_node(b, "n", assigned);
    jn_build_node(b, "m", huge);
    jn_build_node(b, "p", pi);
    jn_build_close(b, JNodeKind::Array);
    built_root = jn_build_take(b);
    jn_build_delete(b);
  }
  doc = JNode();  // the parsed storage lives on in what was taken from it
  EXPECT_EQ(text_of(copy), original);
  EXPECT_EQ(text_of(assigned), "12345678901234567890");
  EXPECT_EQ(text_of(huge), "1e400");
  EXPECT_EQ(jn_real_value(huge), std::numeric_limits<double>::infinity());
  EXPECT_EQ(text_of(pi), "3.14159265358979323846264338327950288");
  EXPECT_EQ(jn_real_value(pi), 3.141592653589793);
  EXPECT_EQ(text_of(built_root), "[12345678901234567890,1e400,3.14159265358979323846264338327950288]");

  // A string slot takes a kept number and the other way round.
  copy.child("s") = assigned;
  jn_at(copy.child("list"), 1) = text_node("another string longer than fourteen");
  EXPECT_EQ(text_of(copy), R"({"big":12345678901234567890,"list":[1e400,"another string longer than fourteen"],)"
                           R"("big":12345678901234567890,"pi":3.14159265358979323846264338327950288})");
  copy.child("list").append(huge);
  JNode moved(huge);
  jn_append_move(copy.child("list"), moved);
  EXPECT_EQ(text_of(copy.child("list")), R"([1e400,"another string longer than fourteen",1e400,1e400])");

  // Every setter drops the text; the copies taken before keep it.
  const struct {
    std::function<void(JNode&)> set;
    const char* text;
  } changes[] = {
      {[](JNode& n) { n.set_real(2.5); }, "2.5"},
      {[](JNode& n) { n.set_integer(7); }, "7"},
      {[](JNode& n) { jn_set_integer64(n, -9007199254740993); }, "-9007199254740993"},
      {[](JNode& n) { n.set_text("t"); }, "\"t\""},
      {[](JNode& n) { n.set_boolean(true); }, "true"},
      {[](JNode& n) { n.make_null(); }, "null"},
      {[](JNode& n) { n.change_kind(JNodeKind::Number); }, "0"},
      {[](JNode& n) { n.change_kind(JNodeKind::Array); }, "[]"},
  };
  for (const auto& c : changes) {
    JNode n(assigned);
    c.set(n);
    EXPECT_EQ(text_of(n), c.text);
    JNode m(pi);
    c.set(m);
    EXPECT_EQ(text_of(m), c.text);
    JNode& member = copy.child("big");
    JNode before(member);
    c.set(member);
    EXPECT_EQ(text_of(member), c.text);
    member = before;
  }
  EXPECT_EQ(text_of(assigned), "12345678901234567890");
  EXPECT_EQ(text_of(pi), "3.14159265358979323846264338327950288");
  EXPECT_EQ(text_of(built_root), "[12345678901234567890,1e400,3.14159265358979323846264338327950288]");

  // Kept texts of every length around the most the node holds, from a
  // block of exactly their size: written back as they came, read as the
  // nearest double.
  const std::string long_digits = "1.234567890123456789012345678901";
  for (size_t length = 18; length <= long_digits.size(); ++length) {
    const std::string text = long_digits.substr(0, length);
    const std::vector<char> bytes = unterminated(text);
    JNode* n = jn_parse_n(bytes.data(), bytes.size(), nullptr);
    EXPECT_EQ(text_of(*n), text);
    EXPECT_EQ(jn_real_value(*n), std::strtod(text.c_str(), nullptr)) << text;
    char* own = n->to_text();
    EXPECT_EQ(std::string(own), text);
    host_free(own);
    jn_delete(n);
  }

  // Parsing one under every allocation failure leaks nothing.
  exhaust(
      [] {
        const char* text = R"({"a":[1e400,"x"],"b":-12345678901234567890,"c":1.00000000000000000000000000001})";
        JNode* n = jn_parse(text);
        JNode doc;
        jn_move_assign(doc, *n);
        jn_delete(n);
        if (text_of(doc) != text) ADD_FAILURE() << "parse gave a different document";
      },
      [](bool) {});
}

// A parsed document large enough for several storage chunks, with a string
// and an array too large to share one: parts taken from it outlive it, change
// without reaching each other, and everything goes back to the host at the end.
TEST_F(Nodes, PartsOfParsedDocumentsOutliveIt) {
  std::string big_string(20000, 'z');
  std::string big_array = "[";
  for (int i = 0; i < 3000; ++i) big_array += (i ? "," : "") + std::to_string(i);
  big_array += "]";
  std::string text = "{\"big\":\"" + big_string + "\",\"numbers\":" + big_array + ",\"items\":[";
  for (int i = 0; i < 4000; ++i) {
    text += (i ? "," : "");
    text += "{\"name\":\"item number " + std::to_string(i) + " of the list\",\"a member name of some length\":[" +
            std::to_string(i) + ",true]}";
  }
  text += "]}";
  const size_t before = host_live_blocks();
  JNode* doc = jn_parse_n(text.data(), text.size());
  ASSERT_EQ(doc->child_count(), 3u);
  EXPECT_LT(host_live_blocks() - before, 200u) << "parsed storage comes in chunks";

  const struct {
    const char* path;  // members from the root, by name
    const char* edit;  // what is done to the copy
  } cases[] = {{"items/18", "append"}, {"items/18/a member name of some length", "append"},
               {"items", "append"},    {"numbers", "append"},
               {"items/3999/name", "set"}, {"big", "set"}};
  std::vector<JNode> parts;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    const JNode* n = doc;
    std::string path = c.path;
    for (size_t at = 0; n && at <= path.size();) {
      const size_t slash = std::min(path.find('/', at), path.size());
      n = jn_find(*n, std::string_view(path).substr(at, slash - at));
      at = slash + 1;
    }
    ASSERT_NE(n, nullptr) << c.path;
    parts.push_back(*n);
    texts.push_back(text_of(*n));
  }
  const std::string whole = text_of(*doc);
  jn_delete(doc);
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(text_of(parts[i]), texts[i]);
    JNode other(parts[i]);
    if (std::string_view(cases[i].edit) == "append") {
      parts[i].append(number(-1));
      const char* added = parts[i].kind() == JNodeKind::Object ? ",\"\":-1" : ",-1";
      EXPECT_EQ(text_of(parts[i]), texts[i].substr(0, texts[i].size() - 1) + added + texts[i].back());
    } else {
      parts[i].set_text("replaced");
      EXPECT_EQ(text_of(parts[i]), "\"replaced\"");
    }
    EXPECT_EQ(text_of(other), texts[i]);
  }
  EXPECT_EQ(jn_string_view(*jn_find(parts[0], "name")), "item number 17 of the list");
  EXPECT_EQ(jn_string_view(*jn_find(jn_at(parts[2], 17), "name")), "item number 17 of the list");
  EXPECT_EQ(jn_integer_value(jn_at(parts[3], 2999)), 2999);

  // Parsing a document of several chunks fails cleanly at every allocation.
  exhaust(
      [&] {
        JNode* n = jn_parse_n(text.data(), text.size());
        JNode parsed_doc;
        jn_move_assign(parsed_doc, *n);
        jn_delete(n);
        if (text_of(parsed_doc) != whole) ADD_FAILURE() << "parse gave a different document";
      },
      [](bool) {});
}


// Building a document call by call: values land in the innermost open
// container with their names, containers take their kind when they close,
// copies share with their source, and a failed or abandoned build gives
// everything back.
TEST_F(Nodes, BuildsDocumentsInOnePass) {
  const JNode shared = parsed(R"({"inner":[1,"a string longer than fourteen bytes"]})");
  auto build_all = [&](JBuild* b) {
    jn_build_open(b, "");
    jn_build_integer(b, "int", -9007199254740993);
    jn_build_real(b, "real", 2.0);
    jn_build_boolean(b, "yes", true);
    jn_build_boolean(b, "no", false);
    jn_build_node(b, "long text", *jn_find(jn_at(shared, 0), "2"));
    jn_build_text(b, "short", "abc");
    jn_build_text(b, "a member name longer than fifteen bytes", std::string_view("zero\0byte and more text", 23));
    jn_build_node(b, "copy", shared);
    jn_build_open(b, "list");
    for (int i = 0; i < 100; ++i) jn_build_integer(b, std::to_string(i + 1), i);
    jn_build_close(b, JNodeKind::Array);
    jn_build_open(b, "empty");
    jn_build_close(b, JNodeKind::Object);
    jn_build_open(b, "nothing");
    jn_build_close(b, JNodeKind::Array);
    jn_build_close(b, JNodeKind::Object);
  };
  std::string list = "[";
  for (int i = 0; i < 100; ++i) list += (i ? "," : "") + std::to_string(i);
  list += "]";
  const std::string expected =
      R"({"int":-9007199254740993,"real":2.0,"yes":true,"no":false,)"
      R"("long text":"a string longer than fourteen bytes","short":"abc",)"
      R"("a member name longer than fifteen bytes":"zero\u0000byte and more text",)"
      R"("copy":{"inner":[1,"a string longer than fourteen bytes"]},"list":)" +
      list + R"(,"empty":{},"nothing":[]})";

  JBuild* b = jn_build_new();
  build_all(b);
  JNode doc = jn_build_take(b);
  EXPECT_EQ(jn_build_take(b).kind(), JNodeKind::Null);  // taken once
  jn_build_delete(b);
  jn_build_delete(nullptr);
  EXPECT_EQ(text_of(doc), expected);
  EXPECT_EQ(jn_name(jn_at(*jn_find(doc, "list"), 41)), "42");
  EXPECT_EQ(jn_name(*jn_find(doc, "copy")), "copy");
  // The copy shares with its source until one side writes.
  doc.child("copy").child("inner").append(number(2));
  EXPECT_EQ(text_of(shared), R"({"inner":[1,"a string longer than fourteen bytes"]})");
  EXPECT_EQ(text_of(*jn_find(doc, "copy")), R"({"inner":[1,"a string longer than fourteen bytes",2]})");
  doc.child("list").append(number(100));
  EXPECT_EQ(doc.child_count(), 11u);

  // Misuse is refused without harm; an unfinished build is released whole.
  b = jn_build_new();
  EXPECT_THROW(jn_build_close(b, JNodeKind::Array), JNodeError);
  jn_build_integer(b, "", 1);
  EXPECT_THROW(jn_build_integer(b, "", 2), JNodeError);
  EXPECT_EQ(text_of(jn_build_take(b)), "1");
  jn_build_open(b, "");
  jn_build_text(b, "x", "a text that has to live in its own block");
  jn_build_open(b, "y");
  EXPECT_EQ(jn_build_take(b).kind(), JNodeKind::Null);  // containers still open
  jn_build_delete(b);

  exhaust(
      [&] {
        JBuild* fresh = jn_build_new();
        try {
          build_all(fresh);
        } catch (...) {
          jn_build_delete(fresh);
          throw;
        }
        JNode built = jn_build_take(fresh);
        jn_build_delete(fresh);
        if (text_of(built) != expected) ADD_FAILURE() << "the build gave a different document";
      },
      [](bool) {});
}


// A build call that throws leaves the build as it was: every call below is
// retried with each of its allocations failing in turn, and the document
// comes out as one built without failures. The calls nest deeper, and hold
// more nodes at once, than the build first has room for.
TEST_F(Nodes, FailedBuildCallsLeaveTheBuildAsItWas) {
  const JNode shared = parsed(R"({"inner":[1,"a string longer than fourteen bytes"]})");
  std::vector<std::function<void(JBuild*)>> calls;
  calls.push_back([](JBuild* b) { jn_build_open(b, ""); });
  for (int i = 0; i < 40; ++i) {
    const std::string name = "a member name longer than seven bytes " + std::to_string(i % 3);
    calls.push_back([name](JBuild* b) { jn_build_open(b, name); });
    calls.push_back([name](JBuild* b) { jn_build_text(b, name, "a text that does not fit in a node"); });
  }
  for (int i = 40; i-- > 0;) {
    calls.push_back([i](JBuild* b) { jn_build_close(b, i % 2 ? JNodeKind::Array : JNodeKind::Object); });
  }
  for (int i = 0; i < 100; ++i) calls.push_back([i](JBuild* b) { jn_build_integer(b, "n" + std::to_string(i), i); });
  calls.push_back([&](JBuild* b) { jn_build_node(b, "copy", shared); });
  calls.push_back([](JBuild* b) { jn_build_real(b, "real", -0.0); });
  calls.push_back([](JBuild* b) { jn_build_boolean(b, "yes", true); });
  calls.push_back([](JBuild* b) { jn_build_close(b, JNodeKind::Object); });

  auto build = [&](bool faults) -> std::string {
    JBuild* b = jn_build_new();
    for (const auto& call : calls) {
      bool done = !faults;
      for (size_t k = 1; !done && k < 100; ++k) {
        host_fail_allocation(k);
        try {
          call(b);
          done = true;
        } catch (const std::bad_alloc&) {
        }
      }
      host_fail_allocation(0);
      if (!faults) call(b);
      if (!done) ADD_FAILURE() << "a build call fails without end";
    }
    JNode doc = jn_build_take(b);
    jn_build_delete(b);
    return text_of(doc);
  };
  const std::string expected = build(false);
  EXPECT_EQ(expected.substr(0, 50), R"({"a member name longer than seven bytes 0":{"a mem)");
  EXPECT_EQ(build(true), expected);
}


// Long member names that repeat are stored once per parse or build; each
// member still renames on its own.
TEST_F(Nodes, RepeatedLongNamesStayIndependent) {
  std::string text = "[";
  for (int i = 0; i < 50; ++i) text += std::string(i ? "," : "") + R"({"a member name of some length":)" + std::to_string(i) + "}";
  text += "]";
  JNode built;
  {
    JBuild* b = jn_build_new();
    jn_build_open(b, "");
    for (int i = 0; i < 50; ++i) {
      jn_build_open(b, std::to_string(i + 1));
      jn_build_integer(b, "a member name of some length", i);
      jn_build_close(b, JNodeKind::Object);
    }
    jn_build_close(b, JNodeKind::Array);
    built = jn_build_take(b);
    jn_build_delete(b);
  }
  JNode docs[] = {parsed(text.c_str()), built};
  for (JNode& doc : docs) {
    EXPECT_EQ(text_of(doc), text);
    jn_at(jn_at(doc, 3), 0).rename("another long member name");
    jn_at(jn_at(doc, 4), 0).rename("short");
    EXPECT_EQ(jn_name(jn_at(jn_at(doc, 2), 0)), "a member name of some length");
    EXPECT_EQ(jn_name(jn_at(jn_at(doc, 3), 0)), "another long member name");
    EXPECT_EQ(jn_integer_value(*jn_find(jn_at(doc, 5), "a member name of some length")), 5);
    EXPECT_EQ(jn_find(jn_at(doc, 3), "a member name of some length"), nullptr);
  }

  // A parse stores each long name once: 2000 members of one name take far
  // less than 2000 of distinct names of the same length.
  // The same holds for each of a thousand names, every one ten times over
  // (however they share the table's buckets): they take no more than a
  // thousand names once and a short one for the rest.
  auto bytes_of = [](int members, auto name_of) {
    std::string many = "[";
    for (int i = 0; i < members; ++i) {
      many += std::string(i ? "," : "") + "{\"" + name_of(i) + "\":" + std::to_string(i) + "}";
    }
    many += "]";
    const size_t before = host_live_bytes();
    JNode doc = parsed(many.c_str());
    EXPECT_EQ(text_of(doc), many);
    return host_live_bytes() - before;
  };
  auto long_name = [](int k) {
    char name[40];
    std::snprintf(name, sizeof name, "a member name number %06d", k);
    return std::string(name);
  };
  EXPECT_LT(bytes_of(2000, [&](int) { return long_name(0); }) + 2000 * 27 / 2,
            bytes_of(2000, [&](int i) { return long_name(i); }));
  EXPECT_LE(bytes_of(10000, [&](int i) { return long_name(i % 1000); }),
            bytes_of(10000, [&](int i) { return i < 1000 ? long_name(i) : std::string("short"); }));
  // Names too long for the parser's chunks take a host block each: 250 of
  // them, each twice over (the table grows four times meanwhile, and takes
  // more than a hundred names after the last), take 250 blocks, as 250 once
  // and a short name for the rest do.
  auto blocks_of = [](auto name_of) {
    std::string object = "{";
    for (int i = 0; i < 500; ++i) object += std::string(i ? "," : "") + "\"" + name_of(i) + "\":0";
    object += "}";
    const size_t before = host_live_blocks();
    JNode doc = parsed(object.c_str());
    EXPECT_EQ(doc.child_count(), 500u);
    return host_live_blocks() - before;
  };
  auto huge_name = [](int k) { return std::string(8180, 'x') + std::to_string(1000 + k); };
  EXPECT_EQ(blocks_of([&](int i) { return huge_name(i % 250); }),
            blocks_of([&](int i) { return i < 250 ? huge_name(i) : std::string("short"); }));
}

}  // namespace

TEST_F(Nodes, MovingAnAncestorIntoItsDescendant) {
  // The moved-from document still holds the tree that the target lives in,
  // so the target gets a copy of it, as with a copy assignment.
  {
    JNode doc = parsed(R"({"a":{"b":[1]}})");
    JNode& inner = doc.child("a").child("b");
    jn_move_assign(inner, doc);
    EXPECT_EQ(text_of(doc), R"({"a":{"":{"a":{"b":[1]}}}})");
  }
  {
    JNode list = parsed("[[1],[2]]");
    JNode& first = jn_at(list, 0);
    jn_append_move(first, list);
    EXPECT_EQ(text_of(list), "[[1,[[1],[2]]],[2]]");
  }
}

TEST_F(Nodes, EmptyViewsWithoutData) {
  // A default string_view has no data pointer; nothing may copy from it.
  JNode n;
  n.rename("named");
  jn_rename(n, std::string_view());
  EXPECT_EQ(jn_name(n), "");
  jn_set_text(n, std::string_view());
  EXPECT_EQ(n.kind(), JNodeKind::String);
  EXPECT_EQ(jn_string_view(n), "");
  JBuild* b = jn_build_new();
  jn_build_open(b, std::string_view());
  jn_build_text(b, std::string_view(), std::string_view());
  jn_build_close(b, JNodeKind::Array);
  EXPECT_EQ(text_of(jn_build_take(b)), R"([""])");
  jn_build_delete(b);
}

// The quick search behind the text of most doubles (to_text(), the
// document writer, Encode) on its own. What it writes is
// std::to_chars's shortest text (".0" after an integer's digits), and it
// gives up on none of the doubles it is there for: a fixed-form shortest
// text of at most 15 digits and 15 places, from 0.001 to below 10^15 (it
// may take others too, such as 16 digits, if the text is right).
// The short copies behind inline names and values and number texts move
// exactly their bytes, from a block of exactly that size, at every length
// they take, and write nothing past them.
TEST(ShortCopies, MoveExactlyTheirBytes) {
  for (size_t n = 0; n <= 32; ++n) {
    std::vector<char> from(n);
    for (size_t i = 0; i < n; ++i) from[i] = static_cast<char>('a' + i);
    const std::string bytes(from.begin(), from.end());
    if (n >= 1) {
      char to[48];
      std::memset(to, '#', sizeof to);
      jcopy_short(to, from.data(), n);
      EXPECT_EQ(std::string(to, sizeof to), bytes + std::string(sizeof to - n, '#')) << n;
    }
    if (n <= 16) {
      unsigned char to[32];
      std::memset(to, '#', sizeof to);
      JNodeRep::copy_short(to, from.data(), n);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(to), sizeof to), bytes + std::string(sizeof to - n, '#')) << n;
    }
  }
}

TEST_F(Nodes, ShortRealTextIsTheShortestText) {
  const auto check = [](double d) {
    char expected[64];
    char* end = std::to_chars(expected, expected + sizeof expected, d).ptr;
    std::string_view shortest(expected, static_cast<size_t>(end - expected));
    const bool exponent = shortest.find('e') != std::string_view::npos;
    const size_t point = shortest.find('.');
    const size_t places = point == std::string_view::npos ? 0 : shortest.size() - point - 1;
    size_t digits = 0;
    bool leading = true;
    for (char c : shortest) {
      if (c < '0' || c > '9' || (leading && c == '0')) continue;
      leading = false;
      ++digits;
    }
    if (!exponent && point == std::string_view::npos) {
      std::memcpy(end, ".0", 2);
      shortest = std::string_view(expected, shortest.size() + 2);
    }
    const double a = std::fabs(d);
    const bool its_own = a >= 1e-3 && a < 1e15 && !exponent && digits <= 15 && places <= 15;
    char out[32];
    const size_t length = JNodeRep::format_short_real(d, out);
    if (its_own) {
      EXPECT_NE(length, 0u) << std::hexfloat << d << " " << shortest;
    }
    if (length) {
      EXPECT_EQ(std::string_view(out, length), shortest) << std::hexfloat << d;
    }
  };
  // Each digit count at each number of places, with the doubles either
  // side of it; the forms' lengths tie at 0.001 and 1200000.
  std::vector<double> values = {0.001,  0.0015, 0.005,   0.00123, 0.0009999, 0.0001,  0.00012345, 0.01,   0.123,
                                0.3,    0.1 + 0.2, 2.0 / 3.0, 1.0, 5.0,    1.5,     10.0,       100.0,  1200000.0,
                                12000000.0, 1234567.0, 123456789012345.0, 999999999999999.0, 1e14, 1e15, 1.5e15,
                                0.123456789012345, 0.1234567890123456, 12345678.1234567, 123456789012.3456,
                                99999.999999999, 0.999999999999999, 9007199254740991.0, 9007199254740992.0,
                                9007199254740994.0, 4503599627370495.5, 0.0, 5e-324, 2.2250738585072014e-308,
                                1e300, std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  for (int digits = 1; digits <= 17; ++digits) {
    for (int places = 0; places <= 18; ++places) {
      std::string text(static_cast<size_t>(digits), '0');
      for (int i = 0; i < digits; ++i) text[static_cast<size_t>(i)] = static_cast<char>('1' + (i * 7 + digits) % 9);
      values.push_back(std::strtod((text + "e-" + std::to_string(places)).c_str(), nullptr));
      values.push_back(std::strtod(("1" + std::string(static_cast<size_t>(digits - 1), '0') + "e-" +
                                    std::to_string(places)).c_str(), nullptr));
    }
  }
  for (size_t i = 0, n = values.size(); i < n; ++i) {
    values.push_back(std::nextafter(values[i], 0.0));
    values.push_back(std::nextafter(values[i], std::numeric_limits<double>::infinity()));
  }
  std::mt19937_64 rng(20261225);
  for (int i = 0; i < 100000; ++i) {
    // decimals of 1 to 17 digits from 10^-5 to 10^16, and raw bit patterns
    const int digits = 1 + static_cast<int>(rng() % 17);
    const uint64_t mantissa = rng() % static_cast<uint64_t>(std::pow(10.0, digits));
    const int scale = static_cast<int>(rng() % 22) - 5 - digits;
    values.push_back(std::strtod((std::to_string(mantissa) + "e" + std::to_string(scale)).c_str(), nullptr));
    if (i % 8 == 0) values.push_back(std::bit_cast<double>(rng()));
  }
  for (double v : values) {
    check(v);
    check(-v);
  }
}
