// The preview routes through the server's router and the preview layer stack, against the fake engine.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "api/router.hpp"
#include "common/rate_limiter.hpp"
#include "preview/fake_engine.hpp"
#include "preview/handlers.hpp"
#include "preview/routes.hpp"
#include "support/temp_dir.hpp"

namespace qb::preview::test {
namespace {

using namespace std::chrono_literals;
namespace http = api::http;

// One answer flattened for assertions: body holds the fixed body followed by the pieces of the
// stream, and streamed tells whether there was a stream at all, even one that gave nothing.
struct Reply {
  unsigned status = 0;
  api::HttpResponse head;
  std::string body;
  bool streamed = false;
  std::string header(std::string_view name) const {
    auto it = head.find(api::to_beast(name));
    return it == head.end() ? std::string("<none>") : std::string(api::to_std(it->value()));
  }
};

// Builds the real router and preview state over a scripted engine. The engine state is shared with
// the FakeEngine inside the preview state, so a test can change its flags between requests and
// read its counters afterwards.
class PreviewRoutesTest : public ::testing::Test {
 protected:
  PreviewRoutesTest() {
    auto torrents = new_preview_torrents(dir.path() / "data", 180s);
    std::filesystem::create_directories(torrents.data_dir);
    torrents.engine = std::make_shared<FakeEngine>(engine);
    torrents.blocking = rt.blocking();
    // The preview layer and the router's limiters read the same manual clock, so one advance moves
    // link expiry, idle time and token refill together. The short step limits that tests set under
    // state->torrents.limits run in real time instead.
    torrents.now = [this] { return clock.now(); };
    state = new_preview_state(torrents, 60s);
    // The wall clock stands still and serves the printed expiry: with the 60 s link lifetime given
    // above, a new link reports 1700000060. Whether a link has expired follows the manual clock.
    state->wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    // The four files cover different cases: a nested name with a space and a punctuation mark, a
    // video long enough for several reads, an empty file, and a name that is not valid UTF-8.
    engine->catalog[hash_n(1).to_hex()] = fake_content(
        hash_n(1), "show", {{"docs/read me!.txt", 100}, {"video.mp4", 100000}, {"empty", 0}, {"\xff.mp4", 3}});

    // Allowances this large keep rate limiting out of the way; the tests about allowances call
    // route_with again with small ones.
    route_with(RateLimiter::for_http(1000000, 1000000), RateLimiter::for_http_reading(1000000, 1000000));
  }
  // A new router over the same preview state, with these two allowances.
  void route_with(std::shared_ptr<RateLimiter> main, std::shared_ptr<RateLimiter> reading) {
    api::AppState app{.db = *open_database(dir.path() / "q.db", 4),
                      .rate_limiter = std::move(main),
                      .reading_limiter = std::move(reading)};
    app.now = [this] { return clock.now(); };
    // Replacing the router brings in fresh token buckets, while torrents and links live in state
    // and survive the change.
    router = std::make_unique<api::Router>(default_config().server, app);
    add_preview_routes(*router, state);
  }
  // The order matters: held responses go first so that their streams end, then the gate opens, and
  // the drain comes last, when neither can keep engine work waiting.
  ~PreviewRoutesTest() override {
    held.clear();
    engine->gate.open();
    rt.drain();
  }

  // Builds a request as the server would have parsed it, without a socket. The peer is the same
  // loopback address for each request, so they draw on the same client's allowance.
  static api::RequestPtr make_request(http::verb method, std::string target,
                                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto request = std::make_shared<api::Request>();
    request->message.method(method);
    request->message.target(target);
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
    request->message.version(11);
    for (auto& [k, v] : headers) request->message.insert(k, v);
    request->peer = boost::asio::ip::make_address("127.0.0.1");
    request->set_target_parts();
    return request;
  }

