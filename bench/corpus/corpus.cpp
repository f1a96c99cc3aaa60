/*
 * Computes made-up torrent records, each from a seed and an index alone. generate_torrent derives
 * the info hash, starts a private Rng, draws a category by weight and passes both the Rng and the
 * record to one make_ function, which fills in the name and the files; sizes are then summed and
 * the peer counts and first-seen time drawn. Since all draws of a record advance one Rng state,
 * their order and number are part of the result. The word pools are shared by all records, built
 * on first use and only read afterwards. append_summary_line writes a finished record as one line
 * of JSON.
 */
#include "corpus/corpus.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <initializer_list>

#include "common/ascii.hpp"
#include "common/json_text.hpp"
#include "corpus/corpus_words.hpp"

namespace qb {
namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

// The splitmix64 finalizer: a bijection on 64-bit values with good avalanche.
constexpr uint64_t mix64(uint64_t z) {
  // Each step can be undone: a right shift xored in loses nothing, and multiplying by an odd
  // constant is invertible modulo 2^64. Distinct inputs therefore give distinct outputs, which
  // generate_torrent needs for its hashes.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// splitmix64 with hand-written range helpers: the standard distributions differ between library
// implementations, and libm results may differ in the last bit, so everything here is integer arithmetic.
class Rng {
 public:
  explicit Rng(uint64_t state) : state_(state) {}

  // The state moves by a fixed step and only the output is scrambled, so a sequence is fully set
  // by its starting state. Adding, removing or moving one draw changes the values of the draws
  // after it.
  uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    return mix64(state_);
  }

  // Uniform in [0, n), without modulo bias (Lemire's multiply-and-reject).
  uint64_t below(uint64_t n) {
    // The high 64 bits of the product are the result and the low 64 bits tell whether the draw has
    // to be rejected. With n = 0 the product is 0 and the result is 0, so callers that index with
    // the result need n of at least 1.
    auto m = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<uint64_t>(m);
    if (low < n) {
      // This is 2^64 mod n, the number of low values that would make some results more likely: for
      // n = 10 it is 6, so low values 0 to 5 are drawn again. The division is only reached when
      // low < n, which is rare for small n.
      uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(next()) * n;
        low = static_cast<uint64_t>(m);
      }
    }
    return static_cast<uint64_t>(m >> 64);
  }

  // Both ends are included. lo must not exceed hi, since the unsigned difference would wrap
  // around.
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }

  // chance(200) is true for the draws 0 to 199, one time in five. Even 0 and 1000, whose outcome
  // is certain, use up a draw.
  bool chance(uint32_t per_mille) { return below(1000) < per_mille; }

  // Every power-of-two octave of [lo, hi] is equally likely, uniform inside the octave: roughly
  // log-uniform, the shape of file sizes and of collection lengths.
  uint64_t log_uniform(uint64_t lo, uint64_t hi) {
    // bit_width - 1 is the index of the highest set bit, so lo must be at least 1; 0 would give
    // octave -1.
    int k_lo = std::bit_width(lo) - 1;
    int k_hi = std::bit_width(hi) - 1;
    auto k = static_cast<int>(between(static_cast<uint64_t>(k_lo), static_cast<uint64_t>(k_hi)));
    // Cuts the chosen octave to the range. For log_uniform(100, 3000) k runs from 6 to 11: k = 6
    // gives 100 to 127 and k = 11 gives 2048 to 3000. A cut octave is as likely as a full one, so
    // its values come up more often.
    uint64_t a = std::max(lo, uint64_t{1} << k);
    uint64_t b = k == 63 ? hi : std::min(hi, (uint64_t{2} << k) - 1);
    return between(a, b);
  }

  // Collection lengths: from lo, each further doubling taken with the given chance, so that counts in the
  // thousands are rare but present.
  uint64_t tail_count(uint64_t lo, uint64_t hi, uint32_t continue_per_mille) {
    // For tail_count(12, 1500, 550) the start is 12 and may double up to 768, because 768 is above
    // 1500 / 2. Without a doubling the result is 12 to 23; from 768 it is 768 to 1500. lo must be
    // at least 1, or 2 * a - 1 would wrap.
    uint64_t a = lo;
    while (a <= hi / 2 && chance(continue_per_mille)) a *= 2;
    return between(a, std::min(hi, 2 * a - 1));
  }

  // A count that is 0 with the given share, else falls in octave k with probability ~ continue^k: a
  // Pareto-like tail, as seeders and leechers have.
  uint32_t heavy_tail(uint32_t zero_per_mille, uint32_t continue_per_mille, int max_octave) {
    // With 350 and 550, as for seeders, 35% of the results are 0. Of the rest, 45% stay in octave
    // 0, which holds just the value 1, and about 25% stop in octave 1, which holds 2 and 3.
    // max_octave may be at most 31 for the result to fit 32 bits.
    if (chance(zero_per_mille)) return 0;
    int k = 0;
    while (k < max_octave && chance(continue_per_mille)) ++k;
    return static_cast<uint32_t>(between(uint64_t{1} << k, (uint64_t{2} << k) - 1));
  }

  // Returns the position of the weight that a draw falls into. Only the proportions count, so a
  // list need not add up to 100 or 1000. With {60, 25, 15} a draw of 70 passes the first weight,
  // leaves 10, and 10 < 25 gives index 1.
  std::size_t weighted(std::initializer_list<uint32_t> weights) {
    uint64_t total = 0;
    for (auto w : weights) total += w;
    uint64_t x = below(total);
    std::size_t i = 0;
    for (auto w : weights) {
      if (x < w) return i;
      x -= w;
      ++i;
    }
    // x starts below the total, so the loop returns by itself whenever some weight is positive.
    // This line is left for a list of zeros.
    return weights.size() - 1;
  }

  // The list must not be empty, as below(0) yields 0 and items[0] would not exist. An entry that
  // is listed twice is picked twice as often.
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  template <std::size_t N>
  std::string_view pick(const std::string_view (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

// Text assembly for names and paths: a million-torrent corpus puts tens of millions of pieces through here, and a
// general formatting library was the slowest part of the generator.
struct Pad {
  uint64_t value;
  int width;  // zero-padded to at least this many digits
};

// The overloads serve append and cat, which choose one for each piece by its type. Numbers have to
// be passed as uint64_t: a plain int converts equally well to char and to uint64_t, and the call
// would be ambiguous.
void put(std::string& out, std::string_view text) { out += text; }
void put(std::string& out, char c) { out += c; }

void put(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// The width is a minimum: Pad{7, 3} gives 007, while Pad{1234, 3} gives 1234 uncut.
void put(std::string& out, Pad pad) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, pad.value);
  for (auto len = res.ptr - buf; len < pad.width; ++len) out += '0';
  out.append(buf, res.ptr);
}

// The comma fold writes the pieces from left to right. The arguments themselves are evaluated in
// an unspecified order before that, so one call may contain at most one random draw.
template <class... Parts>
void append(std::string& out, const Parts&... parts) {
  (put(out, parts), ...);
}

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  // Room for a usual name or path up front, so that the string does not grow several times while
  // the pieces go in.
  out.reserve(80);
  (put(out, parts), ...);
  return out;
}

// The results are views into text, not copies, so the text has to outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto space = text.find(' ');
    // A space at position 0 means an empty word, from a leading or doubled space, and is skipped:
    // "a  b" gives two words. Without a further space, substr takes the whole rest and the loop
    // ends.
    if (space != 0) out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// Holds views into the corpus_words texts, so those must live as long as the pools. The order and
