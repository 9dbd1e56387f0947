// Helpers the node library's tests share: a node's text, a parsed document
// as a value, an integer node.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kes_core.h"
#include "kes_nodes.h"
#include "kes_nodes_ext.h"

inline std::string text_of(const JNode& n) {
  size_t length = 0;
  char* t = jn_to_text(n, &length);
  std::string s(t, length);
  host_free(t);
  return s;
}

// The document of `text` as a value; the text must parse.
inline JNode parsed(const char* text) {
  JParseError error;
  JNode* n = jn_parse(text, &error);
  EXPECT_EQ(error.message, nullptr) << text;
  JNode copy;
  jn_move_assign(copy, *n);
  jn_delete(n);
  return copy;
}

inline JNode number(int64_t v) {
  JNode n;
  jn_set_integer64(n, v);
  return n;
}