  // Runs the handler until it has a response and leaves any stream unread. Tests that hold a
  // stream open or take it piece by piece use this instead of get.
  api::Response send(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
    return rt.run(router->handle(make_request(method, std::move(target), std::move(headers))));
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Sends the request and reads the stream to its end. The response dies when this returns, which
  // gives its stream slot back, so the result can be kept without occupying the torrent.
  Reply get(std::string target, Headers headers = {}, http::verb method = http::verb::get) {
    api::Response response = send(method, std::move(target), std::move(headers));
    Reply r;
    r.status = response.message.result_int();
    r.head = response.message;
    r.body = response.body();
    if (response.stream) {
      r.streamed = true;
      while (true) {
        auto piece = rt.run(response.stream->next());
        // A failed piece and an empty one both end the loop, so a broken stream shows up here as a
        // short body, not as an error. A test of the error itself has to call next() directly.
        if (!piece || piece->empty()) break;
        r.body += *piece;
      }
    }
    return r;
  }

  // The bytes the fake engine serves for a file of the first torrent, used as the expected value
  // for bodies and for slices of them.
  std::string content(std::size_t file) { return engine->catalog[hash_n(1).to_hex()].bytes[file]; }

  qb::test::TempDir dir;
  Runtime rt;
  ManualClock clock;
  std::shared_ptr<FakeEngineState> engine = std::make_shared<FakeEngineState>();
  std::shared_ptr<PreviewState> state;
  std::unique_ptr<api::Router> router;
  // Responses kept alive on purpose: a stream counts against the torrent's limit until its
  // response is destroyed.
  std::vector<api::Response> held;
  const std::string src = "source=" + hash_n(1).to_hex();
};

TEST_F(PreviewRoutesTest, StreamsRangesWithTheRightHeaders) {
  // Without a Range header the answer is a plain 200 with the full length and no Content-Range,
  // while Accept-Ranges still tells the player that it may seek.
  auto whole = get("/stream?" + src + "&file=1");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("content-length"), "100000");
  EXPECT_EQ(whole.header("content-range"), "<none>");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");
  EXPECT_EQ(whole.header("content-disposition"), "<none>");
  EXPECT_EQ(whole.header("content-security-policy"), "sandbox");
  EXPECT_EQ(whole.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(whole.header("x-request-id"), "<none>");
  EXPECT_EQ(whole.body, content(1));

  struct Case {
    std::string range;
    unsigned status;
    std::string content_range;
    std::string body;
  };
  // These run against file 0, which has 100 bytes, so its last index is 99. A suffix of 500 is
  // longer than the file and gives all of it, and an end of 999999 is cut to 99. A start of 100 is
  // already outside, and 10-5 runs backwards, so both get 416. Two ranges at once are a bad
  // request instead.
  std::vector<Case> cases{
      {"bytes=0-", 206, "bytes 0-99/100", content(0)},
      {"bytes=-500", 206, "bytes 0-99/100", content(0)},
      {"bytes=10-19", 206, "bytes 10-19/100", content(0).substr(10, 10)},
      {"bytes=90-999999", 206, "bytes 90-99/100", content(0).substr(90)},
      {"bytes=10-5", 416, "<none>", "range is outside file of 100 bytes"},
      {"bytes=100-", 416, "<none>", "range is outside file of 100 bytes"},
      {"bytes=0-1,5-6", 400, "<none>", "multiple ranges are not supported"},
  };
  for (const auto& c : cases) {
    // Both mount points must answer alike. The client offers gzip to show that it is not applied:
    // compressing the body would make the offsets in Content-Range wrong.
    for (std::string prefix : {"", "/preview"}) {
      auto r = get(prefix + "/stream?" + src, {{"range", c.range}, {"accept-encoding", "gzip"}});
      EXPECT_EQ(r.status, c.status) << c.range;
      EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
      EXPECT_EQ(r.body, c.body) << c.range;
      EXPECT_EQ(r.header("content-encoding"), "<none>") << c.range;
      EXPECT_EQ(r.header("retry-after"), "<none>") << c.range;
    }
  }
  // A text file is offered as a download with a neutral type, although inspect reports it as
  // text/plain. The file name is the last part of the path without the exclamation mark:
  // "docs/read me!.txt" becomes "read me.txt".
  auto attachment = get("/stream?" + src + "&file=0");
  EXPECT_EQ(attachment.header("content-type"), "application/octet-stream");
  EXPECT_EQ(attachment.header("content-disposition"), "attachment; filename=\"read me.txt\"");
  EXPECT_EQ(get("/stream?" + src + "&file=2").body, "cannot stream an empty file");
  // The torrent has files 0 to 3, so 4 is the first index past the end. The client gets the
  // general upstream text, which does not tell it the cause.
  auto out_of_range = get("/stream?" + src + "&file=4");
  EXPECT_EQ(out_of_range.status, 502u);
  EXPECT_EQ(out_of_range.body, "preview upstream failed");
  EXPECT_EQ(get("/stream?file=1").body, "provide source, magnet, or id");
  EXPECT_EQ(get("/stream?source=nothex").status, 502u);
  // A repeated key fails while the query is parsed, so neither value is picked silently.
  auto dup = get("/stream?" + src + "&file=1&file=1");
  EXPECT_EQ(dup.status, 400u);
  EXPECT_TRUE(dup.body.starts_with("Failed to deserialize query string")) << dup.body;
}

TEST_F(PreviewRoutesTest, HeadAnswersTheHeadersOfGetWithoutOpeningAStream) {
  auto got = get("/stream?" + src + "&file=1", {{"range", "bytes=5-9"}});
  // The GET before this has opened its stream already, so the count is taken now and any later
  // increase would come from the HEAD.
  int opened = engine->streams_opened;
  auto head = get("/stream?" + src + "&file=1", {{"range", "bytes=5-9"}}, http::verb::head);
  EXPECT_EQ(engine->streams_opened, opened);
  EXPECT_EQ(head.status, got.status);
  // The range matters here: it makes the length and Content-Range describe five bytes, so a HEAD
  // that ignored the range and described the whole file would fail.
  for (auto name : {"content-length", "content-range", "content-type", "accept-ranges", "content-security-policy"})
    EXPECT_EQ(head.header(name), got.header(name)) << name;
  EXPECT_TRUE(head.body.empty());
}

TEST_F(PreviewRoutesTest, AtMost32StreamsPerTorrent) {
  // With reads stalled no stream can finish by itself, so the number of open streams depends on
  // held alone.
  engine->stall_reads = true;
  for (int i = 0; i < 32; ++i) {
    auto response = send(http::verb::get, "/stream?" + src + "&file=1", {});
    ASSERT_EQ(response.message.result_int(), 200u);
    // Without this the response would be destroyed at the end of the pass, its slot would be free
    // again and the limit would not be reached.
    held.push_back(std::move(response));
  }
  auto refused = get("/stream?" + src + "&file=1");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "preview is at capacity, retry shortly");
  EXPECT_EQ(refused.header("retry-after"), "30");
  held.pop_back();  // a stream ends
  // The one slot just given back is enough for one more stream, which shows that the limit counts
  // open streams and not streams ever started.
  auto again = send(http::verb::get, "/stream?" + src + "&file=1", {});
  EXPECT_EQ(again.message.result_int(), 200u);
  held.push_back(std::move(again));
}

TEST_F(PreviewRoutesTest, FileSelectionIsLimited) {
  // Short, because this time passes for real while the engine hangs in its open call.
  state->torrents.limits.file_selection = 50ms;
  engine->hang_open = true;
  auto timed_out = get("/stream?" + src + "&file=1");
  EXPECT_EQ(timed_out.status, 503u);
  EXPECT_EQ(timed_out.body, "preview file selection timed out, retry shortly");
  EXPECT_EQ(timed_out.header("retry-after"), "30");
  // The stream slot and the session lock are given back although the engine is still stuck. The limit goes back
  // to a long one, so that a loaded machine's slow open is not taken for another hang.
  engine->hang_open = false;
  state->torrents.limits.file_selection = 60s;
  auto again = get("/stream?" + src + "&file=1", {{"range", "bytes=0-9"}});
  EXPECT_EQ(again.status, 206u);
  EXPECT_EQ(again.body, content(1).substr(0, 10));
  EXPECT_EQ(get("/stream?" + src + "&file=1").status, 200u);
  // The table belongs to the preview layer and is read under its mutex. The test has used one
  // torrent, so begin() is its entry.
  std::lock_guard lock(state->torrents.table->mutex);
  EXPECT_EQ(state->torrents.table->torrents.begin()->second->active_streams, 0u);
}

TEST_F(PreviewRoutesTest, AStreamTheEngineRefusesAtOnceGetsNoHeadersOfAStream) {
  {
    // The block ends before the first request, so the mutex is not held while the engine handles
    // it.
    std::lock_guard lock(engine->mutex);
    engine->open_error = "No space left on device";
  }
  // Once for the whole file and once for a range, since the two would otherwise be answered with
  // 200 and 206 and different headers.
  for (std::string range : {"", "bytes=0-9"}) {
    auto refused = get("/stream?" + src + "&file=1", range.empty() ? Headers{} : Headers{{"range", range}});
    EXPECT_EQ(refused.status, 502u) << range;
    EXPECT_EQ(refused.body, "preview upstream failed") << range;
    EXPECT_FALSE(refused.streamed) << range;
    // Headers that describe a stream must not be left on an error answer, or a client could take
    // the error text for part of the file.
    for (auto name : {"content-range", "accept-ranges", "content-security-policy"})
      EXPECT_EQ(refused.header(name), "<none>") << range << " " << name;
  }
  // The open was refused before the torrent was started, so the refusals left no download running.
  EXPECT_EQ(engine->starts, 0);
  {
    std::lock_guard lock(engine->mutex);
    engine->open_error.reset();
  }
  // Nothing was kept from the refusals: the stream slots were given back, and the torrent streams once it can.
  auto again = get("/stream?" + src + "&file=1", {{"range", "bytes=0-9"}});
  EXPECT_EQ(again.status, 206u);
  EXPECT_EQ(again.body, content(1).substr(0, 10));
  std::lock_guard lock(state->torrents.table->mutex);
  EXPECT_EQ(state->torrents.table->torrents.begin()->second->active_streams, 0u);
  // A refusal could leak in two places, the stream slot and the lease. A leaked lease would keep
  // the torrent from ever counting as idle.
  EXPECT_EQ(state->torrents.table->torrents.begin()->second->usage().lease_count, 0u);
}

TEST_F(PreviewRoutesTest, CrossSiteRequestsAreRefused) {
  // Each target ends in "?" or "&" so that the source can be appended directly. The POST route
  // also needs a file to succeed in the same-origin half.
  for (auto [method, target] : {std::pair{http::verb::get, "/stream?"}, std::pair{http::verb::get, "/api/inspect?"},
                                std::pair{http::verb::post, "/api/external-stream?file=1&"}}) {
    auto refused = get(std::string(target) + src, {{"sec-fetch-site", "cross-site"}}, method);
    EXPECT_EQ(refused.status, 403u) << target;
    EXPECT_EQ(refused.body, "cross-site preview requests are refused");
    auto same = get(std::string(target) + src, {{"sec-fetch-site", "same-origin"}}, method);
    EXPECT_EQ(same.status, 200u) << target << same.body;
  }
  // The three accepted requests name the same hash and share one added torrent.
  EXPECT_EQ(engine->torrents_added, 1);
}

TEST_F(PreviewRoutesTest, InspectAndStatus) {
  // Asking for the status of an unknown torrent is a plain 404 without Retry-After, as waiting
  // would not make it active.
  auto none = get("/api/status?" + src);
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, "torrent is not active");
  EXPECT_EQ(none.header("retry-after"), "<none>");

