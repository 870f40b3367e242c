// Asio's OpenSSL stream definitions, compiled once here: with BOOST_ASIO_SEPARATE_COMPILATION set
// for the whole tree the headers only declare them, and the rest of Asio's are in platform, which
// links no TLS library.
#include <boost/asio/ssl/impl/src.hpp>
