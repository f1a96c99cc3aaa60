#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "common/json_text.hpp"
#include "common/result.hpp"
#include "preview/preview_query.hpp"
#include "preview/preview_state.hpp"

namespace qb::preview {

inline constexpr std::string_view logo_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" fill="none"><title>Quillbarrow</title>)"
    R"(<path d="M7.5 24.5 24 8" stroke="#23876b" stroke-width="5"/>)"
    R"(<path d="M7 13h10.5" stroke="#23876b" stroke-width="5" opacity=".45"/></svg>)";

// The inspection reply of a resolved torrent: name, info hash and files with their guessed types.
// Error: "torrent is not resolved".
Result<Json> list_torrent_files(const EngineTorrent& torrent);

// The response of a stream of one file: the headers of the range and a body read from the engine, or a
// plain-text error. HEAD answers the headers only. The request gives the method, the headers and the signal of
// its client going away.
boost::asio::awaitable<api::Response> stream_file(std::shared_ptr<PreviewState> state, PreviewQuery query,
                                                  const api::Request& request);

// "cache-control: no-store" and "referrer-policy: no-referrer", replacing earlier values.
void no_store_headers(api::Response& response);

boost::asio::awaitable<api::Response> preview_healthz(api::RequestPtr request);
boost::asio::awaitable<api::Response> preview_logo(api::RequestPtr request);
boost::asio::awaitable<api::Response> inspect_torrent(std::shared_ptr<PreviewState> state, api::RequestPtr request);
boost::asio::awaitable<api::Response> preview_status(std::shared_ptr<PreviewState> state, api::RequestPtr request);
boost::asio::awaitable<api::Response> preview_stream(std::shared_ptr<PreviewState> state, api::RequestPtr request);
boost::asio::awaitable<api::Response> create_external_stream(std::shared_ptr<PreviewState> state,
                                                             api::RequestPtr request);
boost::asio::awaitable<api::Response> external_stream(std::shared_ptr<PreviewState> state, api::RequestPtr request);

}  // namespace qb::preview