// number of the words decide what a given draw picks; editing a list changes the corpus of every
// seed.
struct Pools {
  std::vector<std::string_view> english = split_words(corpus_words::english);
  std::vector<std::string_view> first_names = split_words(corpus_words::first_names);
  std::vector<std::string_view> last_names = split_words(corpus_words::last_names);
  std::vector<std::string_view> accented = split_words(corpus_words::accented);
  std::vector<std::string_view> cyrillic = split_words(corpus_words::cyrillic);
  std::vector<std::string_view> cjk = split_words(corpus_words::cjk);
  std::vector<std::string_view> hangul = split_words(corpus_words::hangul);
  std::vector<std::string_view> greek = split_words(corpus_words::greek);
  std::vector<std::string_view> arabic = split_words(corpus_words::arabic);
  std::vector<std::string_view> groups = split_words(corpus_words::groups);
};

// The local static is built on the first call, and the language makes other threads wait until it
// is complete. As it is const, concurrent calls of generate_torrent can share it without a lock.
const Pools& pools() {
  static const Pools p;
  return p;
}

// Repeated entries act as weights: 1080p comes up in 3 of 8 picks, 720p in 2 and the others in 1.
// The labels are also compared as text in video_size, so a new one needs a size range there.
constexpr std::string_view kResolutions[] = {"480p", "576p", "720p", "720p", "1080p", "1080p", "1080p", "2160p"};
constexpr std::string_view kSources[] = {"BluRay", "WEB-DL", "WEBRip", "HDTV",   "DVDRip",      "BDRip",
                                         "HDRip",  "REMUX",  "WEB",    "BluRay", "AMZN.WEB-DL", "NF.WEB-DL"};
// movie_release compares the pick with "XviD" to choose the file extension, so the spelling has to
// match there.
constexpr std::string_view kCodecs[] = {"x264", "x265", "H.264", "H.265", "HEVC", "AVC", "XviD", "AV1", "10bit.x265"};
constexpr std::string_view kAudioTags[] = {"AAC",  "AC3",  "DTS",    "DDP5.1",           "DD5.1",
                                           "EAC3", "FLAC", "AAC2.0", "TrueHD.7.1.Atmos", "DTS-HD.MA.5.1"};
constexpr std::string_view kEditions[] = {"PROPER", "REPACK",     "EXTENDED", "UNRATED", "Directors.Cut",
                                          "IMAX",   "REMASTERED", "HDR",      "MULTi",   "iNTERNAL"};
constexpr std::string_view kLanguages[] = {"English", "French",   "Spanish", "German",    "Italian",  "Portuguese",
                                           "Russian", "Japanese", "Chinese", "Korean",    "Arabic",   "Dutch",
                                           "Polish",  "Turkish",  "Swedish", "Norwegian", "Danish",   "Finnish",
                                           "Greek",   "Hebrew",   "Czech",   "Hungarian", "Romanian", "Vietnamese"};
constexpr std::string_view kSitePrefixes[] = {"Velvet", "Midnight", "Private", "Naughty", "Secret",  "Luxe",
                                              "Sultry", "Candid",   "Vivid",   "Sinful",  "Glamour", "Passion",
                                              "Desire", "Tease",    "Blush",   "Scarlet"};
constexpr std::string_view kSiteSuffixes[] = {"Lens",  "Studio", "Room", "Club",   "Tapes", "Vault",
                                              "Films", "House",  "Loft", "Dreams", "Box",   "Cams"};
constexpr std::string_view kProductPrefixes[] = {
    "Photo", "Video", "Sound",  "Code",   "Data", "Net",    "Web",  "Disk",  "File",  "Pixel", "Vector",
    "Cloud", "Power", "Smart",  "Quick",  "Easy", "Ultra",  "Auto", "Total", "Magic", "Hyper", "Nano",
    "Open",  "Media", "Screen", "Office", "Mail", "Secure", "Task", "Note",  "Font",  "Clip"};
constexpr std::string_view kProductSuffixes[] = {
    "Studio",   "Master",  "Suite",    "Forge",  "Works", "Commander", "Manager", "Editor",  "Converter",
    "Recorder", "Builder", "Designer", "Player", "Maker", "Cleaner",   "Booster", "Toolkit", "Lab",
    "Shop",     "Cut",     "Sync",     "Guard",  "Flow",  "Desk",      "Box",     "Pad"};
constexpr std::string_view kSoftwareTags[] = {"Multilingual", "Portable", "Pre-Activated", "Incl Keygen",
                                              "+ Crack",      "Repack",   "Final",         "Retail"};
constexpr std::string_view kArchitectures[] = {"x64", "x86", "x86-x64", "amd64", "arm64"};
constexpr std::string_view kTopics[] = {"Programming", "History",   "Science", "Cooking",     "Mathematics",
                                        "Philosophy",  "Fiction",   "Poetry",  "Physics",     "Economics",
                                        "Psychology",  "Medicine",  "Art",     "Travel",      "Photography",
                                        "Gardening",   "Chemistry", "Biology", "Engineering", "Language"};
constexpr std::string_view kDataExtensions[] = {"pak", "dat",  "bin", "dll", "ini", "txt",
                                                "png", "json", "xml", "lua", "cfg", "bik"};
constexpr std::string_view kDocExtensions[] = {"txt", "docx", "xlsx", "csv", "json", "html",
                                               "psd", "svg",  "pptx", "odt", "md",   "xml"};

// Every random draw below sits in a statement of its own (or behind &&, ?: or an if): the order in which
// function arguments are evaluated is unspecified, and a corpus must not change with the compiler.

std::string title_case(std::string_view word) {
  // Only an ASCII first letter is changed. A word that starts with a multi-byte UTF-8 character is
  // left as it is.
  std::string s(word);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Does the work of title_case inside the output string, which saves a temporary for each word. The
// old length marks where the new word starts, and the size test covers an empty word.
void append_title_case(std::string& out, std::string_view word) {
  std::size_t at = out.size();
  out += word;
  if (at < out.size() && out[at] >= 'a' && out[at] <= 'z') out[at] = static_cast<char>(out[at] - 'a' + 'A');
}

// The caller draws n before the call, so the draws here are exactly one for each word. An empty
// separator runs the words together, and n = 0 adds nothing.
void append_words(Rng& r, std::string& out, const std::vector<std::string_view>& pool, uint64_t n,
                  std::string_view sep) {
  for (uint64_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += r.pick(pool);
  }
}

// The word limits cover only the main part. 25% of the titles get "The " in front and 15% get " of
// the " and one more word, so a one-word title can become four words. Independently, 6% end in "
// 2" or " III", in equal shares.
std::string english_title(Rng& r, uint64_t min_words, uint64_t max_words) {
  const auto& p = pools();
  std::string out;
  auto shape = r.weighted({60, 25, 15});
  if (shape == 1) out = "The ";
  uint64_t n = r.between(min_words, max_words);
  for (uint64_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    append_title_case(out, r.pick(p.english));
  }
  if (shape == 2) {
    out += " of the ";
    append_title_case(out, r.pick(p.english));
  }
  if (r.chance(60)) out += r.chance(500) ? " 2" : " III";
  return out;
}

// A title with words separated by spaces; about one in six is not English.
std::string title(Rng& r, uint64_t min_words = 1, uint64_t max_words = 3) {
  const auto& p = pools();
  std::string out;
  // The weights add up to 1000, so each is a share per mille. min_words and max_words apply only
  // to the English case; the other scripts draw their own short lengths.
  switch (r.weighted({835, 50, 45, 40, 15, 10, 5})) {
    case 0:
      return english_title(r, min_words, max_words);
    case 1:
      out = title_case(r.pick(p.english));
      out += ' ';
      append_words(r, out, p.accented, r.between(1, 2), " ");
      return out;
    case 2:
      append_words(r, out, p.cyrillic, r.between(1, 3), " ");
      return out;
    case 3:
      // Joined with an empty separator, unlike the other scripts here, so several pool entries
      // read as one unbroken title.
      append_words(r, out, p.cjk, r.between(1, 3), "");
      if (r.chance(300)) {  // dual titles
        out += ' ';
        out += english_title(r, 1, 2);
      }
      return out;
    case 4:
      append_words(r, out, p.hangul, r.between(1, 3), " ");
      return out;
    case 5:
      append_words(r, out, p.greek, r.between(1, 2), " ");
      return out;
    default:
      append_words(r, out, p.arabic, r.between(1, 2), " ");
      return out;
  }
}

std::string person(Rng& r) {
  const auto& p = pools();
  std::string out(r.pick(p.first_names));
  out += ' ';
  out += r.pick(p.last_names);
  return out;
}

// Works byte by byte, which suits titles in any script: in UTF-8 a space byte does not occur
// inside a longer character.
std::string with_separator(std::string_view text, char sep) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ' ', sep);
  return out;
}

