/*
 * Tests how a torrent's name and files lead to a category, first as a whole through
 * classify_torrent and then through its parts: name rules, extension classes and the adult-text
 * check. The large table mostly covers how these interact, such as which file class wins by size,
 * when the name decides instead, and when an adult hit is dropped. The smaller tables fix token
 * boundaries and letter case, which those results depend on.
 */
#include "db/classifier.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

// Used to push size sums past 64 bits. Two files of this size would wrap to u64_max - 1 and lose
// against a third one of u64_max, so the video and adult cases would come out wrong.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

struct ClassifyCase {
  std::string what;
  std::string name;
  // An empty list means that only the name can decide.
  std::vector<FileRecord> files;
  Category expected;
};

// An adult hit in a name or path stands only if images and videos together outweigh the remaining
// files. With 11 against 10 "porn" is xxx; with 10 against 10 the hit is dropped and the usual
// rules apply. Without files there is nothing to weigh, and the hit stands.
TEST(Classifier, ClassifiesTorrents) {
  // File sizes are added up per class, and an empty file counts as 1: two empty mp3 files make 2
  // and beat an mp4 of 1 byte. Equal sums go to the earlier class, so an mp4 and an mp3 of 5 each
  // give video. An audiobook word in the name wins as soon as there is audio, even at 1 against
  // 99, but not for a lone pdf. For software, archive and other files the name can override the
  // class, as with the iso named GOG.
  const ClassifyCase cases[] = {
      // Adult test and weighting.
      {"adult name without files", "Hot Porn Clip", {}, Category::xxx},
      {"adult word only in a path", "Holiday", {{"clips/milf.mp4", 10}}, Category::xxx},
      {"adult word in a later path", "Holiday", {{"a.mp4", 10}, {"b/orgy.mp4", 10}}, Category::xxx},
      {"visual equal to rest is not adult; other wins", "porn", {{"a.jpg", 10}, {"b.txt", 10}}, Category::other},
      {"visual equal to rest; name rules decide", "porn season 1", {{"a.jpg", 10}, {"b.txt", 10}}, Category::video},
      {"empty image weighs 1 against nothing", "porn", {{"a.JPEG", 0}}, Category::xxx},
      {"images outweigh the rest", "porn", {{"a.png", 11}, {"b.txt", 10}}, Category::xxx},
      {"video counts as visual", "porn", {{"a.MKV", 11}, {"b.txt", 10}}, Category::xxx},
      {"adult hit dropped, archive wins", "porn", {{"a.rar", 100}, {"b.jpg", 10}}, Category::archive},
      {"visual sums do not wrap", "porn", {{"a.jpg", u64_max}, {"b.jpg", u64_max}, {"c.txt", u64_max}}, Category::xxx},
      {"bare xxx is adult", "Some XXX Clip", {}, Category::xxx},
      {"film title cancels a bare xxx", "XXX (2002) 1080p", {}, Category::unknown},
      {"film title cancels a bare xxx with files", "xXx: Return of Xander Cage", {{"x.mkv", 5}}, Category::video},
      {"adult word wins over a film title", "xxx trilogy porn", {}, Category::xxx},
      {"token ends at a non-ASCII letter", "pornô", {}, Category::xxx},
      {"underscore splits xxx from trilogy", "xxx_trilogy", {}, Category::xxx},
      {"longer word is no adult token", "pornstars", {}, Category::unknown},
      // No files: name rules only.
      {"no files, music token", "Album Collection", {}, Category::music},
      {"no files, nothing matches", "Something Else", {}, Category::unknown},
      {"no files, audiobook substring", "Great AudioBooks Pack", {}, Category::audiobook},
      // Buckets and name rules.
      {"episode with a video file", "Some.Show.S01E02.720p", {{"show.mkv", 100}}, Category::video},
      {"episode with only an nfo", "Some.Show.S01E02.720p", {{"show.nfo", 100}}, Category::video},
      {"audiobook token with audio", "Great Novel (Narrated)", {{"c1.mp3", 5}}, Category::audiobook},
      {"audiobook token beats a larger video bucket",
       "Novel narrated",
       {{"c1.mp3", 1}, {"v.mp4", 99}},
       Category::audiobook},
      {"audiobook token needs audio files", "Novel narrated", {{"book.pdf", 1}}, Category::ebook},
      {"audio-book is no audiobook token", "Audio-Book Collection", {{"c1.mp3", 5}}, Category::music},
      {"rar set named discography", "Artist Discography", {{"a.rar", 5}, {"a.r00", 1}}, Category::music},
      {"iso named with gog", "Some Game GOG", {{"setup.iso", 5}}, Category::game},
      {"iso without a name rule", "Linux Install", {{"linux.iso", 5}}, Category::software},
      {"comic archive", "Comic", {{"a.cbz", 5}}, Category::comic},
      {"ebook", "Book", {{"a.epub", 5}}, Category::ebook},
      {"other with a name rule", "Great Game", {{"data.bin", 5}}, Category::game},
      {"empty files weigh 1 each", "x", {{"a.mp3", 0}, {"b.mp3", 0}, {"c.mp4", 1}}, Category::music},
      // Tie-breaks: the earlier file class wins equal sums.
      {"video ties audio", "x", {{"a.mp4", 5}, {"b.mp3", 5}}, Category::video},
      {"audio ties comic", "x", {{"a.mp3", 5}, {"b.cbr", 5}}, Category::music},
      {"comic ties ebook", "x", {{"a.pdf", 5}, {"b.cbr", 5}}, Category::comic},
      {"ebook ties software", "x", {{"a.exe", 5}, {"b.pdf", 5}}, Category::ebook},
      {"software ties archive", "x", {{"a.zip", 5}, {"b.exe", 5}}, Category::software},
      {"archive ties other", "x", {{"a.txt", 5}, {"b.zip", 5}}, Category::archive},
      {"software ties other", "x", {{"a.txt", 5}, {"b.exe", 5}}, Category::software},
      {"software ties other, name rule", "best album", {{"a.txt", 5}, {"b.exe", 5}}, Category::music},
      {"other must be strictly larger", "x", {{"a.txt", 6}, {"b.exe", 5}}, Category::other},
      {"saturated buckets tie", "x", {{"a.mp4", u64_max}, {"b.mp4", u64_max}, {"c.mp3", u64_max}}, Category::video},
      {"saturated bucket still beats a smaller one",
       "x",
       {{"a.mp3", u64_max}, {"b.mp3", 1}, {"c.mp4", u64_max - 1}},
       Category::music},
  };
  for (const auto& c : cases) {
    // Compares names instead of enum values so that a failure prints readable text.
    EXPECT_EQ(category_name(classify_torrent(c.name, c.files)), category_name(c.expected)) << c.what;
  }
}

