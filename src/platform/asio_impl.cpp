// Asio and Beast are built in separate-compilation mode: their non-template code is compiled
// here, once, instead of in every file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
