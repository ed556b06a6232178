#pragma once
// Telling the thread's event loop before a wait. The HTTP server runs a handler in place, on the thread
// that serves the I/O of many connections, and that thread must pass its loop on to another before it
// waits for anything (a directory answer, a peer taking a streamed answer, a pause): otherwise every
// connection it serves would wait too. Code that is about to wait calls WillBlock(); on any other thread
// that is one thread-local load. A wait nobody announces is found later by the server's watchdog, so
// announcing is about latency, never about correctness.
namespace quellis::blocking {

// What runs the calling thread's event loop, while the thread runs it.
class Loop {
 public:
  // Called at most once per registration, on the thread that is about to wait.
  virtual void HandOff() noexcept = 0;

 protected:
  ~Loop() = default;
};

// The loop the calling thread runs now, if any (set by the loop itself).
inline thread_local Loop* tLoop = nullptr;

// The calling thread is about to wait: its event loop, if it runs one, goes on without it.
inline void WillBlock() noexcept {
  if (Loop* loop = tLoop) {
    tLoop = nullptr;
    loop->HandOff();
  }
}

}  // namespace quellis::blocking
