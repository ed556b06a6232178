#pragma once
// The answer a handler builds. By default it is buffered: status, headers and body go out together
// once the handler returns (with a Content-Length). Flush() turns it into a streamed answer: the
// status and headers go out at the first call, and every call sends what was written since as one
// piece (a chunk of the chunked coding on HTTP/1.1, DATA frames on HTTP/2); the answer ends when the
// handler returns.
//
// Defaults the server applies when it writes the answer: a "Date" header; a body without a
// "Content-Type" goes out labelled "text/plain; charset=utf-8"; 1xx, 204 and 304 answers carry no
// body; a HEAD request gets the headers only. "Content-Length", "Transfer-Encoding" and "Connection"
// are the server's own: values a handler sets for them are ignored (except a Content-Length on a
// HEAD answer without body).
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace quellis::http {

class Response;

namespace detail {
// Where a streamed answer goes: implemented by the connection that owns the request.
class ResponseSink {
 public:
  virtual bool FlushResponse(Response& response) = 0;
  // Whether the peer or the stream has gone.
  virtual bool Gone() = 0;

 protected:
  ~ResponseSink() = default;
};
}  // namespace detail

class Response {
 public:
  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Headers& Header() noexcept { return headers_; }
  const Headers& Header() const noexcept { return headers_; }
  // The status code; 200 unless set. Codes outside 100..999 go out as 500.
  void SetStatus(int status) noexcept { status_ = status; }
  int Status() const noexcept { return status_; }

  // Appends to the body.
  void Write(std::string_view bytes) { body_.append(bytes); }
  // The bytes written and not yet flushed; a handler may also fill or replace it directly.
  std::string& Body() noexcept { return body_; }
  const std::string& Body() const noexcept { return body_; }

  // Sends the status and headers (at the first call) and the body written so far, and keeps the
  // answer open. Blocks while too much of this answer waits unsent (a slow reader slows the
  // handler). Returns false when the peer has gone: the handler should stop producing. Status and
  // headers changed after the first call are not sent. A response that belongs to no connection (a
  // test's) only records the call and keeps the body.
  bool Flush();
  // Whether the client has gone (its stream was reset or its connection closed), so that a handler that
  // gathers a large answer can stop; false for a response that belongs to no connection.
  bool PeerGone() const { return sink_ != nullptr && sink_->Gone(); }
  // Whether Flush() was called.
  bool Committed() const noexcept { return committed_; }

  // For the server: the connection that receives a streamed answer.
  void AttachSink(detail::ResponseSink* sink) noexcept { sink_ = sink; }
  void MarkCommitted() noexcept { committed_ = true; }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  bool committed_ = false;
  detail::ResponseSink* sink_ = nullptr;
};

}  // namespace quellis::http
