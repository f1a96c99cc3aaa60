/*
 * Holds the bencode decoder and encoder to byte-exact inputs: canonical text must survive decoding
 * and encoding unchanged, and malformed text must name both the fault and its position. `decode`
 * takes a whole buffer and refuses leftover bytes, while `decode_prefix` hands them back as
 * `rest`. Both work under the caller's `Limits`, and decoded values remember where they lay in the
 * input.
 */
#include "common/bencode.hpp"

#include <gtest/gtest.h>

namespace qb::bencode {
namespace {

const Limits wide{};

TEST(Bencode, CanonicalInputsRoundTrip) {
  using namespace std::literals;
  // The `sv` suffix on the entry with a NUL keeps its content at three bytes; a view made from the
  // bare literal would end at the NUL.
  for (std::string_view text : std::initializer_list<std::string_view>{
           "i0e"sv,
           "i-1e",
           "i42e",
           "i9223372036854775807e",
           "i-9223372036854775808e",
           "0:",
           "4:spam",
           "3:a\0b"sv,
           "le",
           "de",
           "li1ei2ee",
           "d3:cow3:moo4:spaml1:a1:bee",
           "d1:ad1:bl1:ceee",
       }) {
    auto v = decode(text, wide);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(encode(*v), text);
    EXPECT_EQ(v->offset(), 0u);
    EXPECT_EQ(v->length(), text.size());
  }
}

// Integer faults point at the byte that spoils the number: `i-0e` fails at 2, the zero after the
// sign, and 9223372036854775808 at 19, the last digit, where the value passes 2^63 - 1. A bad
// string length points at the start of the string instead, 0 for `03:abc`.
TEST(Bencode, MalformedInputsReportWhatAndWhere) {
  struct Case {
    std::string_view input;
    const char* message;
  } cases[] = {
      {"", "invalid bencode: unexpected end of input at byte 0"},
      {"x", "invalid bencode: unexpected byte at byte 0"},
      {"i", "invalid bencode: unexpected end of input at byte 1"},
      {"ie", "invalid bencode: invalid integer at byte 1"},
      {"i-e", "invalid bencode: invalid integer at byte 2"},
      {"i-0e", "invalid bencode: invalid integer at byte 2"},
      {"i03e", "invalid bencode: invalid integer at byte 1"},
      {"i1x", "invalid bencode: invalid integer at byte 2"},
      {"i9223372036854775808e", "invalid bencode: integer out of range at byte 19"},
      {"i-9223372036854775809e", "invalid bencode: integer out of range at byte 20"},
      {"5:abc", "invalid bencode: unexpected end of input at byte 5"},
      {"99999999999999999999999:a", "invalid bencode: unexpected end of input at byte 2"},
      {"03:abc", "invalid bencode: invalid string length at byte 0"},
      {"3abc", "invalid bencode: invalid string length at byte 0"},
      {"l", "invalid bencode: unexpected end of input at byte 1"},
      {"li1e", "invalid bencode: unexpected end of input at byte 4"},
      {"di1ei2ee", "invalid bencode: dictionary key is not a string at byte 1"},
      {"d1:ae", "invalid bencode: missing dictionary value at byte 4"},
      {"d1:a", "invalid bencode: unexpected end of input at byte 4"},
      {"i1ei2e", "invalid bencode: trailing bytes after value at byte 3"},
      {"e", "invalid bencode: unexpected byte at byte 0"},
  };
  for (const auto& c : cases) {
    auto v = decode(c.input, wide);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().message(), c.message) << c.input;
  }
}

TEST(Bencode, LimitsStopHostileInputs) {
  // In order: levels of nesting, elements, bytes.
  Limits tight{3, 6, 16};
  EXPECT_TRUE(
      decode("lllee"
             "e",
             tight));
  auto deep = decode("lllleeee", tight);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid bencode: nesting too deep at byte 3");

  // The list itself counts, so with five integers it makes 6 elements, just allowed. In the next
  // input the sixth integer, at byte 16, is element 7.
  EXPECT_TRUE(decode("li1ei2ei3ei4ei5ee", Limits{3, 6, 64}));
  auto many = decode("li1ei2ei3ei4ei5ei6ee", Limits{3, 6, 64});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "invalid bencode: too many elements at byte 16");

  auto big = decode("20:aaaaaaaaaaaaaaaaaaaa", tight);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid bencode: input exceeds 16 bytes at byte 16");

  // A million nested lists is refused at the limit, without recursion.
  std::string nested(1000000, 'l');
  // The other two limits exceed the 2,000,000 input bytes, so only depth can stop this, at the
  // 33rd `l`, byte 32.
  auto hostile = decode(nested + std::string(1000000, 'e'), Limits{32, 10000000, 4000000});
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message(), "invalid bencode: nesting too deep at byte 32");
}

TEST(Bencode, PrefixDecodeYieldsTheRestAndExactSpans) {
  std::string input =
      "d8:msg_typei1e5:piecei0e4:infod4:name1:xee"
      "RAWBYTES";
  auto p = decode_prefix(input, wide);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->rest, "RAWBYTES");
  EXPECT_EQ(p->value.find_int("msg_type"), 1);
  EXPECT_EQ(p->value.find_int("piece"), 0);
  const Value* info = p->value.find("info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->span_in(input), "d4:name1:xe");

  // The size limit bounds the value, not the bytes after it.
  auto small = decode_prefix("i1e" + std::string(100, 'x'), Limits{4, 4, 8});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->rest.size(), 100u);
  // The string would need 15 bytes, over the limit of 8, but the input ends at 6, so its end is
  // what gets reported. In the next case the 7 bytes needed are present and only 5 are allowed, so
  // the limit is reported.
  auto cut = decode_prefix("12:abc", Limits{4, 4, 8});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "invalid bencode: unexpected end of input at byte 6");
  auto over = decode_prefix("5:abcdefghijkl", Limits{4, 4, 5});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid bencode: value exceeds 5 bytes at byte 5");
}

TEST(Bencode, LookupsTakeTheFirstEntryAndCheckTypes) {
  auto v = decode("d1:bi2e1:a3:one1:ai3ee", wide);  // unsorted, duplicate key: both accepted
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find_bytes("a"), "one");
  // The first `a` holds a string, so the lookup gives up instead of going on to the integer under
  // the second `a`.
  EXPECT_EQ(v->find_int("a"), std::nullopt);
  EXPECT_EQ(v->find_int("b"), 2);
  EXPECT_EQ(v->find("c"), nullptr);
  EXPECT_EQ(v->find_list("b"), nullptr);
  auto list = decode("l1:ae", wide);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->find("a"), nullptr);
}

TEST(Bencode, EncoderSortsKeysByBytes) {
  // `\xff` has to sort last, which holds only if bytes compare as unsigned; as a signed char it
  // would come before `a`.
  Value v(Dict{{"z", 1}, {"\xff", "hi"}, {"a", List{-5, "x", Dict{}}}});
  EXPECT_EQ(encode(v),
            "d1:ali-5e1:xdee1:zi1e1:\xff"
            "2:hie");
}

}  // namespace
}  // namespace qb::bencode
