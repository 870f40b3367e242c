// Asio's own definitions (the scheduler, reactor, thread and error code machinery), compiled once
// here instead of as inline code in every file that includes an Asio header: with
// BOOST_ASIO_SEPARATE_COMPILATION set for the whole tree, the headers only declare them.
#include <boost/asio/impl/src.hpp>