template <std::size_t N, std::size_t M>
std::string compound(Rng& r, const std::string_view (&first)[N], const std::string_view (&second)[M]) {
  std::string out(r.pick(first));
  out += r.pick(second);
  return out;
}

std::string group(Rng& r) { return std::string(r.pick(pools().groups)); }

// The weights are percentages: 70% from 2005 to 2025, 20% from 1985 to 2004 and 10% older.
uint64_t year(Rng& r) {
  switch (r.weighted({70, 20, 10})) {
    case 0:
      return r.between(2005, 2025);
    case 1:
      return r.between(1985, 2004);
    default:
      return r.between(1950, 1984);
  }
}

std::string version(Rng& r) {
  uint64_t major = r.between(1, 30);
  uint64_t minor = r.below(10);
  // Half of the versions have a one-digit patch number, the others one up to 999, so both 3.1.4
  // and 12.4.731 occur. The condition is evaluated before below runs, which fixes the order of the
  // two draws.
  uint64_t patch = r.below(r.chance(500) ? 10 : 1000);
  return cat(major, '.', minor, '.', patch);
}

// Does not touch total_size. generate_torrent adds up the sizes once the make_ function has
// returned.
void add_file(CorpusTorrent& t, std::string path, uint64_t size) { t.files.push_back({std::move(path), size}); }

// One file as the whole torrent: its name is the file name.
void single_file(CorpusTorrent& t, std::string name, uint64_t size) {
  // The name is moved first and the path then copied from t.name, because name no longer holds the
  // text after the move.
  t.name = std::move(name);
  add_file(t, t.name, size);
}

// The caller passes the resolution it also puts into the name, so size and label agree. 480p and
// 576p have no test of their own and take the last range.
uint64_t video_size(Rng& r, std::string_view resolution) {
  if (resolution == "2160p") return r.log_uniform(6 * GiB, 80 * GiB);
  if (resolution == "1080p") return r.log_uniform(1400 * MiB, 25 * GiB);
  if (resolution == "720p") return r.log_uniform(600 * MiB, 6 * GiB);
  return r.log_uniform(300 * MiB, 1500 * MiB);
}

// The two views point into string literals and constant tables, which last for the whole run, so a
// Release can be returned and kept freely.
struct Release {
  std::string base;  // release name without extension
  std::string_view resolution;
  std::string_view extension;
};

// "Title.2019.1080p.BluRay.x264-GROUP" and its spaced variants.
Release movie_release(Rng& r) {
  Release rel;
  std::string name = title(r, 1, 4);
  uint64_t y = year(r);
  // All parts are drawn up front, also those the chosen name form leaves out: the bracketed form
  // shows neither codec nor audio. The draws before the choice of form are therefore the same for
  // each form.
  rel.resolution = r.pick(kResolutions);
  auto source = r.pick(kSources);
  auto codec = r.pick(kCodecs);
  auto audio = r.pick(kAudioTags);
  std::string g = group(r);
  // XviD always goes with avi and then uses no draw. For the other codecs 22% of the files are mp4
  // and the rest mkv.
  rel.extension = codec == "XviD" ? "avi" : (r.chance(220) ? "mp4" : "mkv");
  std::string& out = rel.base;
  switch (r.weighted({65, 20, 15})) {
    case 0:
      append(out, with_separator(name, '.'), '.', y);
      if (r.chance(150)) append(out, '.', r.pick(kEditions));
      append(out, '.', rel.resolution, '.', source);
      if (r.chance(500)) append(out, '.', audio);
      append(out, '.', codec, '-', g);
      break;
    case 1:
      append(out, name, " (", y, ") [", rel.resolution, "] [", source, "] [", r.chance(500) ? "5.1" : "2.0", "] [", g,
             ']');
      break;
    default:
      append(out, name, ' ', y, ' ', rel.resolution, ' ', source, ' ', codec, ' ', audio, '-', g);
      break;
  }
  return rel;
}

// Each group of extras is decided by its own draw, so a torrent can have none of them or all. base
// has to be the release name used for the video, since the .nfo and the sample are named after it.
void add_video_extras(Rng& r, CorpusTorrent& t, const std::string& base, std::string_view extension) {
  if (r.chance(600)) add_file(t, base + ".nfo", r.log_uniform(1 * KiB, 24 * KiB));
  if (r.chance(250)) {
    add_file(t, cat("Sample/", base, ".sample.", extension), r.log_uniform(20 * MiB, 150 * MiB));
  }
  if (r.chance(400)) add_file(t, "Poster.jpg", r.log_uniform(60 * KiB, 900 * KiB));
  if (r.chance(450)) add_file(t, "Read Me.txt", r.log_uniform(100, 3000));
  if (r.chance(550)) {
    // Octaves are equally likely here, so 2 or 3 subtitles are as frequent as 16 to 31, and a long
    // list of small files is common.
    uint64_t subs = r.log_uniform(2, 40);
    for (uint64_t i = 0; i < subs; ++i) {
      // The number keeps the paths distinct when the same language is picked twice. The first file
      // has number 2.
      std::string path = cat("Subs/", i + 2, '_', r.pick(kLanguages), ".srt");
      add_file(t, std::move(path), r.log_uniform(20 * KiB, 160 * KiB));
    }
  }
  if (r.chance(250)) {
    uint64_t shots = r.between(2, 8);
    for (uint64_t i = 0; i < shots; ++i)
      add_file(t, cat("Screens/screen", Pad{i + 1, 2}, ".jpg"), r.log_uniform(100 * KiB, 2 * MiB));
  }
}

void make_movie(Rng& r, CorpusTorrent& t) {
  Release rel = movie_release(r);
  std::string file = cat(rel.base, '.', rel.extension);
  uint64_t size = video_size(r, rel.resolution);
  // One movie in five is a bare video file, named with its extension. The others are named without
  // the extension and go on to the extras.
  if (r.chance(200)) return single_file(t, std::move(file), size);
  t.name = rel.base;
  add_file(t, std::move(file), size);
  add_video_extras(r, t, rel.base, rel.extension);
}

// Takes the resolution as an argument instead of drawing it, because the callers need the same
// value for video_size.
std::string episode_tags(Rng& r, std::string_view resolution) {
  auto source = r.pick(kSources);
  auto codec = r.pick(kCodecs);
  std::string g = group(r);
  return cat(resolution, '.', source, '.', codec, '-', g);
}