TEST(Classifier, NameRules) {
  struct Case {
    // Must already be lower case; "S01E02" below matches nothing for that reason.
    std::string_view lower_name;
    std::optional<Category> expected;
  };
  // The order of the rules shows where two could match: "season 2 soundtrack" is video, not music,
  // and "game soundtrack" is game whichever word comes first. Words must match as whole tokens, so
  // "gamestop" gives nothing. The episode pattern is found anywhere in the bytes, but needs two
  // digits on both sides: "s01e02" matches and "s01e2" does not.
  const Case cases[] = {
      {"the audiobook", Category::audiobook},
      {"an audio book of games", Category::audiobook},  // first rule wins
      {"season 2 soundtrack", Category::video},
      {"season2", std::nullopt},
      {"show.s01e02", Category::video},
      {"xs01e02x", Category::video},  // a byte run, not a token
      {"show.s1e2", std::nullopt},
      {"show.s01e2", std::nullopt},
      {"S01E02", std::nullopt},  // callers pass lower case
      {"game soundtrack", Category::game},
      {"soundtrack of the game", Category::game},  // every game token before any music token
      {"gog.collection", Category::game},
      {"gamestop", std::nullopt},
      {"the albums", std::nullopt},
      {"discography 1990-2000", Category::music},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = category_from_name(c.lower_name);
    // Presence is compared on its own, so the values below are read only when both exist.
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.lower_name;
    if (got && c.expected) {
      EXPECT_EQ(category_name(*got), category_name(*c.expected)) << c.lower_name;
    }
  }
}

TEST(Classifier, ExtensionClasses) {
  struct Case {
    std::string_view path;
    FileClass expected;
  };
  // The text after the last dot of the file name decides, in either letter case. "a.mkv.part" is
  // therefore other, and the dot in "dir.old/readme" belongs to a folder and does not count. The
  // extension must match to its last byte, so a trailing space or "é" makes it other, while a name
  // that is just ".mp4" is still video.
  const Case cases[] = {
      {"movie.MKV", FileClass::video},
      {"clip.ts", FileClass::video},
      {"a/b/song.Flac", FileClass::audio},
      {"c.cb7", FileClass::comic},
      {"book.azw3", FileClass::ebook},
      {"setup.appimage", FileClass::software},
      {"backup.tar.gz", FileClass::archive},
      {"a.7Z", FileClass::archive},
      {"dir.old/readme", FileClass::other},
      {"notes.", FileClass::other},
      {"README", FileClass::other},
      {"a.c", FileClass::other},
      {"a.appimagex", FileClass::other},
      {"a.mkv.part", FileClass::other},
      {".mp4", FileClass::video},
      {"", FileClass::other},
      {"a.mkv ", FileClass::other},
      {"a.mkvé", FileClass::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(extension_class(c.path)), static_cast<int>(c.expected)) << c.path;
  }
}

TEST(Classifier, AdultText) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // Two kinds of hit behave differently. Words such as "hentai" always count, while a bare "xxx"
  // is cancelled by a known film title, so "XXX.2002.DVDRip" is not adult but "xxx trilogy hentai"
  // is. "xxx_trilogy" still counts, because the underscore keeps it from reading as the title. In
  // "pornô" the non-ASCII letter ends the token, which leaves "porn".
  const Case cases[] = {
      {"PORN", true},
      {"best.Threesome.2020", true},
      {"OnlyFans-pack", true},
      {"pornô", true},
      {"PORNÔ", true},
      {"Ünderporn", false},  // "Ü" ends a token, "nderporn" is no word
      {"xxx", true},
      {"The XXX Files", true},
      {"xxxx", false},
      {"xxx1", false},
      {"XXX.2002.DVDRip", false},
      {"State of the Union XXX", false},
      {"xxx_trilogy", true},
      {"xxx trilogy hentai", true},
      {"milfy", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_adult_text(c.text), c.expected) << c.text;
  }
}

// is_adult_text accepts "The XXX Files", but this function matches lower case only, so text has to
// be lower-cased before it is passed here.
TEST(Classifier, XxxTokenIsCaseSensitive) {
  EXPECT_TRUE(has_xxx_token("a-xxx-b"));
  EXPECT_TRUE(has_xxx_token("xxx"));
  EXPECT_FALSE(has_xxx_token("XXX"));
  EXPECT_FALSE(has_xxx_token("xxxy"));
  // The non-ASCII letters act as separators on both sides, unlike the "y" in "xxxy", which
  // lengthens the token.
  EXPECT_TRUE(has_xxx_token("éxxxé"));
}

}  // namespace
}  // namespace qb
