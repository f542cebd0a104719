/*
 * Runs the websocket transport against a real TLS server on the loopback address and checks that
 * Join succeeds only with a trusted certificate issued for the dialled address. MakeCert builds a
 * certificate in memory, WriteTemp puts its PEM on disk for the client's CA file, and TlsServer
 * serves it for one connection on its own thread. The RecordingProcessor then shows whether the
 * join response got through. A separate death test checks that OpenSSL can still be used from an
 * exit handler.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "signalling/signal_transport.h"
#include "signalling/test_processor.h"

namespace ruzodoz::signalling {
namespace {

namespace net = boost::asio;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate for one IP address, its own trust anchor.
TestCert MakeCert(const std::string& ip) {
  // The extensions must be in place before X509_sign, because the signature covers them. Setting
  // the issuer to the subject name and signing with the certificate's own key makes it
  // self-signed.
  TestCert out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 versions are stored zero-based, so 2 means version 3, the first that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity runs from an hour ago to an hour ahead, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("signal test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:" + ip},
                            std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension is still freed here.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  out.cert_pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.key_pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// One-connection wss server on 127.0.0.1 that sends a join response.
class TlsServer {
 public:
  // Port 0 lets the system pick a free port. It is read back before the thread starts, so port()
  // is valid as soon as the constructor returns.
  explicit TlsServer(const TestCert& cert)
      : ssl_(net::ssl::context::tls_server),
        acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    ssl_.use_certificate_chain(net::buffer(cert.cert_pem));
    ssl_.use_private_key(net::buffer(cert.key_pem), net::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      // Shutting the sockets down, not closing them, wakes the blocking calls in Run while that
      // thread still owns the descriptors. The join comes after the lock is released, since Run
      // takes mu_ on its way out.
      std::lock_guard lock(mu_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    boost::system::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      fd_ = sock.native_handle();
    }
    // Each layer refers to the one below it, so sock must outlive tls and tls must outlive ws.
    net::ssl::stream<tcp::socket&> tls(sock, ssl_);
    tls.handshake(net::ssl::stream_base::server, ec);
    if (!ec) {
      bws::stream<net::ssl::stream<tcp::socket&>&> ws(tls);
      ws.accept(ec);
      if (!ec) {
        pb::SignalResponse r;
        r.mutable_join()->mutable_participant()->set_sid("PA_tls");
        std::string data = r.SerializeAsString();
        ws.binary(true);
        ws.write(net::buffer(data), ec);
        // Reading until an error keeps the connection open until the client leaves or the
        // destructor shuts it down.
        boost::beast::flat_buffer b;
        while (!ec) ws.read(b, ec);
      }
    }
    // fd_ is cleared before sock closes at scope exit, so the destructor can't shut down a
    // descriptor number that has since been reused.
    std::lock_guard lock(mu_);
    fd_ = -1;
  }

  net::io_context io_;
  net::ssl::context ssl_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::mutex mu_;
  int fd_ = -1;
  std::thread thread_;
};

// mkstemp replaces the X characters in path with a unique name. The caller removes the file.
std::string WriteTemp(const std::string& text) {
  char path[] = "/tmp/signal_ca_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

TEST(SignalTransportTLS, VerifiesCertificateAndHost) {
  TestCert good = MakeCert("127.0.0.1");
  TestCert other_host = MakeCert("127.0.0.2");
  std::string good_ca = WriteTemp(good.cert_pem);
  std::string other_ca = WriteTemp(other_host.cert_pem);
  struct Case {
    std::string name;
    const TestCert* served;
    std::string ca_file;
    bool ok;
  };
  const Case cases[] = {
      {"trusted", &good, good_ca, true},
      {"untrusted", &good, "", false},
      {"wrong address", &other_host, other_ca, false},
  };
  for (const auto& c : cases) {
    TlsServer server(*c.served);
    auto proc = std::make_shared<testing::RecordingProcessor>();
    SignalTransportWebSocketParams p;
    p.Version = "2.16.6";
    p.Protocol = 17;
    p.Signalling = NewSignalling({});
    p.SignalHandler = NewSignalHandler({core::Logger(std::make_shared<core::MemoryLogSink>()), proc});
    p.Logger = core::Logger(std::make_shared<core::MemoryLogSink>());
    p.CAFile = c.ca_file;
    p.Env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto transport = NewSignalTransportWebSocket(std::move(p));
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(10));
    core::Error err = transport->Join(ctx, "wss://127.0.0.1:" + std::to_string(server.port()),
                                      "tok", {}, {}, {});
    cancel();
    if (c.ok) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(proc->Ops(), std::vector<std::string>{"OnJoinResponse"}) << c.name;
    } else {
      // A rejected certificate must surface as an error mentioning tls, and no callback may have
      // reached the processor.
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Text().find("tls"), std::string::npos) << c.name << ": " << err.Text();
      EXPECT_TRUE(proc->Ops().empty()) << c.name;
    }
    transport->Close();
  }
  std::remove(good_ca.c_str());
  std::remove(other_ca.c_str());
}

// A connection freed on a thread of the library while the process exits finds OpenSSL still
// there: its exit-time cleanup, which would run before a handler registered ahead of the first
// use of OpenSSL, does not take it away.
TEST(SignalTransportTLSDeathTest, OpenSslOutlivesTheProcessExit) {
  // The threadsafe style runs the child as a fresh process, so OpenSSL use by earlier tests does
  // not carry over into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
          std::fprintf(stderr, "at exit: %s\n", ctx ? "usable" : "cleaned up");
          SSL_CTX_free(ctx);
          // _Exit ends the process inside the handler, so this code, 0 or 3, replaces the one
          // given to std::exit.
          std::_Exit(ctx ? 0 : 3);
        });
        net::ssl::context first_use(net::ssl::context::tls_client);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "at exit: usable");
}

}  // namespace
}  // namespace ruzodoz::signalling