void make_episode(Rng& r, CorpusTorrent& t) {
  std::string show = with_separator(title(r, 1, 3), '.');
  auto resolution = r.pick(kResolutions);
  uint64_t season = r.between(1, 12);
  uint64_t episode = r.between(1, 24);
  std::string tags = episode_tags(r, resolution);
  std::string base = cat(show, ".S", Pad{season, 2}, 'E', Pad{episode, 2}, '.', tags);
  std::string file = base + (r.chance(200) ? ".mp4" : ".mkv");
  // Scales the movie range down to an episode: the smallest 1080p size of 1400 MiB becomes about
  // 517 MiB. The fixed part keeps small results from shrinking to a bare third.
  uint64_t size = video_size(r, resolution) / 3 + 50 * MiB;
  if (r.chance(450)) return single_file(t, std::move(file), size);
  t.name = base;
  add_file(t, std::move(file), size);
  add_video_extras(r, t, base, "mkv");
}

void make_season_pack(Rng& r, CorpusTorrent& t) {
  std::string show_title = title(r, 1, 3);
  std::string show = with_separator(show_title, '.');
  auto resolution = r.pick(kResolutions);
  std::string tags = episode_tags(r, resolution);
  // 18% of the packs span seasons 1 to between 2 and 9. In the others both bounds are the same
  // season, so the outer loop below runs once.
  bool complete = r.chance(180);
  uint64_t first_season = complete ? 1 : r.between(1, 10);
  uint64_t last_season = complete ? r.between(2, 9) : first_season;
  if (complete)
    t.name = cat(show_title, " Complete Series S", Pad{first_season, 2}, "-S", Pad{last_season, 2}, ' ', resolution);
  else if (r.chance(300))
    t.name = cat(show_title, " Season ", first_season, " Complete ", resolution);
  else
    t.name = cat(show, ".S", Pad{first_season, 2}, '.', tags);
  // Decided once for the whole pack: either each episode gets a subtitle file or none does.
  bool subs = r.chance(200);
  for (uint64_t s = first_season; s <= last_season; ++s) {
    uint64_t episodes = r.between(6, 24);
    for (uint64_t e = 1; e <= episodes; ++e) {
      std::string base = cat(show, ".S", Pad{s, 2}, 'E', Pad{e, 2}, '.', tags);
      // Only a pack of several seasons gets a directory for each season. A single season puts its
      // videos at the top level.
      std::string dir = complete ? cat("Season ", s, '/') : std::string();
      if (subs) {
        std::string path = cat(dir, "Subs/", base, '.', r.pick(kLanguages), ".srt");
        add_file(t, std::move(path), r.log_uniform(20 * KiB, 90 * KiB));
      }
      // Half the movie size plus 100 MiB, so an episode in a 720p pack has at least 400 MiB. Each
      // episode draws its own size within the range of the shared resolution.
      add_file(t, cat(dir, base, ".mkv"), video_size(r, resolution) / 2 + 100 * MiB);
    }
  }
  if (r.chance(300)) add_file(t, show + ".nfo", r.log_uniform(1 * KiB, 16 * KiB));
}

void make_anime(Rng& r, CorpusTorrent& t) {
  std::string g = group(r);
  std::string show = title(r, 1, 3);
  auto resolution = r.chance(700) ? std::string_view("1080p") : std::string_view("720p");
  if (r.chance(600)) {
    uint64_t episode = r.between(1, 26);
    std::string name = cat('[', g, "] ", show, " - ", Pad{episode, 2}, " [", resolution, "].mkv");
    return single_file(t, std::move(name), r.log_uniform(200 * MiB, 2 * GiB));
  }
  // The count is drawn before the name, which shows it as the end of the range, and the loop then
  // adds exactly that many episodes.
  uint64_t episodes = r.between(10, 26);
  t.name = cat('[', g, "] ", show, " (01-", Pad{episodes, 2}, ") [", resolution, "] [Batch]");
  for (uint64_t e = 1; e <= episodes; ++e)
    add_file(t, cat('[', g, "] ", show, " - ", Pad{e, 2}, " [", resolution, "].mkv"),
             r.log_uniform(200 * MiB, 2 * GiB));
}

void make_adult(Rng& r, CorpusTorrent& t) {
  // Both are drawn before the form is chosen, although no form but the first uses both. Moving
  // them into the cases would change the draws that follow.
  std::string site = compound(r, kSitePrefixes, kSiteSuffixes);
  std::string performer = person(r);
  switch (r.weighted({45, 28, 15, 12})) {
    case 0: {  // one scene
      uint64_t yy = r.between(10, 25);
      uint64_t mm = r.between(1, 12);
      // Stops at 28 so that the date exists in every month.
      uint64_t dd = r.between(1, 28);
      std::string scene = with_separator(english_title(r, 1, 3), '.');
      auto resolution = r.pick(kResolutions);
      std::string g = group(r);
      std::string base = cat(site, '.', Pad{yy, 2}, '.', Pad{mm, 2}, '.', Pad{dd, 2}, '.',
                             with_separator(performer, '.'), '.', scene, ".XXX.", resolution, ".MP4-", g);
      uint64_t size = r.log_uniform(200 * MiB, 6 * GiB);
      // The size is drawn before this branch, so the video has the same size whether it stands
      // alone or gets a folder with a picture.
      if (r.chance(700)) return single_file(t, base + ".mp4", size);
      t.name = base;
      add_file(t, base + ".mp4", size);
      add_file(t, base + ".jpg", r.log_uniform(100 * KiB, 2 * MiB));
      if (r.chance(500)) add_file(t, base + ".nfo", r.log_uniform(1 * KiB, 8 * KiB));
      return;
    }
    case 1: {  // photo set
      // Drawn first because one of the two name forms shows the count. The loop below uses the
      // same value, so name and contents match.
      uint64_t photos = r.tail_count(12, 1500, 550);
      if (r.chance(500)) {
        std::string set = english_title(r, 1, 3);
        t.name = cat(performer, " - ", set, " [XXX] (x", photos, ')');
      } else {
        t.name = cat("OnlyFans - ", performer, " - Photo Set ", r.between(1, 300));
      }
      // Three digits are a minimum: the names run from 001.jpg and get a fourth digit from 1000
      // on.
      for (uint64_t i = 1; i <= photos; ++i) add_file(t, cat(Pad{i, 3}, ".jpg"), r.log_uniform(300 * KiB, 12 * MiB));
      if (r.chance(300)) add_file(t, "info.txt", r.log_uniform(100, 2000));
      return;
    }
    case 2: {  // site pack, the long tail
      uint64_t clips = r.tail_count(8, 2400, 550);
      t.name = r.chance(500) ? cat(site, " - Full Pack ", r.between(2012, 2025), " [XXX]")
                             : cat(site, " Porn Collection Part ", r.between(1, 40));
      for (uint64_t i = 1; i <= clips; ++i) {
        std::string who = person(r);
        std::string scene = english_title(r, 1, 3);
        add_file(t, cat(site, " - ", who, " - ", scene, ".mp4"), r.log_uniform(150 * MiB, 3 * GiB));
      }
      return;
    }
    default: {  // animation
      std::string show = title(r, 1, 2);
      std::string g = group(r);
      if (r.chance(600)) {
        std::string name = cat('[', g, "] ", show, " Hentai - ", Pad{r.between(1, 12), 2}, " [720p].mkv");
        return single_file(t, std::move(name), r.log_uniform(100 * MiB, 900 * MiB));
      }
      uint64_t episodes = r.between(2, 12);
      t.name = cat('[', g, "] ", show, " Hentai (01-", Pad{episodes, 2}, ')');
      for (uint64_t e = 1; e <= episodes; ++e)
        add_file(t, cat(show, " - ", Pad{e, 2}, ".mkv"), r.log_uniform(100 * MiB, 900 * MiB));
      return;
    }
  }
}

