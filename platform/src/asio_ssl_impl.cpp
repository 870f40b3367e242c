// Asio's OpenSSL stream definitions, compiled once here: with BOOST_ASIO_SEPARATE_COMPILATION set
// for the whole tree the headers only declare them. Here beside Asio's own (asio_impl.cpp), since
// both the HTTP client and the SQL Server client run TLS over Asio's OpenSSL stream.
#include <boost/asio/ssl/impl/src.hpp>
