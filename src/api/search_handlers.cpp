/*
 * Answers torrent searches and lookups of a single torrent over HTTP. Each handler checks its
 * input first, so a bad request gets its 400 without taking up a blocking-pool job. The database
 * work then runs through async::blocking_task, whose result has layers: the outer one fails when
 * the task itself failed, the next one when the query did. A search also shares one cancel flag
 * between its handler, the abandon callback and the job.
 */
#include <boost/asio/awaitable.hpp>

#include "api/api_error.hpp"
#include "api/handlers.hpp"
#include "common/ascii.hpp"
#include "common/async/run_blocking.hpp"
#include "common/log.hpp"
#include "db/category.hpp"
#include "db/torrent_reads.hpp"
#include "db/torrent_summary.hpp"
#include "search/search_torrents.hpp"

namespace qb::api {

namespace asio = boost::asio;

namespace {

constexpr std::size_t max_query_bytes = 256;
constexpr std::uint64_t max_limit = 100;
constexpr std::uint64_t max_offset = 10000;

}  // namespace

asio::awaitable<Response> search_handler(AppState state, RequestPtr request) {
  auto query = read_search_query(request->query);
  if (!query) co_return text_response(http::status::bad_request, query.error().message());
  // The bounds are inclusive: a limit of 100 passes and 101 is refused. The query text is counted
  // in bytes, so text outside ASCII reaches 256 with fewer characters.
  if (query->q.size() > max_query_bytes || query->limit > max_limit || query->offset > max_offset)
    co_return error_response({"invalid search bounds", http::status::bad_request});
  // The name must survive the round trip through parse_category and category_name unchanged, so a
  // spelling that parses to a category with a different name is refused.
  if (query->category && category_name(parse_category(*query->category)) != *query->category)
    co_return error_response({"unknown category", http::status::bad_request});

  // The flag is set when this handler ends, whichever way, and as soon as the request is abandoned.
  CancelFlag flag;
  struct SetOnExit {
    CancelFlag flag;
    ~SetOnExit() { flag.cancel(); }
  } guard{flag};
  // The callback holds its own copy of the flag, so it does not refer to this frame and may run
  // after the frame is gone.
  request->abandon->on_abandon([flag] { flag.cancel(); });

  SearchRequest search;
  search.limit = query->limit;
  search.offset = query->offset;
  search.sort = query->sort;
  search.cancel = flag;
  // The job owns its strings. The view is made inside it, so that it points into the job's own
  // category, which lives as long as the job does.
  auto job = [db = state.db, q = std::move(query->q), category = query->category, search] {
    std::optional<std::string_view> category_view;
    if (category) category_view = *category;
    return search_torrents(db, q, category_view, search);
  };
  auto task = async::blocking_task(state.blocking, std::move(job));
  auto result = co_await std::move(task);
  if (!result) co_return error_response(task_failed(result.error().message()));
  if (!*result) {
    // A client that went away (or a request the timeout dropped) stops its search; that is no failure of
    // the server, and anyone could flood the log with it. Nobody reads this reply.
    if (request->abandon->abandoned()) {
      QB_DEBUG(log::api, "search abandoned", {"error", result->error().message()});
      co_return error_response({"internal server error", http::status::internal_server_error});
    }
    co_return error_response(internal_error(result->error()));
  }
  co_return json_response(http::status::ok, write_torrents_json(**result));
}

asio::awaitable<Response> torrent_handler(AppState state, RequestPtr request) {
  const std::string& segment = request->params.at(0);
  bool valid = segment.size() == 40;
  for (char c : segment) valid = valid && is_hex_digit(c);
  if (!valid)
    co_return error_response({"info hash must be exactly 40 hexadecimal characters", http::status::bad_request});
  auto job = [db = state.db, segment] { return torrent_detail(db, segment); };
  auto task = async::blocking_task(state.blocking, std::move(job));
  auto result = co_await std::move(task);
  if (!result) co_return error_response(task_failed(result.error().message()));
  if (!*result) co_return error_response(internal_error(result->error()));
  // The third layer is the torrent itself: a query that worked but found nothing is a 404, not a
  // failure.
  if (!**result) co_return error_response({"not found", http::status::not_found});
  std::string body;
  write_torrent_json(***result, body);
  co_return json_response(http::status::ok, std::move(body));
}

}  // namespace qb::api