// 45% are personal names, 16.5% have the form "The ...s" (30% of the remaining 55%) and 38.5% are
// titles, which may be in another script.
std::string artist(Rng& r) {
  if (r.chance(450)) return person(r);
  if (r.chance(300)) return "The " + title_case(r.pick(pools().english)) + "s";
  return title(r, 1, 2);
}

// One format applies to a whole torrent: the tag goes into names, the extension onto the tracks,
// and the sizes are the inclusive bounds for one track.
struct AudioFormat {
  std::string_view extension;
  std::string_view tag;
  uint64_t min_size;
  uint64_t max_size;
};

// The weights are percentages. Two entries share the extension flac and differ in tag and size, so
// make_music can test the extension to cover both.
AudioFormat audio_format(Rng& r) {
  switch (r.weighted({40, 25, 10, 10, 8, 7})) {
    case 0:
      return {"mp3", "MP3 320kbps", 6 * MiB, 15 * MiB};
    case 1:
      return {"flac", "FLAC", 15 * MiB, 60 * MiB};
    case 2:
      return {"flac", "FLAC 24-96", 40 * MiB, 200 * MiB};
    case 3:
      return {"mp3", "MP3 V0", 4 * MiB, 12 * MiB};
    case 4:
      return {"m4a", "AAC", 4 * MiB, 12 * MiB};
    default:
      return {"opus", "Opus", 3 * MiB, 8 * MiB};
  }
}

// dir is put directly in front of the track number, so it must be empty or end in a slash.
// Numbering starts again at 01 with each call.
void add_tracks(Rng& r, CorpusTorrent& t, const std::string& dir, uint64_t tracks, const AudioFormat& format) {
  for (uint64_t i = 1; i <= tracks; ++i) {
    std::string path = cat(dir, Pad{i, 2}, " - ", title(r, 1, 4), '.', format.extension);
    add_file(t, std::move(path), r.log_uniform(format.min_size, format.max_size));
  }
}

void make_music(Rng& r, CorpusTorrent& t) {
  // Artist and format are drawn once for all forms below. The various-artists form keeps the
  // format but draws a new artist for each track.
  std::string who = artist(r);
  AudioFormat format = audio_format(r);
  switch (r.weighted({68, 9, 12, 11})) {
    case 0: {  // one album
      std::string album = title(r, 1, 4);
      uint64_t y = year(r);
      switch (r.weighted({50, 25, 15, 10})) {
        case 0:
          t.name = cat(who, " - ", album, " (", y, ") [", format.tag, ']');
          break;
        case 1:
          t.name = cat(with_separator(who, '_'), '-', with_separator(album, '_'), "-WEB-", y, '-', group(r));
          break;
        case 2:
          t.name = cat('(', y, ") ", who, " - ", album);
          break;
        default:
          t.name = cat(who, " - ", album, ' ', y, ' ', format.tag);
          break;
      }
      // One album in ten is split into discs. Track numbers repeat from disc to disc, and the CD
      // directory keeps the paths apart.
      if (r.chance(100)) {
        uint64_t discs = r.between(2, 4);
        for (uint64_t d = 1; d <= discs; ++d) add_tracks(r, t, cat("CD", d, '/'), r.between(8, 18), format);
      } else {
        add_tracks(r, t, "", r.between(6, 22), format);
      }
      if (r.chance(700)) add_file(t, "cover.jpg", r.log_uniform(50 * KiB, 3 * MiB));
      // The format is tested first, so other formats use no draw here. The .cue and .log files
      // come together or not at all.
      if (format.extension == "flac" && r.chance(450)) {
        add_file(t, cat(who, " - ", album, ".cue"), r.log_uniform(1 * KiB, 6 * KiB));
        add_file(t, cat(who, " - ", album, ".log"), r.log_uniform(3 * KiB, 20 * KiB));
      }
      if (r.chance(100)) {
        uint64_t scans = r.between(3, 12);
        for (uint64_t i = 1; i <= scans; ++i)
          add_file(t, cat("Scans/", Pad{i, 2}, ".jpg"), r.log_uniform(200 * KiB, 2 * MiB));
      }
      return;
    }
    case 1: {  // a single
      std::string track = title(r, 1, 3);
      uint64_t size = r.log_uniform(format.min_size, format.max_size);
      // Both forms of a single take the size drawn above. The bare file returns here, the other
      // form adds one to three more tracks.
      if (r.chance(600)) return single_file(t, cat(who, " - ", track, '.', format.extension), size);
      t.name = cat(who, " - ", track, " (Single) ", year(r));
      add_file(t, cat("01 - ", track, '.', format.extension), size);
      add_tracks(r, t, "", r.between(1, 3), format);
      return;
    }
    case 2: {  // various artists
      uint64_t tracks = r.tail_count(16, 200, 450);
      std::string label = title(r, 1, 2);
      t.name = cat("VA - ", label, " Hits ", r.between(1990, 2025), " [", format.tag, ']');
      for (uint64_t i = 1; i <= tracks; ++i) {
        std::string by = artist(r);
        std::string track = title(r, 1, 4);
        std::string path = cat(Pad{i, 3}, ". ", by, " - ", track, '.', format.extension);
        add_file(t, std::move(path), r.log_uniform(format.min_size, format.max_size));
      }
      return;
    }
    default: {  // a discography
      uint64_t from = r.between(1960, 2010);
      uint64_t to = from + r.between(3, 15);
      t.name = r.chance(500) ? cat(who, " - Discography (", from, '-', to, ") [", format.tag, ']')
                             : cat(who, " - Complete Studio Albums ", from, '-', to);
      uint64_t albums = r.tail_count(3, 100, 500);
      for (uint64_t a = 0; a < albums; ++a) {
        // Integer division puts three albums into a year: a = 0, 1 and 2 give the year from, and a
        // = 3 gives from + 1.
        std::string dir = cat(from + a / 3, " - ", title(r, 1, 3), '/');
        add_tracks(r, t, dir, r.between(8, 16), format);
        if (r.chance(600)) add_file(t, dir + "folder.jpg", r.log_uniform(50 * KiB, 1 * MiB));
      }
      return;
    }
  }
}

void make_audiobook(Rng& r, CorpusTorrent& t) {
  std::string author = person(r);
  std::string book = title(r, 1, 4);
  if (r.chance(300)) {  // one m4b: the name alone marks it as an audiobook
    return single_file(t, cat(author, " - ", book, " [Audiobook].m4b"), r.log_uniform(100 * MiB, 2 * GiB));
  }
  switch (r.weighted({40, 30, 30})) {
    case 0:
      t.name = cat(author, " - ", book, " [Audiobook]");
      break;
    case 1:
      t.name = cat(book, " - ", author, " (Unabridged) AudioBook MP3");
      break;
    default:
      t.name = cat(author, " - ", book, ", Narrated by ", person(r));
      break;
  }
  uint64_t parts = r.tail_count(4, 150, 550);
  // Chosen once outside the loop, so all parts of a book follow the same naming scheme.
  bool chapters = r.chance(500);
  for (uint64_t i = 1; i <= parts; ++i) {
    add_file(t, chapters ? cat("Chapter ", Pad{i, 2}, ".mp3") : cat(book, " - Part ", Pad{i, 3}, ".mp3"),
             r.log_uniform(5 * MiB, 120 * MiB));
  }
  if (r.chance(600)) add_file(t, "cover.jpg", r.log_uniform(50 * KiB, 2 * MiB));
}

