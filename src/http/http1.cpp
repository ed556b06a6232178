// HTTP/1.1 on one connection: Beast's parser reads the requests; answers are written in order, one
// request at a time (pipelined requests wait in the input buffer).
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "http/connection.hpp"

namespace quellis::http::detail {

namespace {

namespace bhttp = boost::beast::http;

constexpr std::uint32_t kHeaderLimit = 1u << 20;
// Input read ahead while an answer is under way: pipelined requests, or the peer going away.
constexpr std::size_t kReadAhead = 64 * 1024;
// Answer bodies from this size on are written from the answer itself: copying megabytes behind the
// head costs more than a write of two buffers.
constexpr std::size_t kBodyApart = 64 * 1024;

// Fills a Request straight from the parser's callbacks. The body limit is enforced here rather than
// by Beast, because it is known only once the header has been read.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
    eager(false);  // stop after the header, so that the limit and Expect are handled first
  }
  void SetBodyLimit(std::uint64_t limit) noexcept {
    limit_ = limit;
    eager(true);
  }
  // Each piece of the body is first charged through `charge`; once it refuses, the body is still
  // read to its end (the connection goes on) but no longer kept.
  void SetCharge(std::function<bool(std::size_t)> charge) { charge_ = std::move(charge); }
  void Discard() noexcept {
    discard_ = true;
    std::string().swap(request_.MutableBody());
  }
  int Version() const noexcept { return version_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override {
    request_.SetMethod(std::string_view(method.data(), method.size()));
    if (!request_.SetTarget(std::string_view(target.data(), target.size()))) ec = bhttp::error::bad_target;
    version_ = version;
    request_.SetProtocol(version == 10 ? Protocol::Http10 : Protocol::Http11);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    std::string_view v(value.data(), value.size());
    if (field == bhttp::field::transfer_encoding) {
      // Beast takes any list ending in "chunked" and reads anything else as no body at all, which
      // would let the body pass for a second request: only a lone "chunked" is understood here.
      ++codings_;
      if (!IsLoneChunked(v)) badCoding_ = true;
    } else if (field == bhttp::field::content_length) {
      hasLength_ = true;
    } else if (field == bhttp::field::host) {
      ++hosts_;
      if (v.empty()) emptyHost_ = true;
    }
    request_.Header().Add(std::string_view(name.data(), name.size()), v);
  }
  // Framing that two parties could read differently is refused, and so is an HTTP/1.1 request
  // without Host, and any request with more than one Host line or an empty one: parties that pick
  // different lines, or fill in an empty one, would route the request to different hosts.
  void on_header_impl(boost::beast::error_code& ec) override {
    if (codings_ > 1 || badCoding_ || (codings_ != 0 && hasLength_) || (version_ == 11 && hosts_ == 0) ||
        hosts_ > 1 || emptyHost_) {
      ec = bhttp::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override {
    if (length && *length > limit_) {
      ec = bhttp::error::body_limit;
    } else if (length && !charge_ && !discard_) {
      request_.MutableBody().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1u << 20)));
    }
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return Append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    return Append(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t Append(boost::beast::string_view piece, boost::beast::error_code& ec) {
    std::string& body = request_.MutableBody();
    seen_ += piece.size();
    if (seen_ > limit_) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (!discard_ && charge_ && !charge_(piece.size())) Discard();
    if (!discard_) body.append(piece.data(), piece.size());
    return piece.size();
  }

  static bool IsLoneChunked(std::string_view v) noexcept {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return EqualsIgnoreCase(v, "chunked");
  }

  Request& request_;
  std::uint64_t limit_ = 0;
  std::uint64_t seen_ = 0;  // body bytes read, kept or not
  std::function<bool(std::size_t)> charge_;
  bool discard_ = false;
  int version_ = 11;
  int codings_ = 0;
  bool badCoding_ = false;
  bool hasLength_ = false;
  int hosts_ = 0;
  bool emptyHost_ = false;
};

// Received bytes not yet parsed. Unlike Beast's flat_buffer, consuming never moves the free space,
// so a read may stay pending into it while earlier bytes are parsed.
class InputBuffer {
 public:
  // Room for `n` more bytes; called only when no read is pending.
  asio::mutable_buffer Prepare(std::size_t n) {
    if (start_ == end_) {
      start_ = end_ = 0;
      // Nothing is waiting to be parsed: a buffer that grew for a large request is given back.
      if (buf_.size() > n) std::vector<char>(n).swap(buf_);
    } else if (buf_.size() - end_ < n && start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(end_ + n);
    return asio::buffer(buf_.data() + end_, n);
  }
  void Commit(std::size_t n) noexcept { end_ += n; }
  asio::const_buffer Data() const noexcept { return asio::buffer(buf_.data() + start_, end_ - start_); }
  std::size_t Size() const noexcept { return end_ - start_; }
  void Consume(std::size_t n) noexcept { start_ += std::min(n, end_ - start_); }

 private:
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A value must not be able to start a header line or an answer of its own.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    out.append(value);
  } else {
    for (char c : value) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
  }
  out.append("\r\n");
}

void AppendChunk(std::string& out, std::string_view piece) {
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  out.append(size, static_cast<std::size_t>(n));
  out.append(piece);
  out.append("\r\n");
}

class Http1 final : public Codec {
 public:
  explicit Http1(Connection& c) : conn_(c) {}

  void Begin() override { conn_.SetDeadline(conn_.Core().limits.idleTimeout); }

  asio::mutable_buffer ReadBuffer() override { return in_.Prepare(readChunk_); }

  bool WantRead() const override {
    if (closing_ || eof_) return false;
    if (current_ && current_->dispatched) return in_.Size() < kReadAhead;
    return true;
  }

  void OnData(std::size_t bytes) override {
    in_.Commit(bytes);
    readChunk_ = bytes == readChunk_ ? kLargeRead : (bytes <= kSmallRead ? kSmallRead : readChunk_);
    // A header must be whole within its own time-out (set at its start), a body within the body
    // time-out of its header (set when the header is in), however often its bytes come.
    Process();
  }

  void OnEof() override {
    eof_ = true;
    // An HTTP/1.1 client does not close its sending side and wait: one that closes while its request
    // is served has gone, and the handler is told (a chunked fetch stops), as for a reset HTTP/2
    // stream. The connection closes once what is queued is written.
    if (current_ && current_->dispatched) current_->MarkGone();
    parser_.reset();
    current_.reset();
    closing_ = true;
    conn_.CloseAfterWrites();
  }

  void Produce(std::string& out) override {
    if (!current_ || !current_->dispatched) return;
    std::shared_ptr<Exchange> ex = current_;
    Exchange::Progress p = ex->Take();
    if (p.failed) {
      conn_.CloseNow();
      return;
    }
    if (!p.committed) {
      if (!p.finished) return;
      WriteBuffered(out, *ex);
      Done();
      return;
    }
    if (!headSent_) {
      WriteStreamHead(out, *ex);
      headSent_ = true;
    }
    std::size_t released = 0;
    for (const std::string& piece : ex->pieces) {
      released += piece.size();
      if (!bodyAllowed_ || piece.empty()) continue;
      if (chunked_) {
        AppendChunk(out, piece);
      } else {
        out.append(piece);
      }
    }
    ex->pieces.clear();
    ex->Release(released);
    if (p.finished) {
      if (bodyAllowed_ && chunked_) out.append("0\r\n\r\n");
      Done();
    }
  }

  void OnWritten() override {
    if (processPending_) {
      processPending_ = false;
      Process();
    }
  }

  // The current answer is produced in Produce(), which the connection's flush calls.
  void OnExchange(const std::shared_ptr<Exchange>&) override {}

  // Nothing came in time (no request on an idle connection, a header or a body stalled): the
  // connection closes without an answer.
  void OnTimeout() override {
    if (current_ && current_->dispatched) return;
    parser_.reset();
    current_.reset();
    closing_ = true;
    conn_.CloseAfterWrites();
  }

  void OnShutdown() override {
    stopping_ = true;
    if (current_ && current_->dispatched) return;  // closes after this answer
    parser_.reset();
    current_.reset();
    closing_ = true;
    conn_.CloseAfterWrites();
  }

  void OnClosed() override {
    parser_.reset();
    if (current_) current_->MarkGone();
    current_.reset();
  }

 private:
  void Process() {
    while (!closing_ && !(current_ && current_->dispatched)) {
      if (in_.Size() == 0) return;
      if (!current_) {
        StartRequest();
        conn_.SetDeadline(conn_.Core().limits.headerTimeout);
      }
      boost::beast::error_code ec;
      std::size_t n = parser_->put(in_.Data(), ec);
      in_.Consume(n);
      if (ec == bhttp::error::need_more) return;
      if (ec) {
        OnParseError(ec);
        return;
      }
      if (!headerDone_ && parser_->is_header_done()) {
        headerDone_ = true;
        if (!OnHeader()) return;
        if (!parser_->is_done()) conn_.SetDeadline(conn_.Core().limits.bodyTimeout);
      }
      if (parser_->is_done()) {
        DispatchCurrent();
        return;
      }
      if (n == 0) return;
    }
  }

  void StartRequest() {
    current_ = std::make_shared<Exchange>(conn_.shared_from_this());
    current_->request.SetPeerAddress(conn_.Peer());
    parser_.emplace(current_->request);
    headerDone_ = false;
    headSent_ = false;
    willClose_ = false;
  }

  bool OnHeader() {
    Exchange& ex = *current_;
    Request& req = ex.request;
    if (auto host = req.Header().Get("Host")) req.SetHost(*host);
    keepAlive_ = parser_->keep_alive();
    version_ = parser_->Version();
    ex.headRequest = req.Method() == "HEAD";
    // Admitted here, once, and counted from its header on. A request beyond its share is answered
    // 503 at once: no "100 Continue", and its body is not read (so the connection closes after the
    // answer, unless there is none).
    if (!conn_.AdmitRequest(ex)) {
      parser_->Discard();
      if (parser_->chunked() || parser_->content_length().value_or(0) != 0) closeAfter_ = true;
      DispatchCurrent();
      return false;
    }
    parser_->SetBodyLimit(ex.bodyLimit);
    // A body beyond its budget is read past, not kept, and the request is answered 503 once it is in.
    parser_->SetCharge([this](std::size_t bytes) {
      if (conn_.ChargeBody(*current_, bytes)) return true;
      conn_.EndAdmission(*current_);
      return false;
    });
    if (auto length = parser_->content_length(); length && *length > ex.bodyLimit) {
      // Answered without waiting for a body the client may hold back (Expect: 100-continue).
      TooLarge();
      return false;
    }
    if (auto expect = req.Header().Get("Expect")) {
      if (!EqualsIgnoreCase(*expect, "100-continue")) {
        ServerAnswer(417, "");
        return false;
      }
      auto length = parser_->content_length();
      bool hasBody = parser_->chunked() || (length && *length > 0);
      bool fits = !length || *length <= ex.bodyLimit;
      // A body beyond the limit is not asked for: the handler answers at once.
      if (version_ == 11 && hasBody && fits && in_.Size() == 0)
        conn_.Out().append("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return true;
  }

  void OnParseError(const boost::beast::error_code& ec) {
    if (ec == bhttp::error::body_limit && headerDone_) {
      TooLarge();
    } else if (ec == bhttp::error::header_limit) {
      ServerAnswer(431, "431 Request Header Fields Too Large");
    } else {
      ServerAnswer(400, "400 Bad Request");
    }
  }

  void TooLarge() {
    current_->request.MarkBodyTooLarge();
    current_->request.MutableBody().clear();
    // The rest of the body is never read, so the connection cannot carry another request.
    closeAfter_ = true;
    DispatchCurrent();
  }

  void DispatchCurrent() {
    parser_.reset();
    conn_.ClearDeadline();
    conn_.Dispatch(current_);
  }

  // An answer of the server's own, after which the connection closes.
  void ServerAnswer(int status, std::string_view body) {
    std::string& out = conn_.Out();
    out.append("HTTP/1.1 ");
    out.append(StatusLineText(status));
    out.append("\r\n");
    if (!body.empty()) out.append("Content-Type: text/plain; charset=utf-8\r\n");
    AppendField(out, "Date", HttpDate());
    AppendField(out, "Content-Length", std::to_string(body.size()));
    out.append("Connection: close\r\n\r\n");
    out.append(body);
    parser_.reset();
    current_.reset();
    closing_ = true;
    conn_.CloseAfterWrites();
  }

  bool MustClose() const noexcept { return !keepAlive_ || closeAfter_ || eof_ || stopping_; }

  // Writes the header fields a handler set, except the framing ones; reports what it saw.
  using Seen = SeenFields;
  Seen WriteFields(std::string& out, const Headers& headers, bool keepHeadLength) {
    Seen seen = FilterResponseFields(
        headers, keepHeadLength, false,
        [&](std::string_view name, std::string_view value) { AppendField(out, name, value); });
    if (!seen.date) AppendField(out, "Date", HttpDate());
    return seen;
  }

  void WriteConnectionField(std::string& out) {
    willClose_ = willClose_ || MustClose();
    if (willClose_) {
      out.append("Connection: close\r\n");
    } else if (version_ == 10) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
  }

  void WriteBuffered(std::string& out, Exchange& ex) {
    Response& r = ex.response;
    int status = EffectiveStatus(r.Status());
    bool noBody = StatusHasNoBody(status);
    const bool bodyApart = !noBody && !ex.headRequest && r.Body().size() >= kBodyApart;
    out.reserve(out.size() + 256 + (bodyApart ? 0 : r.Body().size()));
    out.append("HTTP/1.1 ");
    out.append(StatusLineText(status));
    out.append("\r\n");
    Seen seen = WriteFields(out, r.Header(), ex.headRequest && r.Body().empty());
    if (!noBody) {
      if (!seen.type && !r.Body().empty()) AppendField(out, "Content-Type", "text/plain; charset=utf-8");
      if (seen.headLength) {
        AppendField(out, "Content-Length", *seen.headLength);
      } else {
        char len[24];
        int n = std::snprintf(len, sizeof len, "%zu", r.Body().size());
        AppendField(out, "Content-Length", std::string_view(len, static_cast<std::size_t>(n)));
      }
    }
    WriteConnectionField(out);
    if (bodyApart) {
      conn_.OutBody(std::move(r.Body()));
    } else if (!noBody && !ex.headRequest) {
      out.append(r.Body());
    }
  }

  void WriteStreamHead(std::string& out, const Exchange& ex) {
    int status = EffectiveStatus(ex.HeadStatus());
    bool noBody = StatusHasNoBody(status);
    bodyAllowed_ = !noBody && !ex.headRequest;
    chunked_ = bodyAllowed_ && version_ == 11;
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    if (bodyAllowed_ && !chunked_) willClose_ = true;
    out.append("HTTP/1.1 ");
    out.append(StatusLineText(status));
    out.append("\r\n");
    Seen seen = WriteFields(out, ex.HeadHeaders(), false);
    bool firstPieceHasBytes = !ex.pieces.empty() && !ex.pieces.front().empty();
    if (!noBody && !seen.type && firstPieceHasBytes) {
      AppendField(out, "Content-Type", "text/plain; charset=utf-8");
    }
    if (chunked_) out.append("Transfer-Encoding: chunked\r\n");
    WriteConnectionField(out);
  }

  // The answer is complete: take the next request, or close.
  void Done() {
    bool close = willClose_ || MustClose();
    current_.reset();
    parser_.reset();
    if (close) {
      closing_ = true;
      conn_.CloseAfterWrites();
    } else {
      conn_.SetDeadline(conn_.Core().limits.idleTimeout);
      processPending_ = true;
      // Pipelined requests already read would otherwise wait for more input.
      if (in_.Size() > 0) conn_.PostResume();
    }
  }

  Connection& conn_;
  InputBuffer in_;
  std::size_t readChunk_ = kSmallRead;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Exchange> current_;
  bool headerDone_ = false;
  bool headSent_ = false;
  bool bodyAllowed_ = false;
  bool chunked_ = false;
  bool keepAlive_ = true;
  int version_ = 11;
  bool willClose_ = false;
  bool closeAfter_ = false;
  bool closing_ = false;
  bool eof_ = false;
  bool stopping_ = false;
  bool processPending_ = false;
};

}  // namespace

std::unique_ptr<Codec> MakeHttp1(Connection& c) { return std::make_unique<Http1>(c); }

}  // namespace quellis::http::detail