  auto inspected = get("/preview/api/inspect?" + src + "&file=3");
  ASSERT_EQ(inspected.status, 200u) << inspected.body;
  EXPECT_EQ(inspected.header("content-type"), "application/json");
  // Comparing the text and not parsed JSON also pins the order of the keys. The empty file has a
  // null type because it cannot be streamed, and the invalid byte 0xff comes out as U+FFFD, the
  // three bytes EF BF BD. Those sit in an ordinary literal because escapes have no effect in a raw
  // one.
  EXPECT_EQ(inspected.body,
            R"({"name":"show","info_hash":")" + hash_n(1).to_hex() +
                R"(","files":[{"id":0,"path":"docs/read me!.txt","size":100,"content_type":"text/plain"},)"
                R"({"id":1,"path":"video.mp4","size":100000,"content_type":"video/mp4"},)"
                R"({"id":2,"path":"empty","size":0,"content_type":null},)"
                R"({"id":3,"path":")"
                "\xEF\xBF\xBD"
                R"(.mp4","size":3,"content_type":"video/mp4"}]})");
  // The file parameter makes no difference to inspect: the answer lists the whole torrent either
  // way.
  EXPECT_EQ(get("/api/inspect?" + src).body, inspected.body);

  // Inspecting resolves the torrent without starting it, hence the paused state and the missing
  // live figures.
  auto paused = nlohmann::json::parse(get("/api/status?" + src).body);
  EXPECT_EQ(paused["stats"]["state"], "paused");
  EXPECT_TRUE(paused["stats"]["live"].is_null());
  get("/stream?" + src + "&file=1", {{"range", "bytes=0-0"}});
  // The one-byte stream before this started the torrent. With file=1 the total is that file's
  // 100000 bytes and not the 100103 of the whole torrent.
  auto live = nlohmann::json::parse(get("/api/status?" + src + "&file=1").body);
  EXPECT_EQ(live["stats"]["state"], "live");
  EXPECT_EQ(live["stats"]["total_bytes"], 100000);
  EXPECT_EQ(live["stats"]["finished"], true);
  EXPECT_EQ(get("/api/status?" + src + "&file=4").status, 502u);
  EXPECT_EQ(engine->starts, 1);
}