uint64_t ebook_size(Rng& r, std::string_view extension) {
  if (extension == "pdf") return r.log_uniform(300 * KiB, 150 * MiB);
  if (extension == "djvu") return r.log_uniform(2 * MiB, 60 * MiB);
  // Covers epub, mobi and azw3. The lower bound of 150 KiB has to stay above the largest cover
  // that make_ebook adds, 140 KiB, for the books to remain the larger files.
  return r.log_uniform(150 * KiB, 15 * MiB);
}

void make_ebook(Rng& r, CorpusTorrent& t) {
  // Repeated entries act as weights: epub and pdf each take 2 of 7 picks, the other three 1 each.
  constexpr std::string_view formats[] = {"epub", "epub", "pdf", "pdf", "mobi", "azw3", "djvu"};
  std::string author = person(r);
  std::string book = title(r, 1, 5);
  uint64_t y = year(r);
  switch (r.weighted({55, 30, 15})) {
    case 0: {
      auto ext = r.pick(formats);
      std::string name =
          r.chance(600) ? cat(author, " - ", book, " (", y, ").", ext) : cat(book, " by ", author, '.', ext);
      return single_file(t, std::move(name), ebook_size(r, ext));
    }
    case 1: {
      // The epub is always added, and || skips the draw for it. The mobi and the pdf each follow
      // with a chance of 70%.
      t.name = cat(author, " - ", book, " (", y, ") [EPUB, MOBI, PDF]");
      for (std::string_view ext : {"epub", "mobi", "pdf"})
        if (ext == "epub" || r.chance(700)) add_file(t, cat(author, " - ", book, '.', ext), ebook_size(r, ext));
      // Smaller than the smallest book, so the books decide the category.
      if (r.chance(300)) add_file(t, "cover.jpg", r.log_uniform(30 * KiB, 140 * KiB));
      return;
    }
    default: {  // collections reach into the thousands
      // Starts at 10 to 19 books and doubles with a chance of 55% each time, up to the limit of
      // 5000. The count is part of the name, so it is drawn before it.
      uint64_t books = r.tail_count(10, 5000, 550);
      auto topic = r.pick(kTopics);
      t.name = cat(books, ' ', topic, " Books Collection [PDF, EPUB]");
      for (uint64_t i = 0; i < books; ++i) {
        auto ext = r.chance(600) ? std::string_view("pdf") : std::string_view("epub");
        std::string writer = person(r);
        std::string work = title(r, 1, 5);
        add_file(t, cat(topic, '/', writer, " - ", work, '.', ext), ebook_size(r, ext));
      }
      return;
    }
  }
}

void make_comic(Rng& r, CorpusTorrent& t) {
  std::string series = title(r, 1, 3);
  // One extension for the whole torrent, so a series does not mix cbz and cbr.
  auto ext = r.chance(650) ? std::string_view("cbz") : std::string_view("cbr");
  uint64_t y = year(r);
  switch (r.weighted({60, 30, 10})) {
    case 0: {
      uint64_t issue = r.between(1, 400);
      std::string g = group(r);
      std::string name = cat(series, ' ', Pad{issue, 3}, " (", y, ") (Digital) (", g, "-Empire).", ext);
      return single_file(t, std::move(name), r.log_uniform(10 * MiB, 300 * MiB));
    }
    case 1: {
      uint64_t issues = r.tail_count(6, 400, 550);
      // With 400 issues, 400 / 12 is 33 and the start is held to 1992 at the latest. The loop
      // dates issue i with y + i / 12, so the year changes at issue 12 and the last issue falls in
      // the end year shown in the name.
      y = std::min(y, 2025 - issues / 12);  // a monthly run that ends by 2025
      t.name = cat(series, " (", y, '-', y + issues / 12, ") (Digital) Complete");
      for (uint64_t i = 1; i <= issues; ++i)
        add_file(t, cat(series, ' ', Pad{i, 3}, " (", y + i / 12, ") (Digital).", ext),
                 r.log_uniform(10 * MiB, 200 * MiB));
      return;
    }
    default: {
      uint64_t volumes = r.between(3, 60);
      t.name = cat(series, " v01-v", Pad{volumes, 2}, " (Digital)");
      for (uint64_t v = 1; v <= volumes; ++v)
        add_file(t, cat(series, " v", Pad{v, 2}, '.', ext), r.log_uniform(40 * MiB, 400 * MiB));
      return;
    }
  }
}

std::string product(Rng& r) { return compound(r, kProductPrefixes, kProductSuffixes); }

void make_software(Rng& r, CorpusTorrent& t) {
  // Product, version and architecture are drawn for all forms, also for those that show only some
  // of them.
  std::string prod = product(r);
  std::string ver = version(r);
  auto arch = r.pick(kArchitectures);
  switch (r.weighted({45, 25, 10, 10, 10})) {
    case 0: {  // Windows installer with extras
      std::string setup = cat(prod, '_', ver, '_', arch, '.', r.chance(700) ? "exe" : "msi");
      uint64_t size = r.log_uniform(5 * MiB, 4 * GiB);
      // One installer in five is the whole torrent. Otherwise the same file goes into a named
      // folder, and each of the extras below is decided by its own draw.
      if (r.chance(200)) return single_file(t, std::move(setup), size);
      if (r.chance(600)) {
        t.name = cat(prod, ' ', ver, " (", arch, ") ", r.pick(kSoftwareTags));
      } else {
        t.name = cat(prod, ".Pro.v", ver, ".Incl.Keygen-", group(r));
      }
      add_file(t, std::move(setup), size);
      if (r.chance(600)) add_file(t, "Crack/patch.exe", r.log_uniform(200 * KiB, 8 * MiB));
      if (r.chance(400)) add_file(t, "Keygen/keygen.exe", r.log_uniform(100 * KiB, 4 * MiB));
      if (r.chance(700)) add_file(t, "Readme.txt", r.log_uniform(200, 6000));
      if (r.chance(300)) add_file(t, "Serial.txt", r.log_uniform(40, 400));
      return;
    }
    case 1: {  // operating system image
      std::string os = title_case(r.pick(pools().english)) + "OS";
      uint64_t major = r.between(1, 40);
      uint64_t minor = r.below(10);
      std::string rel = cat(major, '.', minor);
      // Built from the same name, release and architecture as the folder name below, but in lower
      // case and joined with hyphens.
      std::string iso = cat(to_ascii_lower(os), '-', rel, '-', arch, '-', r.chance(500) ? "desktop" : "dvd", ".iso");
      uint64_t size = r.log_uniform(500 * MiB, 9 * GiB);
      if (r.chance(700)) return single_file(t, std::move(iso), size);
      t.name = cat(os, ' ', rel, ' ', arch, " DVD ISO");
      add_file(t, std::move(iso), size);
      add_file(t, "SHA256SUMS", r.log_uniform(100, 800));
      add_file(t, "SHA256SUMS.sig", r.log_uniform(400, 900));
      return;
    }
    case 2: {  // macOS and Linux packages
      if (r.chance(500)) return single_file(t, cat(prod, ' ', ver, " macOS.dmg"), r.log_uniform(20 * MiB, 3 * GiB));
      std::string lower = to_ascii_lower(prod);
      t.name = cat(prod, ' ', ver, " Linux");
      add_file(t, cat(lower, '_', ver, "_amd64.deb"), r.log_uniform(5 * MiB, 400 * MiB));
      add_file(t, cat(lower, '-', ver, ".x86_64.rpm"), r.log_uniform(5 * MiB, 400 * MiB));
      add_file(t, cat(prod, '-', ver, "-x86_64.AppImage"), r.log_uniform(5 * MiB, 400 * MiB));
      return;
    }
    case 3:
      return single_file(t, cat(prod, " v", ver, " Mod APK.apk"), r.log_uniform(5 * MiB, 300 * MiB));
    default: {  // a pack of portable programs
      // This counts programs, not files: each may bring a readme, so the torrent can hold more
      // files than the name says.
      uint64_t programs = r.tail_count(10, 1500, 550);
      t.name = cat("Portable Software Pack ", r.between(2010, 2025), " (", programs, " programs)");
      for (uint64_t i = 0; i < programs; ++i) {
        std::string p = product(r);
        add_file(t, cat(p, '/', p, ".exe"), r.log_uniform(1 * MiB, 300 * MiB));
        if (r.chance(200)) add_file(t, cat(p, "/readme.txt"), r.log_uniform(200, 5000));
      }
      return;
    }
  }
}

