// TTCPServer: the protocol object of one accepted connection.
//
// The connection thread (worker_threads.h) owns it and drives it: Greeting, then rounds of
// read (into Input, framed by ReadSpec), Run (Execute answers from Input into Output), write
// (Output), until the peer closes, the object sets its close flag, a status says stop, or the
// framework stops; then Farewell. Descendants override Execute and the hooks, and may change
// their own copy of the time-outs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/socket_endpoint.h"
#include "core/timed_server.h"

namespace tovenmarsh::core {

class TTCPServer : public TTimedServer, public TSocketEndpoint {
 public:
  TTCPServer();

  // Whether the connection goes on after a read or write left this status. False at once
  // while the framework is stopping; 1 asks OnTimeout (continue preset to false); 2..5 call
  // their hook and end the connection.
  bool DispatchStatus(uint8_t status);
  // The progress hook of this connection's reads and writes: answers cancel, preset to the
  // stop flag and then left to Progress.
  bool ProgressHook(size_t bytes, bool reading);
  TProgressHook Hook() {
    return [this](size_t bytes, bool reading) { return ProgressHook(bytes, reading); };
  }

  bool CloseRequested() const { return close_.load(std::memory_order_acquire); }
  void SetClose(bool close) { close_.store(close, std::memory_order_release); }

  // Answer true when Output holds a farewell / greeting to send.
  virtual bool Farewell();
  virtual bool Greeting();

  // For a long reply sent in pieces from Execute: while a connection thread drives this
  // object, writes what Output holds now and empties it; false (status in Output) when the
  // write failed. Without a connection thread Output is left for the write after Execute.
  bool SendOutputNow() { return sender_ ? sender_() : true; }
  // The connection thread's writer (empty: none).
  void SetSender(std::function<bool()> sender) { sender_ = std::move(sender); }

  // For a long body kept in a file: while a connection thread drives this object, writes what
  // Output holds now, then count bytes of the open file fd from offset straight from the file
  // (Output emptied); false (status in Output) when a write failed. CanSendFile tells whether
  // a connection thread is there to do it.
  bool CanSendFile() const { return static_cast<bool>(fileSender_); }
  bool SendFileNow(int fd, int64_t offset, int64_t count) {
    return fileSender_ ? fileSender_(fd, offset, count) : false;
  }
  void SetFileSender(std::function<bool(int fd, int64_t offset, int64_t count)> sender) {
    fileSender_ = std::move(sender);
  }

  // For a pause of the server's own before it answers (a login penalty): while a connection
  // thread drives this object, marks the connection as waiting on its client (true) or not
  // (false), so that when every slot is taken it may give its place to a newcomer like an idle
  // client (its socket is then shut down). Answers whether it has been made to give way: the
  // pause should then end, as no answer can reach the client.
  bool WaitingOnClient(bool waiting) { return waitMarker_ ? waitMarker_(waiting) : false; }
  void SetWaitMarker(std::function<bool(bool waiting)> marker) { waitMarker_ = std::move(marker); }
  // Pauses ms milliseconds in short slices, marked as waiting on the client (above); ends early
  // when the server stops or the connection has given way.
  void PauseGivingWay(int ms);

  // For a protocol whose clients keep one connection for many requests (HTTP keep-alive): asked
  // when a reply is complete and nothing more of the client is waiting to be read, answers
  // whether the connection should end after that reply because other clients wait for its slot
  // (it has then been counted as giving way: the caller must end it after the reply). False
  // without a connection thread.
  bool ShouldGiveWay() { return giveWay_ ? giveWay_() : false; }
  void SetGiveWay(std::function<bool()> giveWay) { giveWay_ = std::move(giveWay); }

 private:
  std::atomic<bool> close_{false};
  std::function<bool()> sender_;
  std::function<bool(bool)> waitMarker_;
  std::function<bool()> giveWay_;
  std::function<bool(int, int64_t, int64_t)> fileSender_;
};

using TTCPServerClass = TClassRef<TTCPServer>;

}  // namespace tovenmarsh::core
