// The listening side shared by the in-process mocks of Twitch: a TLS server context with a
// test certificate, and an acceptor on the loopback address. Test support only.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "support/mock_twitch.h"

namespace of::test {

// Makes `ssl` a TLS server context with `tls`; leaves it empty when `tls` is.
inline void serveTls(std::optional<boost::asio::ssl::context>& ssl,
                     const std::optional<TestCertificate>& tls) {
  if (!tls) return;
  ssl.emplace(boost::asio::ssl::context::tls_server);
  ssl->use_certificate_chain_file(tls->certFile);
  ssl->use_private_key_file(tls->keyFile, boost::asio::ssl::context::pem);
}

// Binds `acceptor` to 127.0.0.1:`port` (0: a free one), listens, and returns the port.
inline uint16_t listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor, uint16_t port) {
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace of::test
