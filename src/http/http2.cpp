// HTTP/2 on one connection through nghttp2. Frames produced while a write is in flight wait in the
// session; the next write takes all of them at once (up to kMaxBatch bytes).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "http/connection.hpp"
#include "http/hpack_guard.hpp"

namespace quellis::http::detail {

namespace {

constexpr std::size_t kMaxBatch = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::int32_t kWindow = 1 << 20;
// What our answers' header blocks may take.
constexpr std::size_t kSendHeaderBlockLimit = 1u << 20;

bool HasUpper(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool NeedsCleaning(std::string_view value) noexcept {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The header block of an answer; nghttp2 copies it when the answer is submitted.
class HeaderBlock {
 public:
  explicit HeaderBlock(std::size_t fields) {
    nv_.reserve(fields + 4);
    // At most two kept texts per field plus two of the server's own: never reallocated, so the
    // texts that nv_ points into stay put.
    storage_.reserve(2 * fields + 4);
  }
  void Add(std::string_view name, std::string_view value) {
    if (HasUpper(name)) {
      std::string& lower = Keep(name);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      name = lower;
    }
    if (NeedsCleaning(value)) {
      std::string& clean = Keep(value);
      for (char& c : clean) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      }
      value = clean;
    }
    nv_.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string& Keep(std::string_view text) {
    storage_.emplace_back(text);
    return storage_.back();
  }
  const nghttp2_nv* Data() const noexcept { return nv_.data(); }
  std::size_t Size() const noexcept { return nv_.size(); }

 private:
  std::vector<nghttp2_nv> nv_;
  std::vector<std::string> storage_;
};

class Http2 final : public Codec {
 public:
  explicit Http2(Connection& c)
      : conn_(c), headerListLimit_(std::max<std::uint32_t>(c.Core().limits.h2MaxHeaderListSize, 1024)) {
    const ConnectionLimits& limits = c.Core().limits;
    nghttp2_option* o = nullptr;
    nghttp2_option_new(&o);
    nghttp2_option_set_max_send_header_block_length(o, kSendHeaderBlockLimit);
    // A compliant client fills its frames; tiny CONTINUATION frames beyond what the advertised list
    // size needs are a flood.
    nghttp2_option_set_max_continuations(o, std::max<std::size_t>(8, headerListLimit_ / 1024));
    // Every reset stream may have started a handler: a client resetting streams as fast as it opens
    // them (rapid reset) would keep the workers busy for free.
    nghttp2_option_set_stream_reset_rate_limit(o, limits.h2ResetBurst, limits.h2ResetRate);
    nghttp2_session_server_new2(&session_, Callbacks(), this, o);
    nghttp2_option_del(o);
  }
  ~Http2() override { nghttp2_session_del(session_); }

  void Begin() override {
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, headerListLimit_},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
    UpdateDeadline(false);
  }

  asio::mutable_buffer ReadBuffer() override { return readBuf_.Prepare(); }

  bool WantRead() const override { return !closed_ && nghttp2_session_want_read(session_) != 0; }

  void OnData(std::size_t bytes) override {
    progress_ = false;
    readBuf_.Filled(bytes);
    // A header field too long for the HPACK decoder is rewritten first, so that it costs its stream
    // a 431 rather than the connection a GOAWAY.
    std::span<const std::uint8_t> in = guard_.Filter(readBuf_.Data(bytes));
    ssize_t rv = nghttp2_session_mem_recv(session_, in.data(), in.size());
    if (rv < 0) {
      if (nghttp2_is_fatal(static_cast<int>(rv)) && rv != NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
        conn_.CloseNow();  // nothing more can be sent (a peer that does not read, no memory)
        return;
      }
      // A header block that cannot be decoded or needs too many frames: the peer learns why the
      // connection ends (the session sends nothing by itself for these).
      std::uint32_t code =
          rv == NGHTTP2_ERR_HEADER_COMP ? NGHTTP2_COMPRESSION_ERROR : NGHTTP2_ENHANCE_YOUR_CALM;
      nghttp2_session_terminate_session(session_, code);
      return;
    }
    UpdateDeadline(progress_);
  }

  void OnEof() override { conn_.CloseNow(); }

  void Produce(std::string& out) override {
    out_ = &out;
    int rv = nghttp2_session_send(session_);
    out_ = nullptr;
    if (rv != 0) {
      conn_.CloseNow();
      return;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      conn_.CloseAfterWrites();
      return;
    }
    UpdateDeadline(false);
  }

  void OnWritten() override {}

  void OnExchange(const std::shared_ptr<Exchange>& ex) override {
    auto it = streams_.find(ex->streamId);
    if (it == streams_.end() || it->second != ex) return;  // the stream is gone
    Exchange::Progress p = ex->Take();
    if (p.finished) ex->finishSeen = true;
    if (p.failed) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, ex->streamId, NGHTTP2_INTERNAL_ERROR);
    } else if (!ex->answerSubmitted) {
      if (p.committed) {
        SubmitStreamed(*ex);
      } else if (p.finished) {
        SubmitBuffered(*ex);
      } else {
        return;
      }
    } else if (ex->discardBody) {
      std::size_t dropped = 0;
      for (const auto& piece : ex->pieces) dropped += piece.size();
      ex->pieces.clear();
      ex->Release(dropped);
      return;
    } else {
      nghttp2_session_resume_data(session_, ex->streamId);
    }
  }