TEST_F(PreviewRoutesTest, StreamLinks) {
  // The file is checked before any link is made. Unlike /stream, which hides an index past the end
  // behind the upstream text, this route names the problem.
  EXPECT_EQ(get("/api/external-stream?" + src, {}, http::verb::post).body, "provide file");
  EXPECT_EQ(get("/api/external-stream?" + src + "&file=4", {}, http::verb::post).body, "file index is out of range");
  EXPECT_EQ(get("/api/external-stream?" + src + "&file=2", {}, http::verb::post).body, "cannot stream an empty file");

  auto created = get("/preview/api/external-stream?" + src + "&file=1", {}, http::verb::post);
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.header("cache-control"), "no-store");
  EXPECT_EQ(created.header("referrer-policy"), "no-referrer");
  auto link = nlohmann::json::parse(created.body);
  EXPECT_EQ(link["title"], "video.mp4");
  EXPECT_EQ(link["expires_at"], 1700000060);
  // The path has no leading slash, so the page can resolve it under either mount point. The
  // requests below put "/" or "/preview/" in front of it.
  std::string path = link["path"];
  ASSERT_TRUE(path.starts_with("external-stream/"));
  EXPECT_EQ(created.body.substr(0, 9), R"({"path":")");

  auto ranged = get("/" + path, {{"range", "bytes=10-19"}});
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(ranged.body, content(1).substr(10, 10));
  EXPECT_EQ(ranged.header("cache-control"), "no-store");
  EXPECT_EQ(ranged.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(get("/preview/" + path, {{"range", "bytes=200000-"}}).status, 416u);

  // "external-stream/" is 16 characters long, so what remains is the bare token.
  std::string token = path.substr(16);
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Wrong case, one character short, and well formed but unknown: the three get the same answer,
  // which does not tell the client how close it came.
  for (std::string bad : {upper, token.substr(1), std::string(64, '0')}) {
    auto refused = get("/external-stream/" + bad);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "stream link is invalid or expired");
    EXPECT_EQ(refused.header("cache-control"), "no-store");
  }
  // Exactly the lifetime, not a second more: a link is already dead when its age equals 60 s. The
  // refused request also leaves no expired entry behind in the table.
  clock.advance(60s);
  EXPECT_EQ(get("/" + path).status, 403u);
  EXPECT_EQ(state->links->size(), 0u);
}

