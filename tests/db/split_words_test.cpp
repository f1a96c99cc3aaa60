#include "db/split_words.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

using namespace std::string_view_literals;

struct SplitCase {
  std::string_view text;
  std::vector<std::string_view> words;
};

TEST(SplitWords, CutsAtEveryCharacterThatIsNotAlphanumeric) {
  const SplitCase cases[] = {
      {"", {}},
      {"  ,, -- ", {}},
      {"Linux ISO", {"Linux", "ISO"}},
      {"ubuntu-22.04_amd64.iso", {"ubuntu", "22", "04", "amd64", "iso"}},
      {"  leading and trailing  ", {"leading", "and", "trailing"}},
      // Query syntax of FTS5 is only punctuation between words.
      {R"q("NEAR(a b)" name:x ^y *z (OR) AND-NOT)q", {"NEAR", "a", "b", "name", "x", "y", "z", "OR", "AND", "NOT"}},
      {"a\0b"sv, {"a", "b"}},
      // Letters of every script are alphabetic; case and diacritics stay.
      {"Straße Café", {"Straße", "Café"}},
      {"日本語テスト 漫画", {"日本語テスト", "漫画"}},
      {"Ελληνικά русский", {"Ελληνικά", "русский"}},
      // A combining mark that is not alphabetic separates, one that is (U+0345) does not.
      {"cafe\u0301s", {"cafe", "s"}},
      {"a\u0345b", {"a\u0345b"}},
      // Numbers: decimal digits of other scripts (Nd), letter numbers (Nl), other numbers (No).
      {"\u0663\u0664 \u216B x\u00B2 \u00BD", {"\u0663\u0664", "\u216B", "x\u00B2", "\u00BD"}},
      // Symbols and emoji separate.
      {"movie\U0001F3AC2024 a+b=c", {"movie", "2024", "a", "b", "c"}},
      // Bytes that are not well-formed UTF-8 separate, and a truncated sequence at the end is dropped.
      {"ab\xff"
       "cd",
       {"ab", "cd"}},
      {"ab\xc0\xaf"
       "cd",
       {"ab", "cd"}},
      {"ab\xe6\x97", {"ab"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_words(c.text, 12), c.words) << "text: " << c.text;
  }
}

TEST(SplitWords, StopsAfterTheLimit) {
  EXPECT_EQ(split_words("one two three four", 2), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_TRUE(split_words("one two", 0).empty());
  std::string thirteen;
  for (int i = 1; i <= 13; ++i) {
    thirteen += 'w';
    thirteen += std::to_string(i);
    thirteen += ' ';
  }
  auto words = split_words(thirteen, 12);
  ASSERT_EQ(words.size(), 12u);
  EXPECT_EQ(words.back(), "w12");
}

TEST(SplitWords, KeepsAVeryLongWordWhole) {
  std::string word(10000, 'x');
  auto words = split_words("(" + word + ")", 12);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].size(), 10000u);
}

TEST(Utf8CharCount, CountsScalarValuesNotBytes) {
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_count("ab"), 2u);
  EXPECT_EQ(utf8_char_count("ß"), 1u);
  EXPECT_EQ(utf8_char_count("日本"), 2u);
  EXPECT_EQ(utf8_char_count("\U0001F3AC"), 1u);
}

}  // namespace
}  // namespace qb
