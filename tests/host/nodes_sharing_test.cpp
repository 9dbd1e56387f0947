// kes_nodes: copies that share one children block and append past it in
// place. Each copy sees only its own children, whatever the others append,
// write or give back; a copy that holds the block itself never goes into it;
// and growing a member by copy, append and store back costs amortized
// constant work a round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "kes_core.h"
#include "kes_core_ext.h"
#include "kes_core_testing.h"
#include "kes_nodes.h"
#include "kes_nodes_ext.h"
#include "node_helpers.h"

namespace {


class SharedAppends : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = host_live_blocks(); }
  void TearDown() override {
    JNode().child("x");  // releases whatever a test left in the scratch node
    EXPECT_EQ(host_live_blocks(), blocks_);
  }
  size_t blocks_ = 0;
};

// What a node should hold: its element values in order. An Object's member
// for value v is named "k<v>", or "member number <v>" in one whose names are
// too long for a node and held in texts of their own (values stay distinct,
// so names do too).
using Model = std::vector<int64_t>;

enum class Shape { Array, Object, LongNames };

std::string member_name(int64_t v, Shape shape) {
  return (shape == Shape::LongNames ? "member number " : "k") + std::to_string(v);
}

std::string model_text(const Model& m, Shape shape) {
  const bool object = shape != Shape::Array;
  std::string s(object ? "{" : "[");
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) s += ',';
    if (object) s += "\"" + member_name(m[i], shape) + "\":";
    s += std::to_string(m[i]);
  }
  return s + (object ? "}" : "]");
}

void add(JNode& n, int64_t v, Shape shape) {
  JNode child = number(v);
  if (shape != Shape::Array) jn_rename(child, member_name(v, shape));
  jn_append_move(n, child);
}

// Every node against its model: text, count, each element by index, and in
// an Object each member by name (through the name index from 16 members
// on), with a name only another copy has missing.
::testing::AssertionResult matches(const JNode& n, const Model& m, Shape shape, const std::vector<Model>& all) {
  const std::string want = model_text(m, shape);
  if (text_of(n) != want) return ::testing::AssertionFailure() << text_of(n) << " instead of " << want;
  if (n.child_count() != m.size()) return ::testing::AssertionFailure() << "count " << n.child_count();
  for (size_t i = 0; i < m.size(); ++i) {
    if (jn_integer_value(jn_at(n, i)) != m[i]) return ::testing::AssertionFailure() << "element " << i;
  }
  if (shape == Shape::Array) {
    if (jn_find(n, std::to_string(m.size() + 1))) return ::testing::AssertionFailure() << "element past the end";
    return ::testing::AssertionSuccess();
  }
  for (const Model& other : all) {
    for (int64_t v : other) {
      const JNode* found = jn_find(n, member_name(v, shape));
      const bool mine = std::find(m.begin(), m.end(), v) != m.end();
      if (mine != (found != nullptr) || (found && jn_integer_value(*found) != v)) {
        return ::testing::AssertionFailure() << "member " << member_name(v, shape)
                                             << (mine ? " missing" : " seen through this copy");
      }
    }
  }
  return ::testing::AssertionSuccess();
}

enum class Op { AppendA, AppendB, AppendC, ReadA, WriteB, CopyAtoC, AssignBtoA, DropB };

struct Interleaving {
  const char* what;
  std::vector<Op> ops;
};

