// A throw-away certificate authority for TLS tests, made with the `openssl`
// command in a temporary folder: a CA certificate (`ca_pem()`, the file to
// hand to VELMORA_CA_BUNDLE) and one server certificate signed by it for the
// given names (always "localhost" and 127.0.0.1, plus any host names the test
// routes to 127.0.0.1 with VELMORA_CONNECT_TO).
//
//   test_support::TestCa ca({"feeds.example"});
//   test_support::HttpServer server(handler, ca.server_tls());
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

struct TlsFiles {
  std::filesystem::path cert;  // PEM certificate chain of the server
  std::filesystem::path key;   // PEM private key
};

class TestCa {
 public:
  explicit TestCa(const std::vector<std::string>& dns_names = {}) : dir_("velmora-ca") {
    std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
    for (const auto& n : dns_names) san += ",DNS:" + n;
    write_file(dir_ / "server.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" + san + "\n");
    const std::string d = quote((dir_.path()).string());
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Velmora Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + d + "/ca.key -out " + d + "/ca.pem");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " + d +
        "/server.key -out " + d + "/server.csr");
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");
  }

  std::filesystem::path ca_pem() const { return dir_ / "ca.pem"; }
  TlsFiles server_tls() const { return {dir_ / "server.pem", dir_ / "server.key"}; }

 private:
  static std::string quote(const std::string& s) { return "'" + s + "'"; }
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  TempDir dir_;
};

// One test authority for the whole test process, trusted through
// VELMORA_CA_BUNDLE: the network client reads that setting once, at its
// first request, so a binary whose stand-ins speak TLS makes one authority
// and asks for it before any request. Its folder (private keys included)
// is removed when the process exits, by the process that made it only: a
// forked child that exits leaves it to its parent.
inline const TestCa& process_test_ca() {
  static TestCa* made = nullptr;
  static const pid_t owner = ::getpid();
  static const TestCa& ca = []() -> const TestCa& {
    made = new TestCa;
    ::setenv("VELMORA_CA_BUNDLE", made->ca_pem().c_str(), 1);
    std::atexit([] {
      if (::getpid() == owner) delete made;
    });
    return *made;
  }();
  return ca;
}

}  // namespace test_support