  void OnTimeout() override { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

  void OnShutdown() override {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }

  void OnClosed() override {
    closed_ = true;
    for (auto& [id, ex] : streams_) {
      if (!ex->dispatched) conn_.EndAdmission(*ex);
      ex->MarkGone();
    }
    streams_.clear();
  }

 private:
  static nghttp2_session_callbacks* Callbacks() {
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_send_callback(cb, &Http2::OnSend);
      nghttp2_session_callbacks_set_send_data_callback(cb, &Http2::OnSendData);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Http2::OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cb, &Http2::OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Http2::OnFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Http2::OnDataChunk);
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Http2::OnFrameSend);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Http2::OnStreamClose);
      return cb;
    }();
    return callbacks;
  }

  static Http2& Self(void* user) { return *static_cast<Http2*>(user); }

  std::shared_ptr<Exchange> Find(std::int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // A connection without streams may stay idle for the idle time-out; one whose streams all wait
  // for the client must see request bytes within the body time-out, and each body must be whole
  // within the body time-out of its header; one with answers under way has no deadline. Frames that
  // carry no request (PING, SETTINGS) keep neither alive.
  void UpdateDeadline(bool progress) {
    Phase phase = streams_.empty() ? Phase::Idle : (busy_ == 0 ? Phase::Waiting : Phase::Busy);
    if (phase == phase_ && !(progress && phase == Phase::Waiting)) return;
    phase_ = phase;
    const ConnectionLimits& limits = conn_.Core().limits;
    if (phase == Phase::Idle) {
      conn_.SetDeadline(limits.idleTimeout);
    } else if (phase == Phase::Waiting) {
      conn_.SetDeadline(WaitingDeadline());
    } else {
      conn_.ClearDeadline();
    }
  }

  // How long the streams that wait for their bodies may still take: the body time-out, and no more
  // than what is left of it since the oldest one's header, however often frames come.
  std::chrono::steady_clock::duration WaitingDeadline() const {
    const auto limit = std::chrono::steady_clock::duration(conn_.Core().limits.bodyTimeout);
    if (limit <= limit.zero()) return limit;
    const auto now = std::chrono::steady_clock::now();
    auto left = limit;
    for (const auto& [id, ex] : streams_) {
      if (ex->dispatched || ex->headerAt == std::chrono::steady_clock::time_point{}) continue;
      left = std::min(left, ex->headerAt + limit - now);
    }
    return std::max(left, std::chrono::steady_clock::duration(1));
  }

  // The request is out of the client's hands: a handler or the server answers it.
  void Handed(const std::shared_ptr<Exchange>& ex) {
    ++busy_;
    conn_.Dispatch(ex);
  }

  // --- output

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    std::string& out = *Self(user).out_;
    if (!out.empty() && out.size() + length > kMaxBatch) return NGHTTP2_ERR_WOULDBLOCK;
    out.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  // DATA frames are written straight from the answer's own buffers (NO_COPY).
  static int OnSendData(nghttp2_session*, nghttp2_frame*, const uint8_t* framehd, size_t length,
                        nghttp2_data_source* source, void* user) {
    std::string& out = *Self(user).out_;
    if (!out.empty() && out.size() + 9 + length > kMaxBatch) return NGHTTP2_ERR_WOULDBLOCK;
    auto* ex = static_cast<Exchange*>(source->ptr);
    out.append(reinterpret_cast<const char*>(framehd), 9);
    if (!ex->streamed) {
      out.append(ex->response.Body().data() + ex->bodyOffset, length);
      ex->bodyOffset += length;
      return 0;
    }
    const std::string& piece = ex->pieces.front();
    out.append(piece.data() + ex->pieceOffset, length);
    ex->pieceOffset += length;
    if (ex->pieceOffset == piece.size()) {
      std::size_t done = piece.size();
      ex->pieces.pop_front();
      ex->pieceOffset = 0;
      ex->Release(done);
    }
    return 0;
  }

  static ssize_t ReadBuffered(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
    auto* ex = static_cast<Exchange*>(source->ptr);
    std::size_t remaining = ex->response.Body().size() - ex->bodyOffset;
    std::size_t n = std::min(length, remaining);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == remaining) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static ssize_t ReadStreamed(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*) {
    auto* ex = static_cast<Exchange*>(source->ptr);
    if (ex->Take().finished) ex->finishSeen = true;
    if (ex->pieces.empty()) {
      if (!ex->finishSeen) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    std::size_t remaining = ex->pieces.front().size() - ex->pieceOffset;
    std::size_t n = std::min(length, remaining);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == remaining && ex->pieces.size() == 1 && ex->finishSeen) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  using Seen = SeenFields;
  static Seen AddFields(HeaderBlock& block, const Headers& headers, bool keepHeadLength) {
    Seen seen =
        FilterResponseFields(headers, keepHeadLength, true,
                             [&](std::string_view name, std::string_view value) { block.Add(name, value); });
    if (!seen.date) block.Add("date", HttpDate());
    return seen;
  }

  void SubmitBuffered(Exchange& ex) {
    const Response& r = ex.response;
    int status = EffectiveStatus(r.Status());
    bool noBody = StatusHasNoBody(status);
    HeaderBlock block(r.Header().Size());
    block.Add(":status", block.Keep(std::to_string(status)));
    Seen seen = AddFields(block, r.Header(), ex.headRequest && r.Body().empty());
    if (!noBody) {
      if (!seen.type && !r.Body().empty()) block.Add("content-type", "text/plain; charset=utf-8");
      block.Add("content-length",
                seen.headLength ? *seen.headLength : block.Keep(std::to_string(r.Body().size())));
    }
    bool sendBody = !noBody && !ex.headRequest && !r.Body().empty();
    nghttp2_data_provider provider{};
    provider.source.ptr = &ex;
    provider.read_callback = &Http2::ReadBuffered;
    nghttp2_submit_response(session_, ex.streamId, block.Data(), block.Size(),
                            sendBody ? &provider : nullptr);
    ex.answerSubmitted = true;
  }

  void SubmitStreamed(Exchange& ex) {
    int status = EffectiveStatus(ex.HeadStatus());
    bool noBody = StatusHasNoBody(status);
    HeaderBlock block(ex.HeadHeaders().Size());
    block.Add(":status", block.Keep(std::to_string(status)));
    Seen seen = AddFields(block, ex.HeadHeaders(), false);
    bool firstPieceHasBytes = !ex.pieces.empty() && !ex.pieces.front().empty();
    if (!noBody && !seen.type && firstPieceHasBytes) block.Add("content-type", "text/plain; charset=utf-8");
    ex.streamed = true;
    ex.discardBody = noBody || ex.headRequest;
    nghttp2_data_provider provider{};
    provider.source.ptr = &ex;
    provider.read_callback = &Http2::ReadStreamed;
    nghttp2_submit_response(session_, ex.streamId, block.Data(), block.Size(),
                            ex.discardBody ? nullptr : &provider);
    ex.answerSubmitted = true;
    if (ex.discardBody) {
      std::size_t dropped = 0;
      for (const auto& piece : ex.pieces) dropped += piece.size();
      ex.pieces.clear();
      ex.Release(dropped);
    }
  }

  // An answer of the server's own; the request never reaches a handler.
  void AnswerDirect(Exchange& ex, int status, std::string_view body) {
    ex.dispatched = true;
    ++busy_;
    ex.response.SetStatus(status);
    ex.response.Header().Set("Content-Type", "text/plain; charset=utf-8");
    ex.response.Write(body);
    SubmitBuffered(ex);
  }

  // --- input

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2& self = Self(user);
    auto ex = std::make_shared<Exchange>(self.conn_.shared_from_this());
    ex->streamId = frame->hd.stream_id;
    ex->request.SetProtocol(http::Protocol::Http2);
    ex->request.SetPeerAddress(self.conn_.Peer());
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, ex.get());
    self.streams_[frame->hd.stream_id] = std::move(ex);
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* nameData,
                      size_t nameLen, const uint8_t* valueData, size_t valueLen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* ex = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (ex == nullptr) return 0;
    std::string_view name(reinterpret_cast<const char*>(nameData), nameLen);
    std::string_view value(reinterpret_cast<const char*>(valueData), valueLen);
    Http2& self = Self(user);
    if (ex->headerTooLarge || ex->refused) return 0;
    if (self.guard_.Oversized(frame->hd.stream_id)) {
      ex->headerTooLarge = true;
      return 0;
    }
    std::size_t bytes = nameLen + valueLen + 32;
    // Beyond the advertised list size the fields are no longer kept; the stream gets a 431 once the
    // block is complete, and the connection goes on.
    if (ex->headerBytes + bytes > self.headerListLimit_) {
      ex->headerTooLarge = true;
      return 0;
    }
    // The header lists of all open streams together have a budget too: without it 250 streams of
    // full lists (which HPACK sends as a few bytes each) would hold 16 MiB per connection.
    if (self.heldHeaderBytes_ + bytes > self.headerBudget_) {
      ex->refused = true;
      return 0;
    }
    ex->headerBytes += bytes;
    self.heldHeaderBytes_ += bytes;
    Request& req = ex->request;
    if (!name.empty() && name.front() == ':') {
      if (name == ":method") {
        req.SetMethod(value);
      } else if (name == ":path") {
        ex->path.assign(value);
      } else if (name == ":authority") {
        req.SetHost(value);
      }
      return 0;
    }
    if (name == "cookie") {
      // HTTP/2 may split one cookie header into several fields; handlers see them joined.
      if (!ex->cookie.empty()) ex->cookie.append("; ");
      ex->cookie.append(value);
      return 0;
    }
    req.Header().Add(name, value);
    return 0;
  }

  // The request's header block is complete. False when the request will not reach its handler
  // through the normal path (answered here, or dispatched early for an oversized body).
  bool OnRequestHeader(const std::shared_ptr<Exchange>& ex, bool ended) {
    Request& req = ex->request;
    if (ex->refused) {
      // The client may send it again once other streams are done.
      ex->dispatched = true;
      ++busy_;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, ex->streamId, NGHTTP2_REFUSED_STREAM);
      return false;
    }
    if (guard_.Oversized(ex->streamId)) {
      ex->headerTooLarge = true;
      guard_.Forget(ex->streamId);
    }
    if (ex->headerTooLarge) {
      AnswerDirect(*ex, 431, "431 Request Header Fields Too Large");
      return false;
    }
    if (!ex->cookie.empty()) req.Header().Add("cookie", ex->cookie);
    if (req.Host().empty()) {
      if (auto host = req.Header().Get("host")) req.SetHost(*host);
    }
    if (!req.SetTarget(ex->path)) {
      AnswerDirect(*ex, 400, "400 Bad Request");
      return false;
    }
    ex->headRequest = req.Method() == "HEAD";
    // Admitted here, once: the request counts toward its share from here on, while its body comes.
    if (!conn_.AdmitRequest(*ex)) {
      Refuse(*ex);
      return false;
    }
    if (ended) return true;
    std::uint64_t declared = 0;
    bool hasLength = false;
    if (auto length = req.Header().Get("content-length")) {
      auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      hasLength = ec == std::errc() && ptr == length->data() + length->size();
    }
    if (hasLength && declared > ex->bodyLimit) {
      TooLarge(ex);
      return false;
    }
    if (auto expect = req.Header().Get("expect"); expect && EqualsIgnoreCase(*expect, "100-continue")) {
      nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                    reinterpret_cast<uint8_t*>(const_cast<char*>("100")), 7, 3, NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, ex->streamId, nullptr, &nv, 1, nullptr);
    }
    return true;
  }

  void TooLarge(const std::shared_ptr<Exchange>& ex) {
    ex->request.MarkBodyTooLarge();
    ex->request.MutableBody().clear();
    Handed(ex);
  }

  // A request beyond its share or its body budgets: answered at once, and what the stream held is
  // given back (its body's remaining bytes are dropped as they come).
  void Refuse(Exchange& ex) {
    ex.shareRefused = true;
    conn_.EndAdmission(ex);
    std::string().swap(ex.request.MutableBody());
    AnswerDirect(ex, 503, "503 Service Unavailable");
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2& self = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    self.progress_ = true;
    std::shared_ptr<Exchange> ex = self.Find(frame->hd.stream_id);
    if (!ex) return 0;
    bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ended) ex->requestEnded = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (!self.OnRequestHeader(ex, ended)) return 0;
    }
    if (ended && !ex->dispatched) self.Handed(ex);
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t length,
                         void* user) {
    auto* raw = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, id));
    if (raw == nullptr || raw->dispatched) return 0;
    Http2& self = Self(user);
    std::string& body = raw->request.MutableBody();
    if (body.size() + length > raw->bodyLimit) {
      if (auto ex = self.Find(id)) self.TooLarge(ex);
      return 0;
    }
    // Bodies are charged to their budgets (the client's part and the process's for pre-session
    // work, the session's and the client's for session work) from their first frame: many
    // streams, or many connections, of unfinished bodies cannot add up to more. The client's part
    // also bounds what the streams of each of its connections receive.
    if (!self.conn_.ChargeBody(*raw, length)) {
      self.Refuse(*raw);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  // Our side ended while the peer still sends (an early answer): tell it to stop.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    std::shared_ptr<Exchange> ex = Self(user).Find(frame->hd.stream_id);
    if (ex && !ex->requestEnded) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Http2& self = Self(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    self.guard_.Forget(id);
    if (it->second->dispatched) --self.busy_;
    self.heldHeaderBytes_ -= it->second->headerBytes;
    if (!it->second->dispatched) self.conn_.EndAdmission(*it->second);
    it->second->MarkGone();
    self.streams_.erase(it);
    return 0;
  }

  enum class Phase { None, Idle, Waiting, Busy };

  Connection& conn_;
  const std::uint32_t headerListLimit_;
  const std::size_t headerBudget_ = 16 * static_cast<std::size_t>(headerListLimit_);
  std::size_t heldHeaderBytes_ = 0;  // header bytes kept by the open streams
  nghttp2_session* session_ = nullptr;
  std::size_t busy_ = 0;  // streams handed to a handler or answered by the server, not yet closed
  Phase phase_ = Phase::None;
  bool progress_ = false;  // the last input carried request frames
  std::unordered_map<std::int32_t, std::shared_ptr<Exchange>> streams_;
  ReadArea readBuf_;
  HpackGuard guard_;
  std::string* out_ = nullptr;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Codec> MakeHttp2(Connection& c) { return std::make_unique<Http2>(c); }

}  // namespace quellis::http::detail
