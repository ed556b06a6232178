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

// Output the calling thread gathers while it has more to do at once, and sends before it waits: a
// streamed answer so writes the entries that arrived together in one piece, and each one still reaches
// its client before the thread waits for the next.
class Held {
 public:
  // Called on the thread that registered it, before each wait it announces.
  virtual void Release() noexcept = 0;

 protected:
  ~Held() = default;
};

// What the calling thread holds back now, if anything (set by its owner for as long as it gathers).
inline thread_local Held* tHeld = nullptr;

// The calling thread is about to wait: what it holds back goes out, and its event loop, if it runs one,
// goes on without it.
inline void WillBlock() noexcept {
  if (Held* held = tHeld) {
    // Sending may wait as well, and must not come back here.
    tHeld = nullptr;
    held->Release();
    tHeld = held;
  }
  if (Loop* loop = tLoop) {
    tLoop = nullptr;
    loop->HandOff();
  }
}

}  // namespace quellis::blocking
