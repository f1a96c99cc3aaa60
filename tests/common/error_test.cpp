/*
 * Covers how errors are built up and passed on, then two text helpers, timestamps and UTF-8
 * repair. An error gathers context from the inside out: each `context` call becomes the new
 * message and pushes the older ones down into the causes, while an attached kind stays reachable.
 * `QB_TRY` unwraps a result or returns its error from the enclosing function, whichever error type
 * the result carries.
 */
#include "common/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "common/timestamp.hpp"
#include "common/utf8.hpp"

namespace qb {
namespace {

// One cause is printed without a number, two or more are numbered from 0. Continuation lines align
// with the text of their cause: 4 spaces without a number, 7 after `1: `.
TEST(ErrorReport, LayoutByNumberOfCauses) {
  EXPECT_EQ(Error("plain").report(), "plain");
  EXPECT_EQ(Error::os(ENOENT).context("failed to read x").report(),
            "failed to read x\n\nCaused by:\n    No such file or directory (os error 2)");
  EXPECT_EQ(Error("inner\nsecond line").context("middle").context("outer").report(),
            "outer\n\nCaused by:\n    0: middle\n    1: inner\n       second line");
  EXPECT_EQ(Error("one\ntwo").context("outer").report(), "outer\n\nCaused by:\n    one\n    two");
}

Result<int> half(int x) {
  if (x % 2) return Error("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  int h = QB_TRY(half(x));
  // Only this second step adds context. With 6 the first half gives 3, and halving 3 fails, so
  // `odd` ends up as the cause below `second half`; with 5 the first step would fail and pass on
  // `odd` bare.
  return QB_TRY(half(h).context("second half"));
}

TEST(Result, TryPropagatesWithContext) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "second half");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"odd"});
}

enum class Fruit { apple, pear };
enum class Colour { red, green };

TEST(ErrorKind, KeptThroughContextAndToldApartByEnum) {
  EXPECT_EQ(Error("plain").kind<Fruit>(), std::nullopt);
  Error pear = Error("inner").with_kind(Fruit::pear).context("middle").context("outer");
  EXPECT_EQ(pear.kind<Fruit>(), Fruit::pear);
  // Same underlying value, other enum: no kind of that type.
  EXPECT_EQ(Error("x").with_kind(Colour::green).kind<Fruit>(), std::nullopt);
  EXPECT_EQ(Error("x").with_kind(Fruit::apple).kind<Colour>(), std::nullopt);
  Result<int> carried = Error("inner").with_kind(Colour::red);
  // Adding context through the result, not the error, must keep the kind as well.
  EXPECT_EQ(std::move(carried).context("outer").error().kind<Colour>(), Colour::red);
}

// A part with an error of its own that its callers act on uses the same form with that error type.
enum class Refusal { busy, gone };

Result<int, Refusal> admit(int x) {
  if (x < 0) return Refusal::gone;
  if (x == 0) return Refusal::busy;
  return x;
}

Result<void, Refusal> admit_both(int a, int b) {
  QB_TRY(admit(a));
  QB_TRY(admit(b));
  return {};
}

TEST(Result, CarriesAnErrorTypeOfItsOwn) {
  EXPECT_EQ(*admit(3), 3);
  EXPECT_EQ(admit(0).error(), Refusal::busy);
  EXPECT_TRUE(admit_both(1, 2));
  // The first call passes, so `gone` can only come from the second `QB_TRY`.
  auto refused = admit_both(1, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Refusal::gone);
}

TEST(Timestamp, FormatsWithFewestFractionDigitsAndParsesBack) {
  using namespace std::chrono;
  sys_time<nanoseconds> base = sys_days{2024y / May / 1} + 12h;
  struct Case {
    nanoseconds frac;
    const char* stored;
    const char* json;
  } cases[] = {
      {0ns, "2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00Z"},
      {250ms, "2024-05-01T12:00:00.250+00:00", "2024-05-01T12:00:00.250Z"},
      {123us, "2024-05-01T12:00:00.000123+00:00", "2024-05-01T12:00:00.000123Z"},
      {7ns, "2024-05-01T12:00:00.000000007+00:00", "2024-05-01T12:00:00.000000007Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(base + c.frac, UtcSuffix::zero_offset), c.stored);
    EXPECT_EQ(format_timestamp(base + c.frac, UtcSuffix::z), c.json);
    EXPECT_EQ(parse_timestamp(c.stored), base + c.frac);
    EXPECT_EQ(parse_timestamp(c.json), base + c.frac);
  }
  // 14:30 at two and a half hours ahead of UTC is 12:00 UTC, the same instant as `base`.
  EXPECT_EQ(parse_timestamp("2024-05-01T14:30:00+02:30"), base + 0ns);
  // This form has six fraction digits even when they are all zero; the 5 ns are too small to show.
  EXPECT_EQ(format_timestamp_micros(base + 5ns), "2024-05-01T12:00:00.000000Z");
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T12:00:00", "2024-05-01T12:00:00.Z",
                          "2024-02-30T00:00:00Z", "2024-05-01T12:00:00Zjunk"})
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
}

TEST(Utf8, ReplacesMaximalInvalidSubparts) {
  EXPECT_EQ(to_valid_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(to_valid_utf8("a\xff"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement; an unexpected continuation byte is another.
  EXPECT_EQ(to_valid_utf8("\xe2\x82"
                          "x\x80"),
            "\xEF\xBF\xBDx\xEF\xBF\xBD");
  // Surrogates and overlong forms are invalid.
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // No valid sequence starts with `\xc0`, so both bytes are replaced one by one.
  EXPECT_EQ(to_valid_utf8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // This would encode U+110000, one past the last code point, U+10FFFF.
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace qb