void make_game(Rng& r, CorpusTorrent& t) {
  // Name and version are drawn for all forms, though the emulator collection uses neither.
  std::string name = title(r, 1, 4);
  std::string ver = version(r);
  switch (r.weighted({45, 30, 15, 10})) {
    case 0: {  // repack: a small installer and large data parts
      if (r.chance(500)) {
        t.name = cat(name, " (v", ver, " + ", r.between(0, 30), " DLCs) [PC Game] [Repack]");
      } else {
        t.name = cat(with_separator(name, '.'), ".Game.of.the.Year.Edition-", group(r));
      }
      add_file(t, "setup.exe", r.log_uniform(2 * MiB, 50 * MiB));
      // At least one data part, and each has 200 MiB or more while the installer has at most 50
      // MiB, so the .bin files make up most of the size.
      uint64_t parts = r.between(1, 24);
      for (uint64_t i = 1; i <= parts; ++i)
        add_file(t, cat("fg-", Pad{i, 2}, ".bin"), r.log_uniform(200 * MiB, 4 * GiB));
      if (r.chance(500)) add_file(t, "MD5/QuickSFV.exe", r.log_uniform(100 * KiB, 300 * KiB));
      if (r.chance(500)) add_file(t, "Verify BIN files before installation.bat", r.log_uniform(100, 400));
      return;
    }
    case 1: {  // offline installer
      std::string slug = with_separator(name, '_');
      t.name = r.chance(500) ? cat(name, " [GOG]") : cat(name, " v", ver, " GOG");
      add_file(t, cat("setup_", slug, '_', ver, "_(64bit).exe"), r.log_uniform(100 * MiB, 20 * GiB));
      // Can be 0, and then the installer is the only file and the loop does not run.
      uint64_t parts = r.below(8);
      for (uint64_t i = 1; i <= parts; ++i)
        add_file(t, cat("setup_", slug, '_', ver, "_(64bit)-", i, ".bin"), r.log_uniform(1 * GiB, 4 * GiB));
      return;
    }
    case 2: {  // unpacked game folder, the long tail
      t.name = cat(name, " Game (", r.between(1995, 2025), ") Portable");
      std::string root = with_separator(name, '_');
      add_file(t, cat(root, '/', root, ".exe"), r.log_uniform(5 * MiB, 200 * MiB));
      uint64_t files = r.tail_count(30, 6000, 550);
      for (uint64_t i = 0; i < files; ++i) {
        auto dir = r.pick(pools().english);
        auto stem = r.pick(pools().english);
        auto ext = r.pick(kDataExtensions);
        // The running number keeps the paths distinct when directory, stem and extension repeat.
        // Sizes spread over 19 octaves from 1 KiB to 500 MiB, so small files are as common as
        // large ones.
        add_file(t, cat(root, "/Data/", dir, '/', stem, '_', Pad{i, 4}, '.', ext), r.log_uniform(1 * KiB, 500 * MiB));
      }
      return;
    }
    default: {  // a collection of zipped images for emulators
      // The count is drawn before the name that shows it, and the loop adds one archive for each.
      uint64_t roms = r.tail_count(50, 4000, 550);
      std::string system = title(r, 1, 2);
      t.name = cat("Retro Games Collection - ", system, " (", roms, " ROMs)");
      for (uint64_t i = 0; i < roms; ++i) {
        std::string rom = english_title(r, 1, 4);
        std::string path = cat(rom, " (", r.chance(500) ? "USA" : "Europe", ").zip");
        add_file(t, std::move(path), r.log_uniform(16 * KiB, 8 * MiB));
      }
      return;
    }
  }
}

void make_archive(Rng& r, CorpusTorrent& t) {
  std::string what = title(r, 1, 3);
  uint64_t y = r.between(2000, 2025);
  switch (r.weighted({45, 40, 15})) {
    case 0: {
      constexpr std::string_view extensions[] = {"zip", "rar", "7z", "tar.gz", "tar.xz", "zst"};
      std::string name = cat(what, ' ', y, '.', r.pick(extensions));
      return single_file(t, std::move(name), r.log_uniform(1 * MiB, 30 * GiB));
    }
    case 1: {
      uint64_t parts = r.between(2, 60);
      std::string base = with_separator(what, '_');
      t.name = cat(what, " Backup ", y);
      // One size for all parts, as in a split archive, where only the last part is shorter. With
      // 100 MiB the last part has 50 MiB and one byte. At least two parts are drawn, so there is
      // always a full one.
      uint64_t part_size = r.log_uniform(50 * MiB, 4 * GiB);
      for (uint64_t i = 1; i <= parts; ++i)
        add_file(t, cat(base, ".part", Pad{i, 2}, ".rar"), i == parts ? part_size / 2 + 1 : part_size);
      if (r.chance(300)) add_file(t, "password.txt", r.log_uniform(10, 200));
      return;
    }
    default: {
      uint64_t archives = r.tail_count(5, 500, 500);
      t.name = cat(what, " Archive (", archives, " files)");
      for (uint64_t i = 0; i < archives; ++i) {
        std::string part = english_title(r, 1, 2);
        // The number counts from 001 and keeps the paths distinct when the short titles repeat.
        std::string path = cat(part, ' ', Pad{i + 1, 3}, '.', r.chance(600) ? "zip" : "7z");
        add_file(t, std::move(path), r.log_uniform(1 * MiB, 2 * GiB));
      }
      return;
    }
  }
}

void make_other(Rng& r, CorpusTorrent& t) {
  switch (r.weighted({30, 15, 10, 45})) {
    case 0: {
      // The count goes into the name and bounds the loop, as in the other collections. The number
      // in each path keeps repeated stems apart.
      uint64_t images = r.tail_count(20, 4000, 550);
      t.name = cat(title(r, 1, 2), " Wallpapers Pack 4K (", images, " images)");
      for (uint64_t i = 1; i <= images; ++i) {
        auto stem = r.pick(pools().english);
        std::string path = cat(stem, '_', Pad{i, 4}, '.', r.chance(700) ? "jpg" : "png");
        add_file(t, std::move(path), r.log_uniform(300 * KiB, 15 * MiB));
      }
      return;
    }
    case 1: {
      uint64_t fonts = r.tail_count(10, 1200, 550);
      t.name = cat("Font Collection ", r.between(2005, 2025), " (", fonts, " fonts)");
      for (uint64_t i = 0; i < fonts; ++i) {
        auto kind = r.chance(500) ? std::string_view("ttf") : std::string_view("otf");
        std::string family = with_separator(english_title(r, 1, 2), '_');
        // Fonts are sorted into a ttf and an otf directory by their own extension, which is drawn
        // anew for each font.
        add_file(t, cat(to_ascii_lower(kind), '/', family, "-Regular.", kind), r.log_uniform(20 * KiB, 2 * MiB));
      }
      return;
    }
    case 2: {
      uint64_t subs = r.tail_count(5, 200, 500);
      std::string show = title(r, 1, 3);
      t.name = cat(show, " Subtitles (", r.pick(kLanguages), ')');
      for (uint64_t i = 1; i <= subs; ++i)
        add_file(t, cat(show, ' ', Pad{i, 3}, ".srt"), r.log_uniform(15 * KiB, 120 * KiB));
      return;
    }
    default: {
      std::string what = title(r, 1, 3);
      // 40% of these are one document that names the torrent. The others are a folder of 2 to 14
      // documents, each with its own extension.
      if (r.chance(400)) {
        std::string name = cat(what, '.', r.pick(kDocExtensions));
        return single_file(t, std::move(name), r.log_uniform(1 * KiB, 400 * MiB));
      }
      t.name = cat(what, " Notes ", r.between(2000, 2025));
      uint64_t files = r.between(2, 14);
      for (uint64_t i = 0; i < files; ++i) {
        std::string doc = english_title(r, 1, 3);
        std::string path = cat(doc, '.', r.pick(kDocExtensions));
        add_file(t, std::move(path), r.log_uniform(1 * KiB, 200 * MiB));
      }
      return;
    }
  }
}