// Reading a torrent that already runs only reads: such streams spend the reading allowance. Whatever would create
// an entry or resolve a torrent, a status poll that finds nothing running, and the routes that do work, spend the
// main one.
TEST_F(PreviewRoutesTest, StreamsOfARunningTorrentSpendTheReadingAllowance) {
  // No refill: the main bucket holds three tokens for the whole test.
  route_with(std::make_shared<RateLimiter>(0.0, 3.0, 10, 600s), std::make_shared<RateLimiter>(0.0, 1000.0, 10, 600s));
  EXPECT_EQ(get("/api/status?" + src).status, 404u);                                    // main: 2 left
  EXPECT_EQ(get("/stream?" + src + "&file=1", {{"range", "bytes=0-9"}}).status, 206u);  // resolves it: 1 left
  // 120 reads in total, far more than the single main token left, so they can pass only if they
  // are charged to the other bucket. HEAD counts as a read as well.
  for (int i = 0; i < 40; ++i) {
    for (std::string prefix : {"", "/preview"}) {
      auto read = get(prefix + "/stream?" + src + "&file=1", {{"range", "bytes=" + std::to_string(i) + "-"}});
      ASSERT_EQ(read.status, 206u) << i << read.body;
    }
    ASSERT_EQ(get("/stream?" + src + "&file=0", {}, http::verb::head).status, 200u) << i;
  }
  auto created = get("/api/external-stream?" + src + "&file=1", {}, http::verb::post);  // 0 left
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string path = nlohmann::json::parse(created.body)["path"];
  // Following a link to the running torrent is charged as a read, since the main bucket is empty
  // by now.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(get("/" + path, {{"range", "bytes=5-9"}}).status, 206u) << i;

  const std::string other = "source=" + hash_n(2).to_hex();
  // None of these reads a running torrent: the other hash is not active, two streams name no
  // usable source, the token is unknown, and inspect and the health check use the main allowance
  // by nature. With that bucket empty, each is refused.
  for (const std::string& target : std::vector<std::string>{
           "/api/status?" + other, "/api/inspect?" + src, "/stream?" + other + "&file=0", "/stream?file=1",
           "/stream?source=nothex", "/external-stream/" + std::string(64, '0'), "/preview/healthz"}) {
    EXPECT_EQ(get(target).status, 429u) << target;
  }
  EXPECT_EQ(get("/stream?" + src + "&file=1", {{"range", "bytes=0-9"}}).status, 206u);
  // The second torrent was refused before it reached the engine.
  EXPECT_EQ(engine->torrents_added, 1);
}