// Copies of one node: A and B start as copies, C empty until it takes a
// copy of A; each step is applied to the nodes and their models alike.
void run(const Interleaving& plan, Shape shape, size_t start) {
  static const char* const kShapes[] = {" (array of ", " (object of ", " (object with long names of "};
  SCOPED_TRACE(std::string(plan.what) + kShapes[static_cast<int>(shape)] + std::to_string(start) + ")");
  const bool object = shape != Shape::Array;
  JNode base(object ? JNodeKind::Object : JNodeKind::Array);
  Model base_model;
  int64_t next = 1;
  for (size_t i = 0; i < start; ++i) {
    add(base, next, shape);
    base_model.push_back(next++);
  }
  const JNodeKind kind = object ? JNodeKind::Object : JNodeKind::Array;
  JNode nodes[3] = {JNode(base), JNode(base), JNode(kind)};
  std::vector<Model> models = {base_model, base_model, Model{}};
  base = JNode();
  auto append = [&](int who) {
    add(nodes[who], next, shape);
    models[who].push_back(next++);
  };
  for (Op op : plan.ops) {
    switch (op) {
      case Op::AppendA: append(0); break;
      case Op::AppendB: append(1); break;
      case Op::AppendC: append(2); break;
      case Op::ReadA: (void)text_of(nodes[0]); break;
      case Op::WriteB:
        if (!models[1].empty()) {
          jn_set_integer64(jn_at(nodes[1], 0), 1000 + next);
          if (object) jn_rename(jn_at(nodes[1], 0), member_name(1000 + next, shape));
          models[1][0] = 1000 + next++;
        }
        break;
      case Op::CopyAtoC:
        nodes[2] = nodes[0];
        models[2] = models[0];
        break;
      case Op::AssignBtoA:
        nodes[0] = nodes[1];
        models[0] = models[1];
        break;
      case Op::DropB:
        nodes[1] = JNode(kind);
        models[1].clear();
        break;
    }
    for (int who = 0; who < 3; ++who) {
      ASSERT_TRUE(matches(nodes[who], models[who], shape, models)) << "node " << "ABC"[who];
    }
  }
}

TEST_F(SharedAppends, CopiesStayIndependentInEveryInterleaving) {
  using O = Op;
  const Interleaving plans[] = {
      {"A appends, then B", {O::AppendA, O::AppendB, O::ReadA}},
      {"A appends twice, B once, both again", {O::AppendA, O::AppendA, O::AppendB, O::AppendA, O::AppendB}},
      {"B writes an element after A appended", {O::AppendA, O::WriteB, O::ReadA, O::AppendB, O::AppendA}},
      {"B writes an element before A appends", {O::WriteB, O::AppendA, O::AppendB, O::ReadA}},
      {"a copy of A, then both append", {O::AppendA, O::CopyAtoC, O::AppendC, O::AppendA, O::AppendB}},
      {"A takes B's copy back and appends", {O::AppendB, O::AssignBtoA, O::AppendA, O::AppendB, O::WriteB}},
      {"B goes after appending, A appends and writes",
       {O::AppendA, O::AssignBtoA, O::AppendB, O::AppendB, O::DropB, O::AppendA, O::ReadA}},
      {"the copy store-back idiom",
       {O::CopyAtoC, O::AppendC, O::CopyAtoC, O::AppendA, O::AppendC, O::AppendB, O::WriteB}},
  };
  // Starting sizes: empty, within the first block's room, at a block's full
  // room, and past the name index's threshold.
  for (size_t start : {0u, 2u, 4u, 20u}) {
    for (Shape shape : {Shape::Array, Shape::Object, Shape::LongNames}) {
      for (const Interleaving& plan : plans) {
        run(plan, shape, start);
        if (HasFatalFailure()) return;
      }
    }
  }
  // And long random ones.
  std::mt19937 random(16);
  for (int round = 0; round < 200; ++round) {
    Interleaving plan{"random", {}};
    for (int k = 0; k < 40; ++k) plan.ops.push_back(static_cast<Op>(random() % 8));
    run(plan, static_cast<Shape>(round % 3), random() % 24);
    if (HasFatalFailure()) return;
  }
}

TEST_F(SharedAppends, AppendsGoInPlaceUpToTheLastFreeSlot) {
  // A copy appends into the room of the block it shares without allocating,
  // up to and with the block's last free slot; only the append after that
  // copies.
  for (int start = 1; start <= 20; ++start) {
    SCOPED_TRACE("from " + std::to_string(start));
    JNode a(JNodeKind::Array);
    for (int i = 0; i < start; ++i) a.append(number(i));
    JNode b(a);
    const uint64_t room = jn_child_capacity(a);
    for (uint64_t count = a.child_count(); count <= room; ++count) {
      const size_t before = host_thread_allocated_bytes();
      b.append(number(static_cast<int64_t>(count)));
      EXPECT_EQ(host_thread_allocated_bytes() - before == 0, count < room) << "append at " << count;
    }
    EXPECT_EQ(a.child_count(), static_cast<uint64_t>(start));
    EXPECT_EQ(b.child_count(), room + 1);
  }
}

