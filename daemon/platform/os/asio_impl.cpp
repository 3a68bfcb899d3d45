// The one translation unit that compiles Asio's core (separate compilation); its TLS part and
// Beast are compiled one floor up, where OpenSSL is linked.
#include <boost/asio/impl/src.hpp>
