// The HTTP request that opens a connection, read as the daemon reads it before the WebSocket
// handshake, and the connection token taken from its header and query.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "fuzz.hpp"
#include "server/access_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    namespace http = boost::beast::http;
    http::request_parser<http::empty_body> parser;
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) return 0;
    auto const& request = parser.get();
    (void)boost::beast::websocket::is_upgrade(request);
    static auto const digest = server::token_digest("fuzz-token");
    auto const [first, last] = request.equal_range(http::field::authorization);
    for (auto field = first; field != last; ++field) {
        if (auto offered = server::bearer_token(field->value())) {
            fuzz::check(offered->find_first_of(" \t") != 0, "the token is trimmed");
            (void)server::token_matches(digest, *offered);
        }
    }
    if (auto offered = server::query_token(request.target())) {
        fuzz::check(offered->size() <= request.target().size(), "decoding never grows");
        (void)server::token_matches(digest, *offered);
    }
    return 0;
}