TEST_F(SharedAppends, ABlockOfOnesOwnKeepsItsRoomWhileItHasSome) {
  // Appends into free room leave the block as it is: its room stays what it
  // was until it is full, and then grows geometrically.
  for (JNodeKind kind : {JNodeKind::Array, JNodeKind::Object}) {
    JNode own(kind);
    int grew = 0;
    for (int i = 0; i < 200; ++i) {
      const uint64_t room = jn_child_capacity(own);
      const uint64_t count = own.child_count();
      add(own, i, kind == JNodeKind::Object ? Shape::Object : Shape::Array);
      if (count < room) {
        EXPECT_EQ(jn_child_capacity(own), room) << "append at " << count;
      } else {
        ++grew;
      }
    }
    EXPECT_LE(grew, 8);
  }
}

// `inner` inside `levels` arrays of one element each.
JNode wrapped(const JNode& inner, int levels) {
  JNode node(inner);
  for (int level = 0; level < levels; ++level) {
    JNode outer(JNodeKind::Array);
    outer.append(node);
    node = outer;
  }
  return node;
}

TEST_F(SharedAppends, ACopyNeverGoesIntoTheBlockItShares) {
  // Appending a copy of itself, directly or somewhere below the appended
  // child, would leave the block holding itself: such appends copy first,
  // and everything is given back (the fixture checks).
  // (Built by appends: a parsed block has no room.)
  auto grown = [](std::initializer_list<int> values) {
    JNode n(JNodeKind::Array);
    for (int v : values) n.append(number(v));
    return n;
  };
  JNode a = grown({1, 2});
  JNode b(a);
  b.append(a);  // the same block
  EXPECT_EQ(text_of(b), "[1,2,[1,2]]");
  EXPECT_EQ(text_of(a), "[1,2]");

  JNode c = grown({1, 2, 3});
  JNode d(c);
  JNode wrapper = parsed(R"({"x":[]})");
  jn_at(wrapper, 0).append(c);
  d.append(wrapper);
  EXPECT_EQ(text_of(d), R"([1,2,3,{"x":[[1,2,3]]}])");
  EXPECT_EQ(text_of(c), "[1,2,3]");

  // A child that a copy appended in place, just past this node's own
  // children in the block they share, is not one of this node's own: it is
  // moved, as any other node would be.
  JNode p = grown({1, 2});
  JNode q(p);
  JNode& appended = jn_append(q, number(3));
  jn_append_move(p, appended);
  EXPECT_EQ(text_of(p), "[1,2,3]");
  EXPECT_EQ(text_of(q), "[1,2,null]");

  // Scalars of every kind go in place: none of them holds a block, whatever
  // their value's bytes look like.
  for (const char* value : {"null", "true", "0", "-1.5", "12345678901234567890", "\"\"", "\"123456789\"",
                            "\"fourteen bytes\"", "\"a text too long for the node\""}) {
    JNode g = grown({1, 2});
    JNode h(g);
    h.append(parsed(value));
    EXPECT_EQ(text_of(h), std::string("[1,2,") + value + "]");
    EXPECT_EQ(text_of(g), "[1,2]");
  }

  // Deeper than the look below goes: copied too.
  JNode e = grown({1, 2, 3});
  JNode f(e);
  f.append(wrapped(e, 100));
  EXPECT_EQ(f.child_count(), 4u);
  EXPECT_EQ(text_of(e), "[1,2,3]");
  // And from a block wide enough that the look's budget outlasts its 64
  // levels.
  JNode wide(JNodeKind::Array);
  for (int i = 0; i < 70; ++i) wide.append(number(i));
  JNode wide_copy(wide);
  wide_copy.append(wrapped(wide, 100));
  EXPECT_EQ(wide_copy.child_count(), 71u);
  EXPECT_EQ(wide.child_count(), 70u);
}

