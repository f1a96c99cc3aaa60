/*
 * Checks how API failures reach a client. One test renders ApiError values through error_response
 * and compares status, headers and exact body; the other turns an Error into a reply with
 * internal_error and compares what the client gets with what is logged.
 */
#include "api/api_error.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"

namespace qb::api {
namespace {

TEST(ApiError, RendersTheCompactErrorObject) {
  struct Case {
    const char* message;
    http::status status;
    const char* body;
  } cases[] = {
      {"not found", http::status::not_found, R"({"error":"not found"})"},
      {"rate limit exceeded", http::status::too_many_requests, R"({"error":"rate limit exceeded"})"},
      {"database statistics are warming up; retry shortly", http::status::service_unavailable,
       R"({"error":"database statistics are warming up; retry shortly"})"},
  };
  for (const auto& c : cases) {
    Response r = error_response(ApiError{c.message, c.status});
    EXPECT_EQ(r.message.result(), c.status);
    EXPECT_EQ(r.message[http::field::content_type], "application/json");
    EXPECT_EQ(r.message.body(), c.body);
    EXPECT_LT(r.message.body().size(), 256u);  // never large enough to be compressed
    EXPECT_EQ(std::distance(r.message.begin(), r.message.end()), 1) << "only the content type is set";
  }
  // The wrapper {"error":""} takes 12 bytes, so the 9 of "not found" make 21 and the 19 of "rate
  // limit exceeded" make 31.
  EXPECT_EQ(error_response({"not found", http::status::not_found}).message.body().size(), 21u);
  EXPECT_EQ(error_response({"rate limit exceeded", http::status::too_many_requests}).message.body().size(), 31u);
}

TEST(ApiError, InternalErrorLogsTheTopMessageOnly) {
  // The log line is expected on standard output, so logging is set up with a filter that lets
  // errors through.
  log::init(log::Filter::default_filter(), false);
  Error error("disk I/O error");
  // The added context becomes the top message, with the disk error as the cause beneath it.
  error.context("failed to read torrents");
  testing::internal::CaptureStdout();
  ApiError api = internal_error(error);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(api.message, "internal server error");
  EXPECT_EQ(api.status, http::status::internal_server_error);
  // The newline in the expected text shows that nothing follows the top message on its line.
  EXPECT_NE(out.find("ERROR quillbarrow::api: request failed error=failed to read torrents\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("disk I/O error"), std::string::npos) << out;
}

}  // namespace
}  // namespace qb::api