// Every open preview window polls its torrent's status every 1.5 s. Four windows of one address (160 polls a minute,
// more than the main allowance's 120) poll a running torrent under the default limits for ten minutes without a
// refusal, and leave the main allowance whole for the searches and the routes that do work.
TEST_F(PreviewRoutesTest, StatusPollsOfARunningTorrentSpendTheReadingAllowance) {
  route_with(RateLimiter::for_http(120, 30), RateLimiter::for_http_reading(120, 30));
  ASSERT_EQ(get("/stream?" + src + "&file=1", {{"range", "bytes=0-9"}}).status, 206u);  // now it runs
  for (int tick = 0; tick < 400; ++tick) {
    for (int window = 0; window < 4; ++window) {
      // Windows 0 to 3 ask for one file each, so the four polls are distinct requests that are all
      // valid for this torrent.
      auto poll = get("/preview/api/status?" + src + "&file=" + std::to_string(window));
      ASSERT_EQ(poll.status, 200u) << "poll " << tick << " of window " << window << ": " << poll.body;
    }
    clock.advance(1500ms);
  }
  // The main bucket holds 30 and has had ten minutes to refill, so 30 requests in a row pass only
  // if the 1600 polls took nothing from it. They also leave it empty for what follows.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(get("/api/inspect?" + src).status, 200u) << i;

  // A poll of a torrent that nobody runs spends the main allowance: refused while it is empty, then 404 for as long
  // as one second's two tokens last.
  const std::string other = "/preview/api/status?source=" + hash_n(2).to_hex();
  EXPECT_EQ(get(other).status, 429u);
  // 120 tokens a minute are two a second, so two polls get their 404 and the third is refused.
  clock.advance(1s);
  EXPECT_EQ(get(other).status, 404u);
  EXPECT_EQ(get(other).status, 404u);
  EXPECT_EQ(get(other).status, 429u);
  EXPECT_EQ(engine->torrents_added, 1);
}

