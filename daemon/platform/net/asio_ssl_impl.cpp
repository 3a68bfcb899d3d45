// The one translation unit that compiles Asio's TLS part and Beast (separate compilation).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
