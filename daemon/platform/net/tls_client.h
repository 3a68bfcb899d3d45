// The client side of TLS, as every dialer here sets it up: certificates verified against the
// system's trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured) and against the host name, with
// server name indication for host names.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <memory>
#include <string>

namespace ostrel {

// A context that verifies the server's certificate against the default trust store, read when
// the context is made, so the environment's SSL_CERT_FILE and SSL_CERT_DIR apply.
std::shared_ptr<boost::asio::ssl::context> newTlsClientContext();

// Prepares a stream for the handshake with `host`: the server name (for host names; certificates
// name addresses differently) and the check of the certificate against `host`. False when the
// server name cannot be set.
// (`TlsStream` is an Asio or Beast TLS stream.)
template <class TlsStream>
bool prepareTlsClient(TlsStream& tls, const std::string& host) {
    boost::system::error_code addrEc;
    boost::asio::ip::make_address(host, addrEc);
    if (addrEc && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) return false;
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    tls.set_verify_callback(boost::asio::ssl::host_name_verification(host));
    return true;
}

}  // namespace ostrel
