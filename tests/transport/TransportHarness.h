// One server and its clients over a chosen transport kind, so the semantic tests run alike over
// loopback TCP, local sockets and the in-process transport.
#pragma once
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "qortransport/InProcessTransport.h"
#include "qortransport/SocketTransport.h"

namespace qortest {

enum class Kind { kTcp, kLocal, kInProcess };

inline std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kTcp: return "Tcp";
    case Kind::kLocal: return "Local";
    case Kind::kInProcess: return "InProcess";
  }
  return "?";
}

inline std::string UniqueSocketPath() {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qortransport-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + ".sock";
}

class Harness {
 public:
  explicit Harness(Kind kind, int threads = 2) : mKind(kind) {
    if (kind == Kind::kInProcess) {
      mInProcess = qortransport::InProcessTransport::Create(threads);
    } else {
      mServerTransport = qortransport::SocketTransport::Create(threads);
      mClientTransport = qortransport::SocketTransport::Create(threads);
      if (kind == Kind::kLocal) mPath = UniqueSocketPath();
    }
  }
  ~Harness() {
    if (!mPath.empty()) ::unlink(mPath.c_str());
  }

  std::shared_ptr<qortransport::Server> StartServer() {
    switch (mKind) {
      case Kind::kTcp: {
        auto server = mServerTransport->ServerStart(0, true);
        if (server) mPort = server->GetPort();
        return server;
      }
      case Kind::kLocal: return mServerTransport->LocalServerStart(mPath);
      case Kind::kInProcess: return mInProcess->ServerStart("test-server");
    }
    return nullptr;
  }

  std::shared_ptr<qortransport::Session> Connect() {
    switch (mKind) {
      case Kind::kTcp: return mClientTransport->ClientStart("127.0.0.1", mPort);
      case Kind::kLocal: return mClientTransport->LocalClientStart(mPath);
      case Kind::kInProcess: return mInProcess->ClientStart("test-server");
    }
    return nullptr;
  }

  // The transport that owns the server side; handing it out leaves the harness without it.
  std::shared_ptr<qortransport::Transporter> TakeServerTransport() {
    if (mKind == Kind::kInProcess) return std::move(mInProcess);
    return std::move(mServerTransport);
  }
  std::shared_ptr<qortransport::Transporter> ServerTransport() const {
    if (mKind == Kind::kInProcess) return mInProcess;
    return mServerTransport;
  }

  Kind GetKind() const { return mKind; }
  std::uint16_t Port() const { return mPort; }
  const std::string& Path() const { return mPath; }

 private:
  Kind mKind;
  std::shared_ptr<qortransport::SocketTransport> mServerTransport;
  std::shared_ptr<qortransport::SocketTransport> mClientTransport;
  std::shared_ptr<qortransport::InProcessTransport> mInProcess;
  std::string mPath;
  std::uint16_t mPort = 0;
};

}  // namespace qortest
