// Real FTP servers for tests: pyftpdlib, vsftpd, pure-ftpd and proftpd, each started on
// 127.0.0.1 on a free high port with a passive port range of its own and its own config
// files in a private temporary directory. Never started as a system service.
//
// Failures raise ServerStartError with the server's name, the reason and the tail of its log:
// a machine that lacks a server makes the test FAIL, never skip. Run scripts/ftp-servers.sh
// once to install (vsftpd, pyftpdlib) or unpack (pure-ftpd, proftpd into /opt/veldra-ftpd,
// or $VELDRA_FTPD_DIR) the servers.
//
// Sessions and root: every server shows `root` as "/" to the client (chrooted). pyftpdlib
// runs as root; the other three log the user into a system account of the same name as
// ServerOptions::user (created on first use: home "/", shell /bin/sh, password set for PAM)
// and give the root tree to it when they start. Files a test puts under the root later should
// be written with WriteFile() of TempDir.h (world-writable modes) or followed by OwnTree(),
// so that the server may replace, rename and delete them.
//
// Threading: a TestFtpServer is used from one thread at a time. The server process is killed
// (with every descendant, e.g. per-session processes) by Stop() and by the destructor; it is
// also killed if the thread that started it dies, so start servers from the test's main thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "device/DeviceSettings.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace veldra::test {

class ServerStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ServerKind { Pyftpdlib, Vsftpd, PureFtpd, Proftpd };

// "pyftpdlib", "vsftpd", "pure-ftpd", "proftpd".
const char* KindName(ServerKind kind);

struct ServerOptions {
  std::string user = "veldra";
  std::string password = "secret";
  // pyftpdlib only (others raise ServerStartError): also accept "anonymous" with any password,
  // on the same root, with the same rights.
  bool anonymous = false;
  // Seconds a data connection may stall before the server drops it, and of control-connection
  // silence before it closes the session; 0 = the server's default. pure-ftpd ignores both.
  int dataTimeoutSeconds = 0;
  int idleTimeoutSeconds = 0;
  // vsftpd only: control connections it takes from one address (0 = any number).
  int maxPerIp = 0;
  // pyftpdlib only (others raise ServerStartError): one thread per session and faults by file
  // name, each once per server run: "reset-once*" RETR resets the data connection after
  // faultAfterBytes; "stall-once*" RETR stops the session for stallSeconds after
  // faultAfterBytes; "quota*" STOR/APPE takes all data, then replies 552 and discards the file.
  bool faults = false;
  int faultAfterBytes = 256 * 1024;
  int stallSeconds = 60;
  // TLS required on the control and every data connection: Explicit (AUTH TLS) on every
  // server, Implicit on vsftpd and proftpd only (others raise ServerStartError). The server's
  // certificate and key are PEM files; left empty, a self-signed certificate for CN and SAN
  // 127.0.0.1 is made with `openssl req` (TestFtpServer::Options() then names it). pyftpdlib
  // with faults adds "cut-once*": RETR closes the data connection without close_notify after
  // faultAfterBytes and replies 226.
  TTlsMode tls = TTlsMode::None;
  std::string tlsCertificate;
  std::string tlsKey;
};

class TestFtpServer {
 public:
  // Starts the server; raises ServerStartError when it does not answer "220" within 10 s.
  TestFtpServer(ServerKind kind, const std::string& root, const ServerOptions& options);
  ~TestFtpServer() { Stop(); }

  const char* Name() const { return KindName(kind_); }
  int Port() const { return port_; }
  const std::string& User() const { return options_.user; }
  const std::string& Password() const { return options_.password; }
  const ServerOptions& Options() const { return options_; }
  // "ftp://user:password@127.0.0.1:port/" (for curl; "ftps://" with implicit TLS).
  std::string Url() const;

  // Kills the server and all its sessions (idempotent).
  void Stop() { process_.reset(); }
  // Stop(), then start again on the same port and passive range; raises ServerStartError.
  void Restart() { Start(true); }
  // Gives the root tree to the account the sessions run as (no-op for pyftpdlib).
  void OwnTree();
  // The server's log so far (what it printed, plus its own log file when it keeps one).
  std::string LogText() const;

 private:
  void Start(bool samePorts);
  std::vector<std::string> Configure();
  bool WaitReady(std::string& why);

  ServerKind kind_;
  std::string root_;
  ServerOptions options_;
  std::unique_ptr<TempDir> conf_;
  int port_ = 0;  // the passive range is the kPassivePorts ports after it
  std::unique_ptr<Process> process_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Start the named server on `root` (an existing directory).
inline std::unique_ptr<TestFtpServer> StartServer(ServerKind kind, const std::string& root,
                                                  const ServerOptions& options = {}) {
  return std::make_unique<TestFtpServer>(kind, root, options);
}
inline std::unique_ptr<TestFtpServer> StartVsftpd(const std::string& root,
                                                  const ServerOptions& options = {}) {
  return StartServer(ServerKind::Vsftpd, root, options);
}

// Device settings that log in to `server` on 127.0.0.1.
TDeviceSettings DeviceSettingsFor(const TestFtpServer& server, bool passive = true);

}  // namespace veldra::test
