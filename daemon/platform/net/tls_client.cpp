#include "daemon/platform/net/tls_client.h"

namespace ostrel {

std::shared_ptr<boost::asio::ssl::context> newTlsClientContext() {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer, ec);
    return ctx;
}

}  // namespace ostrel