TEST_F(SharedAppends, ChildrenNoCopySeesAreGivenBack) {
  // B appends long texts in place past A's children and goes: once A writes,
  // the block gives them back.
  JNode a = parsed("[1,2,3,4,5]");
  a.append(number(6));  // room for 10
  const size_t before = host_live_bytes();
  {
    JNode b(a);
    for (int i = 0; i < 4; ++i) b.append(parsed(("\"" + std::string(1000, 'x') + "\"").c_str()));
    EXPECT_GE(host_live_bytes(), before + 4000);
  }
  EXPECT_GE(host_live_bytes(), before + 4000);  // still in A's block
  jn_at(a, 0).set_integer(0);
  EXPECT_LE(host_live_bytes(), before);
  EXPECT_EQ(text_of(a), "[0,2,3,4,5,6]");
  a.append(number(7));
  EXPECT_EQ(text_of(a), "[0,2,3,4,5,6,7]");

  // The same in an object with a name index: the index, grown for B's
  // members, goes with them (and is made again when a lookup needs it).
  JNode o(JNodeKind::Object);
  for (int i = 0; i < 20; ++i) add(o, i, Shape::Object);  // room for 32
  ASSERT_NE(jn_find(o, "k0"), nullptr);
  const size_t indexed = host_live_bytes();
  {
    JNode b(o);
    for (int i = 0; i < 4; ++i) {
      JNode member = parsed(("\"" + std::string(1000, 'x') + "\"").c_str());
      jn_rename(member, "b" + std::to_string(i));
      jn_append_move(b, member);
    }
    EXPECT_EQ(jn_find(o, "b0"), nullptr);
  }
  jn_at(o, 0).set_integer(-1);
  EXPECT_LE(host_live_bytes(), indexed);
  EXPECT_EQ(jn_find(o, "b0"), nullptr);
  EXPECT_EQ(jn_integer_value(*jn_find(o, "k19")), 19);
  add(o, 20, Shape::Object);
  EXPECT_EQ(jn_integer_value(*jn_find(o, "k20")), 20);
  o = JNode();

  // A copy that writes takes only its own children: what the other appended
  // goes with the other.
  a = JNode();
  JNode c = parsed("[1,2,3,4,5]");
  c.append(number(6));
  const size_t start = host_live_bytes();
  JNode d(c);
  for (int i = 0; i < 4; ++i) c.append(parsed(("\"" + std::string(1000, 'y') + "\"").c_str()));
  jn_at(d, 0).set_integer(0);
  c = JNode();
  EXPECT_LE(host_live_bytes(), start + 4 * sizeof(JNode) + 64);  // d's block of 6, less c's
  EXPECT_EQ(text_of(d), "[0,2,3,4,5,6]");
}

TEST_F(SharedAppends, GrowingAMemberByCopiesIsAmortizedConstantWork) {
  // The idiom scripts are taught: copy the member, append to the copy, store
  // it back. Its allocations stay within a few node sizes a round in all
  // (the block doubling), where copying the member each round would take
  // half the square of the rounds.
  constexpr int kRounds = 20000;
  for (bool object : {false, true}) {
    JNode doc = parsed(R"({"name":"history","list":[]})");
    if (object) jn_child(doc, "list").change_kind(JNodeKind::Object);
    const size_t before = host_thread_allocated_bytes();
    for (int i = 0; i < kRounds; ++i) {
      JNode list(*jn_find(doc, "list"));
      add(list, i, object ? Shape::Object : Shape::Array);
      doc.child("list") = list;
    }
    const size_t bytes = host_thread_allocated_bytes() - before;
    // Object: the name index doubles with the block too (about 12 bytes a
    // member, twice over).
    EXPECT_LE(bytes, size_t{kRounds} * (object ? 8 : 6) * sizeof(JNode)) << (object ? "object" : "array");
    const JNode& list = *jn_find(doc, "list");
    ASSERT_EQ(list.child_count(), size_t{kRounds});
    EXPECT_EQ(jn_integer_value(jn_at(list, kRounds - 1)), kRounds - 1);
    if (object) {
      EXPECT_EQ(jn_integer_value(*jn_find(list, "k777")), 777);
    }
  }
  // An object of one's own, appended to and looked up in turn, keeps its
  // name index between the two: the same bound.
  JNode own(JNodeKind::Object);
  const size_t before = host_thread_allocated_bytes();
  for (int i = 0; i < 2000; ++i) {
    add(own, i, Shape::Object);
    ASSERT_FALSE(own.child(("k" + std::to_string(i / 2)).c_str()).holds_null());
  }
  EXPECT_LE(host_thread_allocated_bytes() - before, size_t{2000} * 8 * sizeof(JNode));
}

}  // namespace
