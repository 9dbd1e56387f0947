// A document moves between threads (one at a time): what a change leaves
// for the document to apply later must travel with the document, not stay
// with the thread that made it. A member renamed through a reference into
// an object large enough for a name index (16 members or more) is the case.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "kes_nodes.h"

namespace {

// {"k0":0,...,"k19":19}: past the size where lookups go through the index.
JNode* large_object() {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return jn_parse((text + "}").c_str());
}

// What a lookup by name finds: the member's number, or -1 when it is missing.
int member(JNode& doc, const char* name) {
  JNode& m = doc.child(name);
  if (m.holds_null()) return -1;
  EXPECT_EQ(m.kind(), JNodeKind::Number) << name;
  return m.int_value();
}

void on_thread(void (*body)(JNode&), JNode& doc) {
  std::thread worker(body, std::ref(doc));
  worker.join();
}

TEST(NodeThreads, RenameThroughAReferenceTravelsWithTheDocument) {
  JNode* doc = large_object();
  ASSERT_EQ(doc->kind(), JNodeKind::Object);
  ASSERT_EQ(member(*doc, "k3"), 3);  // the index is built here, on this thread

  // Renamed here, looked up on another thread: found under the new name only.
  doc->child("k3").rename("renamed");
  on_thread([](JNode& d) {
    EXPECT_EQ(member(d, "renamed"), 3);
    EXPECT_EQ(member(d, "k3"), -1);
    EXPECT_EQ(member(d, "k4"), 4);
  }, *doc);
  // And back on the first thread.
  EXPECT_EQ(member(*doc, "renamed"), 3);
  EXPECT_EQ(member(*doc, "k3"), -1);

  // The other way round: renamed on another thread, looked up here.
  on_thread([](JNode& d) { d.child("k7").rename("k7 again"); }, *doc);
  EXPECT_EQ(member(*doc, "k7 again"), 7);
  EXPECT_EQ(member(*doc, "k7"), -1);
  EXPECT_EQ(member(*doc, "renamed"), 3);
  jn_delete(doc);
}

}  // namespace