TEST_F(PreviewRoutesTest, HealthAndLogo) {
  auto health = get("/preview/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
  auto logo = get("/logo.svg");
  // The exact size notices a logo that was cut short or changed when it was built in.
  EXPECT_EQ(logo.body.size(), 234u);
  EXPECT_EQ(logo.header("content-type"), "image/svg+xml");
  EXPECT_EQ(logo.header("cache-control"), "public, max-age=86400");
  EXPECT_EQ(get("/preview/logo.svg").body, logo.body);
}

TEST_F(PreviewRoutesTest, WrongMethodsAreAnsweredThroughThePreviewStack) {
  struct Case {
    http::verb method;
    std::string target;
    std::string allow;
  };
  for (const auto& c : std::vector<Case>{{http::verb::post, "/stream?" + src, "GET,HEAD"},
                                         {http::verb::post, "/preview/stream?" + src, "GET,HEAD"},
                                         {http::verb::get, "/api/external-stream?" + src, "POST"},
                                         {http::verb::delete_, "/preview/api/inspect?" + src, "GET,HEAD"}}) {
    // The client sends a request id to show that it is not echoed. Together with nosniff this
    // tells that even a 405 passed through the preview layers, as the stream answers do.
    auto r = get(c.target, {{"x-request-id", "abc"}}, c.method);
    EXPECT_EQ(r.status, 405u) << c.target;
    EXPECT_EQ(r.header("allow"), c.allow) << c.target;
    EXPECT_EQ(r.header("x-request-id"), "<none>") << c.target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
  }
  // A wrong method is turned away before the source is resolved, although the targets carry a
  // valid hash.
  EXPECT_EQ(engine->adds_begun, 0);
}

TEST_F(PreviewRoutesTest, AnAbandonedRequestGivesTheTorrentBackAtOnce) {
  // The metadata limit is far above the two seconds this test waits, so an early end can come only
  // from the abandonment. The short lock limit makes the second request fail if the first still
  // held the session.
  state->torrents.limits.add = 10s;
  state->torrents.limits.session_lock = 200ms;
  engine->hang_add = true;
  auto first = make_request(http::verb::get, "/api/inspect?" + src);
  std::optional<api::Response> first_reply;
  // The handler has to stay suspended while the test acts, so it is spawned instead of run to its
  // end. It writes to locals by reference, which therefore must outlive it.
  boost::asio::co_spawn(
      rt.io(), [&]() -> boost::asio::awaitable<void> { first_reply = co_await router->handle(first); },
      boost::asio::detached);
  // An io_context that has stopped returns from run_one at once without doing anything until it is
  // restarted, and the loop below would spin.
  rt.io().restart();
  while (engine->adds_begun == 0) rt.io().run_one();
  // Its client goes away while it waits for metadata: the resolve ends and gives the session lock back.
  first->abandon->abandon();
  // At most 2000 turns of a millisecond, so a handler that ignores the abandonment fails the test
  // instead of hanging it.
  for (int i = 0; i < 2000 && !first_reply; ++i) rt.io().run_one_for(1ms);
  ASSERT_TRUE(first_reply);
  EXPECT_EQ(first_reply->message.body(), "preview request abandoned");
  // The next client takes the lock at once and waits for the metadata itself.
  engine->hang_add = false;
  auto second = get("/api/inspect?" + src);
  EXPECT_EQ(second.status, 200u) << second.body;
  // The metadata was asked for twice, but in the same session: giving up the first request did not
  // throw the session away.
  EXPECT_EQ(engine->adds_begun, 2);
  EXPECT_EQ(engine->sessions_created, 1);
}

TEST_F(PreviewRoutesTest, EachCompletedReadIsSentAtOnce) {
  // Reads give at most a piece; after the first piece nothing more comes while the test looks.
  engine->read_size = 16384;
  engine->stall_after = 16384;
  state->torrents.limits.stream_stall = 100ms;
  // Uses send, since get would swallow the stream error that is checked below.
  api::Response response = send(http::verb::get, "/stream?" + src + "&file=1", {{"range", "bytes=0-"}});
  ASSERT_EQ(response.message.result_int(), 206u);
  ASSERT_TRUE(response.stream);
  auto first = rt.run(response.stream->next());
  ASSERT_TRUE(first) << first.error().message();
  // The piece arrives although the range asks for 100000 bytes and no more data is coming, so
  // nothing waits for a fuller buffer.
  EXPECT_EQ(*first, content(1).substr(0, 16384));
  // With no data for the stall limit the body fails.
  auto stalled = rt.run(response.stream->next());
  // The 206 has gone out by now, so the stall can be reported only by failing the body.
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "preview stream stalled");

  // Reads of any size leave as they complete, and the body ends with the range.
  engine->stall_after = SIZE_MAX;
  engine->read_size = 1000;
  // 500 to 3999 inclusive is 3500 bytes, which is not a multiple of the read size of 1000, so the
  // last piece has to stop at the end of the range.
  auto ranged = get("/stream?" + src + "&file=1", {{"range", "bytes=500-3999"}});
  EXPECT_EQ(ranged.status, 206u);
  EXPECT_EQ(ranged.body, content(1).substr(500, 3500));
}

TEST(StreamLinkPath, Table) {
  const std::string token(64, 'a');
  struct Case {
    std::string path;
    bool exempt;
  };
  // A token is exactly 64 lowercase hex digits, directly after one of two prefixes. The refused
  // paths each miss this in one way: too short, too long, a trailing slash, an uppercase digit, a
  // letter past f, a missing separator, another route's prefix, or no token.
  const std::vector<Case> cases = {
      {"/external-stream/" + token, true},
      {"/preview/external-stream/" + token, true},
      {"/external-stream/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"/external-stream/" + token.substr(1), false},
      {"/external-stream/" + token + "a", false},
      {"/external-stream/" + token + "/", false},
      {"/external-stream/A" + token.substr(1), false},
      {"/external-stream/g" + token.substr(1), false},
      {"/preview/external-stream" + token, false},
      {"/api/external-stream/" + token, false},
      {"/external-stream/", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stream_link_path(c.path), c.exempt) << c.path;
}

}  // namespace
}  // namespace qb::preview::test
