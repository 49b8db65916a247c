// nghttpx (nghttp2's proxy) as a real TLS front for a plain HTTP/1.1
// server on loopback: a process listening on 127.0.0.1 with a certificate
// made for it (TestCert), offering HTTP/1.1 alone or h2 and HTTP/1.1 by
// ALPN, and passing every request to 127.0.0.1:backendPort over HTTP/1.1,
// one backend connection per request in flight (no limit on their number).
// Its error log and access log are files; the access log tells which
// protocol each request came over and from which client connection.
//
// The process is started with fork and exec and gets SIGTERM when the
// thread that created the front ends, so that a crashed owner leaves no
// nghttpx behind. An object is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tl::sim {

class TestCert;

class NghttpxFront {
 public:
  static constexpr const char* kDefaultBinary = "/usr/sbin/nghttpx";

  // What the front offers by ALPN.
  enum class Protocols {
    H1,  // http/1.1 only
    H2,  // h2, then http/1.1: a client that can speak h2 gets it
  };

  struct Options {
    Protocols protocols = Protocols::H2;
    // SETTINGS_MAX_CONCURRENT_STREAMS announced on HTTP/2 connections.
    int maxConcurrentStreams = 100;
    // Worker threads of its one worker process.
    int workers = 1;
    // The error log; empty: a file in the front's own directory, removed
    // with it.
    std::string logFile;
    std::string binary = kDefaultBinary;
  };

  // What the access log says about the requests finished so far.
  struct Served {
    int requests = 0;
    int h2Requests = 0;
    int h1Requests = 0;
    int connections = 0;  // client connections that carried at least one request
  };

  // Starts nghttpx before 127.0.0.1:backendPort on a free port of its own
  // and waits until it accepts connections (at most 10 s).
  //
  // Errors: "nghttpx: no certificate", "nghttpx: cannot make a directory:
  // REASON", "nghttpx: no free port: REASON", "nghttpx: cannot start BINARY:
  // REASON", "nghttpx: EXIT STATUS before it listened on PORT; its log:
  // LAST LINES", "nghttpx: not listening on PORT within 10 s".
  static Result<std::unique_ptr<NghttpxFront>> create(std::uint16_t backendPort, const Options& options);

  // Stops it (SIGTERM, then SIGKILL after 5 s) and reaps it; removes its
  // directory.
  ~NghttpxFront();
  NghttpxFront(const NghttpxFront&) = delete;
  NghttpxFront& operator=(const NghttpxFront&) = delete;

  std::uint16_t port() const { return port_; }
  std::string baseUrl() const;  // "https://127.0.0.1:PORT"
  // The PEM file a client trusts the front's certificate through.
  const std::string& caFile() const;
  const std::string& logFile() const { return logFile_; }
  // The main process; the worker processes are its children.
  pid_t pid() const { return pid_; }
  // The command line it was started with.
  const std::vector<std::string>& args() const { return args_; }

  // SIGQUIT: it stops accepting, sends GOAWAY on its HTTP/2 connections,
  // finishes the open streams and exits.
  void gracefulStop();
  // Whether it has exited (and been reaped), waiting at most limit.
  bool waitExit(std::chrono::milliseconds limit);
  // Once exited: the status as waitpid gives it.
  int exitStatus() const { return status_; }

  // User and system time of the main process and its workers so far (once
  // exited: over its whole life), in seconds.
  double cpuSeconds() const;
  Served served() const;

 private:
  NghttpxFront() = default;

  std::unique_ptr<TestCert> cert_;
  std::string dir_;
  std::string logFile_;
  std::string accessLog_;
  std::vector<std::string> args_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  double exitCpuSeconds_ = 0;
};

}  // namespace tl::sim
