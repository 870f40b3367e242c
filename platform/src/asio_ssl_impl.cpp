// Asio's OpenSSL stream definitions, compiled once here: with BOOST_ASIO_SEPARATE_COMPILATION set
// for the whole tree the headers only declare them. Here beside Asio's own (asio_impl.cpp), since
// the SQL Server client runs TLS over Asio's OpenSSL stream and every TLS client takes Asio's
// context.
#include <boost/asio/ssl/impl/src.hpp>
