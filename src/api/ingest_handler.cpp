#include "api/ingest_handler.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/ingest_request.hpp"
#include "auth/bearer_token.hpp"
#include "common/ascii.hpp"
#include "common/async/run_blocking.hpp"
#include "db/ingest.hpp"
#include "db/magnet.hpp"
#include "db/torrent_summary.hpp"

namespace qb::api {

namespace asio = boost::asio;

namespace {

// "application/json" or "application/<anything>+json", any letter case, parameters allowed.
bool is_json_content_type(const HttpRequest& message) {
  auto value = header_value(message, "content-type");
  if (!value) return false;
  std::string media = to_ascii_lower(value->substr(0, value->find(';')));
  auto trim = [](std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  };
  trim(media);
  auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  std::string subtype = media.substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The JSON body extractor's refusals of a body that was read.
std::variant<IngestRequest, Response> extract_body(const Request& request) {
  if (request.body_error) {
    auto status =
        *request.body_error == "length limit exceeded" ? http::status::payload_too_large : http::status::bad_request;
    return text_response(status, "Failed to buffer the request body: " + *request.body_error);
  }
  auto read = read_ingest_request(request.message.body());
  if (auto* body = std::get_if<IngestRequest>(&read)) return std::move(*body);
  const auto& error = std::get<IngestBodyError>(read);
  if (error.kind == IngestBodyError::Kind::syntax)
    return text_response(http::status::bad_request, "Failed to parse the request body as JSON: " + error.message);
  return text_response(http::status::unprocessable_entity,
                       "Failed to deserialize the JSON body into the target type: " + error.message);
}

}  // namespace

std::optional<ApiError> check_ingest_token(const AppState& state, const HttpRequest& message) {
  if (!state.admin_token) return ApiError{"ingest endpoint is disabled", http::status::service_unavailable};
  std::vector<std::string_view> values;
  for_each_value(message, http::field::authorization, [&](std::string_view v) { values.push_back(v); });
  if (!auth::bearer_token_matches(values, *state.admin_token))
    return ApiError{"invalid bearer token", http::status::unauthorized};
  return std::nullopt;
}

std::optional<Response> refuse_ingest_head(const AppState& state, const HttpRequest& message) {
  if (auto refused = check_ingest_token(state, message)) return error_response(*refused);
  if (!is_json_content_type(message))
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
  return std::nullopt;
}

HeadCheck ingest_head_check(AppState state) {
  return [state = std::move(state)](const Request& request) { return refuse_ingest_head(state, request.message); };
}

asio::awaitable<Response> ingest_handler(AppState state, RequestPtr request) {
  // The route has judged the head already, before the body was read; judged again here, the handler stands alone.
  if (auto refusal = refuse_ingest_head(state, request->message)) co_return std::move(*refusal);
  auto extracted = extract_body(*request);
  if (auto* refusal = std::get_if<Response>(&extracted)) co_return std::move(*refusal);
  IngestRequest body = std::move(std::get<IngestRequest>(extracted));

  // Refused here already, so the client learns no more than that the magnet is unusable.
  const ApiError invalid_magnet{"invalid magnet URI", http::status::bad_request};
  if (body.magnet.size() > max_magnet_bytes) co_return error_response(invalid_magnet);
  auto link = parse_magnet(body.magnet);
  if (!link || link->info_hashes.empty()) co_return error_response(invalid_magnet);

  // Once the write has begun it cannot be stopped, so its outcome is the reply whatever the wait: reporting a
  // timeout, or giving the client up, while the torrent is then stored would not match the database. A request
  // given up before the job runs writes nothing.
  auto job = [db = state.db, body = std::move(body),
              abandon = request->abandon]() mutable -> std::optional<Result<IngestOutcome>> {
    if (!abandon->begin_irrevocable()) return std::nullopt;
    return ingest_magnet(db, std::move(body));
  };
  auto result = co_await async::blocking_task(state.blocking, std::move(job));
  if (!result) co_return error_response(task_failed(result.error().message()));
  if (!*result) {
    // Abandoned before the write: no one reads this reply.
    Response dropped;
    dropped.message.result(http::status::request_timeout);
    co_return dropped;
  }
  auto& written = **result;
  if (!written) co_return error_response(internal_error(written.error()));

  const IngestOutcome& outcome = *written;
  std::string out = outcome.created ? "{\"created\":true,\"torrent\":" : "{\"created\":false,\"torrent\":";
  write_torrent_json(outcome.torrent, out);
  out += '}';
  co_return json_response(outcome.created ? http::status::created : http::status::ok, std::move(out));
}

}  // namespace qb::api
