#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "preview/torrents/engine.hpp"

namespace qb::preview {

// The preview's engine on libtorrent: one session for every entry, created with the first entry; each
// entry's session is a handle over it. Torrents download into `data_dir`/<info hash>. Alerts are handled on
// `io`; blocking engine calls run on `blocking`.
std::shared_ptr<Engine> make_libtorrent_engine(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                                               std::filesystem::path data_dir);

}  // namespace qb::preview