// Known only by its magnet link: no files, and a name no rule recognises.
void make_unknown(Rng& r, CorpusTorrent& t) {
  // Adds no files, so the sum in generate_torrent adds nothing to the total size.
  t.name = title(r, 1, 4);
  if (r.chance(500)) append(t.name, ' ', year(r));
}

// Unix seconds of 2015-01-01 and 2025-07-01, the span of first-seen times.
constexpr int64_t kFirstSeenFrom = 1420070400;
constexpr int64_t kFirstSeenTo = 1751328000;

Timestamp first_seen(Rng& r) {
  using namespace std::chrono;
  // The draw excludes its upper end, and the fraction added below is less than a second, so the
  // result always lies before kFirstSeenTo.
  auto secs = seconds(kFirstSeenFrom + static_cast<int64_t>(r.below(kFirstSeenTo - kFirstSeenFrom)));
  int64_t frac = 0;
  switch (r.below(4)) {  // every stored precision: whole seconds, milli-, micro- and nanoseconds
    case 1:
      // Fractions are kept in nanoseconds: a draw of 250 milliseconds becomes 250000000. The lower
      // digits stay zero, so the value has no more precision than the chosen unit.
      frac = static_cast<int64_t>(r.below(1000)) * 1000000;
      break;
    case 2:
      frac = static_cast<int64_t>(r.below(1000000)) * 1000;
      break;
    case 3:
      frac = static_cast<int64_t>(r.below(1000000000));
      break;
    default:
      break;
  }
  return Timestamp(duration_cast<nanoseconds>(secs) + nanoseconds(frac));
}

void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// Depends on nothing but its two arguments, so records can be made in any order, singly or from
// several threads, and come out the same.
CorpusTorrent generate_torrent(uint64_t seed, uint64_t index) {
  CorpusTorrent t;

  // The first eight bytes are a bijection of the index under a per-seed key, so hashes never repeat
  // within one seed; the rest only has to look random.
  uint64_t unique = mix64(index + mix64(seed ^ 0x243f6a8885a308d3ULL));
  // Seed and index are scrambled before they become the starting state. Because next() walks by a
  // fixed step, states a few such steps apart would replay each other's draws.
  Rng r(mix64(mix64(seed ^ 0x13198a2e03707344ULL) ^ mix64(index + 0xa4093822299f31d0ULL)));
  // These two are the first draws and the category is the next, so changes inside the make_
  // functions leave the hash and the category of a record as they are.
  uint64_t rest0 = r.next();
  uint64_t rest1 = r.next();
  for (int i = 0; i < 8; ++i) {
    // Writes the most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
    t.info_hash[i] = static_cast<uint8_t>(unique >> (56 - 8 * i));
    t.info_hash[8 + i] = static_cast<uint8_t>(rest0 >> (56 - 8 * i));
  }
  // The top four bytes of rest1 complete the 20 bytes, after 8 from unique and 8 from rest0.
  for (int i = 0; i < 4; ++i) t.info_hash[16 + i] = static_cast<uint8_t>(rest1 >> (56 - 8 * i));

  // Category shares, per mille, near what a DHT crawl collects.
  switch (r.weighted({170, 80, 90, 25, 120, 150, 25, 70, 25, 85, 55, 45, 50, 10})) {
    // The weights add up to 1000. The first four cases all carry the label video and together make
    // up 365 of them. The label comes from the case, not from the files, so a make_ function has
    // to produce contents that fit it.
    case 0:
      t.category = "video";
      make_movie(r, t);
      break;
    case 1:
      t.category = "video";
      make_episode(r, t);
      break;
    case 2:
      t.category = "video";
      make_season_pack(r, t);
      break;
    case 3:
      t.category = "video";
      make_anime(r, t);
      break;
    case 4:
      t.category = "xxx";
      make_adult(r, t);
      break;
    case 5:
      t.category = "music";
      make_music(r, t);
      break;
    case 6:
      t.category = "audiobook";
      make_audiobook(r, t);
      break;
    case 7:
      t.category = "ebook";
      make_ebook(r, t);
      break;
    case 8:
      t.category = "comic";
      make_comic(r, t);
      break;
    case 9:
      t.category = "software";
      make_software(r, t);
      break;
    case 10:
      t.category = "game";
      make_game(r, t);
      break;
    case 11:
      t.category = "archive";
      make_archive(r, t);
      break;
    case 12:
      t.category = "other";
      make_other(r, t);
      break;
    default:
      t.category = "unknown";
      make_unknown(r, t);
      break;
  }

  // Has to come after the switch, since the make_ functions only list the files.
  for (const auto& f : t.files) t.total_size += f.size;
  // With 17 octaves the largest count is 262143, and with 15 for leechers it is 65535. These draws
  // and the one for the time follow the make_ function, so a change in its number of draws alters
  // them too.
  t.seeders = r.heavy_tail(350, 550, 17);
  t.leechers = r.heavy_tail(500, 480, 15);
  t.first_seen = first_seen(r);
  return t;
}

std::string info_hash_hex(const std::array<uint8_t, 20>& hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(40, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    // The high four bits come first, so byte 0xa3 becomes "a3" and 20 bytes fill exactly the 40
    // characters.
    out[2 * i] = digits[hash[i] >> 4];
    out[2 * i + 1] = digits[hash[i] & 15];
  }
  return out;
}

// Appends without clearing out, so a caller can gather many lines in one string. The file list is
// not written, only the total size.
void append_summary_line(std::string& out, const CorpusTorrent& torrent) {
  out += R"({"info_hash":")";
  out += info_hash_hex(torrent.info_hash);
  out += R"(","name":)";
  // The name may hold any script, so it goes through the JSON writer, which also supplies the
  // quotes; the literals around it have none.
  append_json_string(out, torrent.name);
  out += R"(,"total_size":)";
  append_u64(out, torrent.total_size);
  out += R"(,"category":")";
  // Copied without escaping, which holds as long as the labels are plain words like those set in
  // generate_torrent.
  out += torrent.category;
  out += R"(","first_seen_at":")";
  out += format_timestamp(torrent.first_seen, UtcSuffix::z);
  out += R"(","seeders":)";
  append_u64(out, torrent.seeders);
  out += R"(,"leechers":)";
  append_u64(out, torrent.leechers);
  out += "}\n";
}

}  // namespace qb
