/*
 * Checks the byte string Bytes against std::string as the reference. The parameterised tests run
 * once for each length in kLengths, build their expected text with pattern(), and compare it with
 * view() after copying, moving, assigning, appending or overwriting. A separate test covers
 * ordering and equality, including embedded NUL bytes.
 */
#include "engine/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace brask::engine {
namespace {

// Lengths on both sides of the inline limit, where the storage changes.
const std::size_t kLengths[] = {0, 1, Bytes::kInline - 1, Bytes::kInline, Bytes::kInline + 1, 1000};

std::string pattern(std::size_t n, char base = 'a') {
  std::string s;
  // Wraps after 26 letters, so with base 'a' index 25 gives 'z' and index 26 gives 'a' again.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(base + i % 26));
  return s;
}

class BytesLengthTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BytesLengthTest, CopiesAndMovesKeepTheContent) {
  const std::string text = pattern(GetParam());
  Bytes original(text);
  EXPECT_EQ(original.view(), text);

  Bytes copy(original);
  EXPECT_EQ(copy.view(), text);
  EXPECT_EQ(original.view(), text);

  Bytes moved(std::move(copy));
  EXPECT_EQ(moved.view(), text);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from Bytes is documented empty

  Bytes target("something else entirely, long enough for the heap");
  target = std::move(moved);
  EXPECT_EQ(target.view(), text);
  target = target;  // self-assignment keeps the content
  EXPECT_EQ(target.view(), text);
}

// Every length assigned over every other: inline over heap, heap over a
// smaller heap, and so on.
TEST_P(BytesLengthTest, AssignOverAnyPreviousContent) {
  for (std::size_t before : kLengths) {
    // Old content is upper case and new text lower case, so a leftover byte cannot pass for a new
    // one.
    Bytes b(pattern(before, 'A'));
    const std::string text = pattern(GetParam());
    b.assign(text.data(), text.size());
    EXPECT_EQ(b.view(), text) << "after " << before << " bytes";
    Bytes c(pattern(before, 'A'));
    c = b;
    EXPECT_EQ(c.view(), text) << "copy-assigned over " << before << " bytes";
  }
}

TEST_P(BytesLengthTest, PushBackGrowsThroughTheInlineLimit) {
  const std::string text = pattern(GetParam());
  Bytes b;
  for (char c : text) b.push_back(c);
  EXPECT_EQ(b.view(), text);
  // At length kInline, the push below takes the copy, not b, past the inline limit.
  Bytes copy = b;
  copy.push_back('!');
  EXPECT_EQ(copy.view(), text + "!");
  b.clear();
  EXPECT_TRUE(b.empty());
}

TEST_P(BytesLengthTest, OverwriteGivesRoomForExactlyTheSize) {
  const std::string text = pattern(GetParam());
  // Starting above the inline limit makes the shorter lengths shrink and 1000 grow.
  Bytes b(pattern(Bytes::kInline + 7, 'A'));
  char* p = b.resize_for_overwrite(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = text[i];
  EXPECT_EQ(b.view(), text);
}

INSTANTIATE_TEST_SUITE_P(Bytes, BytesLengthTest, ::testing::ValuesIn(kLengths));

TEST(BytesTest, OrdersAndComparesAsByteStrings) {
  std::vector<Bytes> v{"b", "", "ab", std::string("a\0c", 3), "a"};
  std::sort(v.begin(), v.end());
  std::vector<std::string> got;
  for (const Bytes& b : v) got.emplace_back(b.view());
  // "a\0c" sorts after its prefix "a" but before "ab", since at index 1 the byte 0 is less than
  // 'b'.
  EXPECT_EQ(got, (std::vector<std::string>{"", "a", std::string("a\0c", 3), "ab", "b"}));
  EXPECT_EQ(Bytes("x"), Bytes(std::string("x")));
  // The explicit length 2 keeps the trailing NUL, which a comparison stopping at NUL would miss.
  EXPECT_NE(Bytes("x"), Bytes("x\0", 2));
}

}  // namespace
}  // namespace brask::engine
