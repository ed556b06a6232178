#pragma once
// What every operation of the identity-synchronization engine shares: the OID arc, the request value
// fields, the three ways a request is exchanged, the readers of the engine's response value, and the
// chunked results by which the engine hands over larger results in pieces.
//
// The engine's operations are extended operations under 2.16.840.1.113719.1.14.100; the caller chooses
// the OID of each call, since most operations serve several. Requests carry the flat value of the
// server's extended operations (ldapclient/extended.hpp). The engine writes its response value V as a
// SEQUENCE (30 84 + four length octets) of elements; the readers below take every length, the
// SEQUENCE's and the elements', in BER short or long form, so a field of 128 octets or more is read
// whole.
//
// The operations are free functions over a `Conn`; they keep no state and may run concurrently with any
// other request on the same connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ber/ber.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/error.hpp"
#include "ldapclient/extended.hpp"

namespace quellis::ldapclient::engine {

using ldapclient::Conn;
using ldapclient::Error;

// The engine's OID arc; OIDs are this prefix followed by the operation's number.
inline constexpr std::string_view EngineOIDArc = "2.16.840.1.113719.1.14.100.";
inline constexpr const char* ChunkedResultOID = "2.16.840.1.113719.1.14.100.124";
inline constexpr const char* PersistChunkedResultOID = "2.16.840.1.113719.1.14.100.165";
inline constexpr const char* PersistCloseChunkedResultOID = "2.16.840.1.113719.1.14.100.166";

// The largest piece of a result asked for at once.
inline constexpr int64_t ChunkSize = 64512;
// The entry count of a driver-cache read that asks for all entries.
inline constexpr int64_t IntegerMaxVal = 2147483647;

// --- Records of the chunked results -----------------------------------------------------------------

struct ChunkedresultRequest {
  int64_t DataHandle = 0;  // the engine's handle of a result held on the server
  int64_t DataAmount = 0;  // octets wanted
  int64_t Timeout = 0;     // passed through to the engine; callers pass 0
  std::string ServerDN;    // left out when empty: the connected server
  std::string ReqTypeOID;
};

struct ChunkedresultResponse {
  std::string ResponseString;  // the octets of one piece
};

// Handle and total size of a result to fetch, and where a driver-cache read resumes.
struct DriverCacheResponse {
  int64_t DataHandle = 0;
  int64_t DataTotalSize = 0;
  int64_t NewPositionToken = 0;
};

struct PersistChunkedresultRequest {
  int64_t DataHandle = 0;
  int64_t DataAmount = 0;
  int64_t Timeout = 0;
  std::string ServerDN;   // left out when empty
  int64_t Key = 0;        // driver id; left out when 0
  int64_t SubKey = 0;     // statistics operation; left out when 0
  int64_t ChunkType = 0;  // 1: the result's size, 2: data; left out when 0
  std::string ReqTypeOID;
};

struct PersistCloseChunkedRequest {
  int64_t DataHandle = 0;
  std::string ServerDN;  // left out when empty
  int64_t Key = 0;       // left out when 0
  int64_t SubKey = 0;    // left out when 0
  std::string ReqTypeOID;
};

struct PersistChunkedresultResponse {
  std::string ResponseString;
  int64_t DataSize = 0;
};

ChunkedresultRequest NewChunkedresultRequest(int64_t datahandle, int64_t dataamount, int64_t timeout,
                                             std::string reqtypeoid);
ChunkedresultRequest NewChunkedresultRequestV2(int64_t datahandle, int64_t dataamount, int64_t timeout,
                                               std::string serverdn, std::string reqtypeoid);
PersistChunkedresultRequest NewPersistChunkedresultRequestV2(int64_t datahandle, int64_t dataamount,
                                                             int64_t timeout, std::string serverdn,
                                                             int64_t driverid, int64_t statsoperation,
                                                             int64_t chunktype, std::string reqtypeoid);
PersistCloseChunkedRequest ClosePersistChunkedresultRequestV2(int64_t datahandle, std::string serverdn,
                                                              int64_t driverid, int64_t statsoperation,
                                                              std::string reqtypeoid);

// --- Request value fields ---------------------------------------------------------------------------
// Text is an OCTET STRING and an integer an INTEGER (ldapclient::TextField, IntegerField, and
// IntegerUnderTag4 where an operation sends an integer under tag 4). A list is a SET holding one
// element per item; callers leave an empty list out.
ber::Packet TextListField(const std::vector<std::string>& items);
// Left-out fields: an empty text and an integer of -1 are not sent.
void AddTextUnlessEmpty(std::vector<ber::Packet>& fields, const std::string& text);
void AddIntegerUnlessUnset(std::vector<ber::Packet>& fields, int64_t v);
ber::Packet IntegerListField(const std::vector<int64_t>& items);

// --- Exchanges ---------------------------------------------------------------------------------------

// Request and reply: sends the ExtendedRequest `request` (ldapclient::NewExtendedRequest) without
// controls, checks the reply (ldapclient::Conn::SendRequest) and gives the contents of every response
// value of the reply, in order (usually one; none when the reply has no value). Failures of the
// exchange come back unchanged.
std::expected<std::vector<std::string>, Error> ExchangeForValues(Conn& conn, ber::Packet request);

// Sent without waiting: queues the request and releases it at once. The reply, when it comes, finds no
// open request and is dropped by the connection, so its result never reaches the caller. The only
// failure is `Error` 200 "ldap: connection closed" from a connection that is closing or closed.
std::optional<Error> SendWithoutWaiting(Conn& conn, ber::Packet request);

// A handle and size of a result that the engine holds for the caller, to be fetched with .124.
struct FetchTarget {
  int64_t DataHandle = 0;
  int64_t DataSize = 0;
};

// Reply then chunked fetch: sends `request` as ExchangeForValues does; when `readReply` is false (an
// OID whose answer is not read), that is all and the result is none. Otherwise the integer lists of
// the response values, read in order into one run (IntegerRun under the name `operation`), go to
// `choose`, which names the result to fetch, none (no result and no error), or an error to return.
// The chosen result is fetched whole in one HandleChunkedResult (the size is not cut to ChunkSize,
// Timeout 0, `serverDN`), and that call's result or error is the method's.
using FetchChoice = std::expected<std::optional<FetchTarget>, Error> (*)(const std::vector<int64_t>& numbers);
std::expected<std::optional<ChunkedresultResponse>, Error> ReplyThenFetch(Conn& conn, ber::Packet request,
                                                                          bool readReply,
                                                                          const std::string& serverDN,
                                                                          std::string_view operation,
                                                                          FetchChoice choose);

// The choice of the replies that name a result only when they hold exactly two numbers, a handle and
// a size, both not 0; anything else is no result and no error.
std::expected<std::optional<FetchTarget>, Error> FetchWhenBothGiven(const std::vector<int64_t>& numbers);

// --- Readers of a response value V ------------------------------------------------------------------

// Where an element's content starts and how long its header says it is.
struct ElementHeader {
  size_t contentStart = 0;
  uint64_t length = 0;
};

// The header of the element at `pos` of `value`: one tag octet (not looked at) and a BER length, short
// form or long form with one to four octets. None when the header does not lie whole inside `value`
// or its length is not a definite one of at most four octets.
std::optional<ElementHeader> ElementHeaderAt(std::string_view value, size_t pos);

// The content of the element at `pos`, when its header and content lie whole inside `value`; `next`
// (when given) is set to the position behind it.
std::optional<std::string_view> ElementContentAt(std::string_view value, size_t pos, size_t* next = nullptr);

// The `Error` 205 that an operation returns when the engine's response value cannot be decoded.
Error ReplyValueDecodingError(std::string_view operation);

// The octets of a signed 32-bit number of the engine's (a version, a cache limit) read as one unsigned
// big-endian number; leading zero octets are allowed up to eight octets in all. No octets, more than
// eight, or a number above 2147483647 is the decoding error of `operation`, whose text names `what` and
// at most eight octets in hexadecimal, so it never grows with the reply.
std::expected<uint32_t, Error> ReadNumberOfWidth(std::string_view octets, std::string_view operation,
                                                 std::string_view what);

// Content octets of an integer element read as a big-endian signed 64-bit number after right-aligning
// them in eight zero octets: 0xFF gives 255, no octets 0, only eight octets with the first bit set a
// negative number. At most eight octets (the caller checks).
int64_t readInt64FromByteSlice(std::string_view content);

// The integer list of V: every element of the SEQUENCE read by readInt64FromByteSlice; tags are not
// looked at. 30 84 00 00 00 06 02 01 05 02 01 FF gives 5 and 255. V shorter than its header, a
// SEQUENCE or element that runs past the end of V, or an element of more than eight octets is the
// reply-value decoding error of `getChunkedResultHandles`.
// No reply holds more than kMostReplyIntegers numbers (the longest form has three; four is still read
// as the wrong count it is): a longer list, or run, is the decoding error before more is built.
inline constexpr size_t kMostReplyIntegers = 4;
std::expected<std::vector<int64_t>, Error> getChunkedResultHandles(std::string_view value);

// The integer lists of several response values read in order into one run of numbers; a list that
// getChunkedResultHandles cannot read is the reply-value decoding error of `operation`.
std::expected<std::vector<int64_t>, Error> IntegerRun(const std::vector<std::string>& values,
                                                      std::string_view operation);

// First-element text: from the first content octet of the SEQUENCE's first element to the end of V
// (the element's content and whatever follows it). None when V ends before that octet's position, so
// a value whose first element is empty gives "".
std::optional<std::string_view> FirstElementText(std::string_view value);

// Chunk text of a chunked-result reply: the same reading as FirstElementText. The engine writes a
// piece with a length in long form (04 81 nn for a short piece, 04 82 nn nn for a long one), so the
// piece is read from behind its length octets, however many there are.
std::optional<std::string_view> ChunkText(std::string_view value);

// First-element octet: the first content octet of the first element; none when there is none.
std::optional<uint8_t> FirstElementOctet(std::string_view value);

// --- Chunked results ----------------------------------------------------------------------------------

// Reads the next `DataAmount` octets of the result held under `DataHandle` (OID .124). Request value:
// DataHandle, DataAmount, Timeout (INTEGERs), ServerDN (left out when empty). `ResponseString` is the
// chunk text of the response value, empty when the reply has none.
std::expected<ChunkedresultResponse, Error> HandleChunkedResult(Conn& conn,
                                                                const ChunkedresultRequest& request);

// Size query (ChunkType 1) or next piece (ChunkType 2) of a persistent chunked result (OID .165).
// Request value: DataHandle, DataAmount, Timeout (INTEGERs), then ServerDN, Key, SubKey, ChunkType, each
// left out when empty or 0. For each response value that reaches its first element's content: with
// ChunkType 1 `DataSize` is the sum of 1000 times each octet from there to the end (01 02 gives 3000:
// a sum of products, not a big-endian number); otherwise `ResponseString` is the first-element text.
std::expected<PersistChunkedresultResponse, Error> HandlePersistChunkedResult(
    Conn& conn, const PersistChunkedresultRequest& request);

// Closes a persistent chunked result (OID .166). Request value: DataHandle (always), ServerDN, Key,
// SubKey (left out when empty or 0). `ResponseString` is the first-element text; `DataSize` stays 0.
std::expected<PersistChunkedresultResponse, Error> HandleClosePersistChunkedResult(
    Conn& conn, const PersistCloseChunkedRequest& request);

// The result held under `target` in one piece of its whole size (HandleChunkedResult, Timeout 0).
std::expected<ChunkedresultResponse, Error> FetchWhole(Conn& conn, FetchTarget target,
                                                       const std::string& serverDN);

// Bounds of one chunked fetch: the server's total is a hint only, so these decide what it may cost.
struct FetchBounds {
  uint64_t maxTotal = 0;  // most octets kept; 0: no limit
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> stopped;  // true once nobody waits for the result (the HTTP client has gone)
};

// What a bounded fetch brought.
struct ChunkedFetch {
  std::string data;                 // the pieces, joined in order
  std::optional<Error> pieceError;  // a piece's exchange failed: `data` holds the pieces before it
  std::optional<Error> refused;     // a bound was broken: `data` is incomplete and must not be used
  // The result's share of the process's engine-result budget, given back when the last copy of this
  // record goes (keep the record while working on its data).
  std::shared_ptr<void> held;
};

// Octets of chunked engine results the whole process holds at once, when the settings give no other
// value: each fetch counts its pieces as they come, and a piece that would go beyond it refuses the fetch
// (code 205) before it is kept.
inline constexpr uint64_t DefaultEngineResultBudget = uint64_t{256} << 20;
void SetEngineResultBudget(uint64_t bytes);  // 0: DefaultEngineResultBudget
uint64_t EngineResultsHeld();

// Octets reserved ahead for a result, whatever size the engine announces.
inline constexpr int64_t kFetchReserve = int64_t{1} << 20;

// Fetches a result the engine announced as `total` octets with `piece(amount)`, in amounts of at most
// `chunk`, `chunk` being taken off the total after each piece (the last amount is the remainder, or the
// whole chunk when `wholeChunks`: the persistent result's size is only an estimate), until
// the total is used up or a piece comes back empty. Refused (Error 205) when the announced or the
// received total passes `bounds.maxTotal` or a piece is longer than asked; Error 85 at the deadline,
// which also ends a piece's exchange under way; Error 88 once `bounds.stopped` says so.
ChunkedFetch FetchChunks(int64_t total, int64_t chunk, const FetchBounds& bounds,
                         const std::function<std::expected<std::string, Error>(int64_t amount)>& piece,
                         bool wholeChunks = false);

// The whole result held under `dataHandle`, `totalSize` octets long, fetched in pieces of ChunkSize (the
// last piece the remainder) and joined in order. A total of 0 or less sends nothing. A piece that comes
// back empty ends the fetch: the engine has nothing more, and asking again would not change that.
std::expected<std::string, Error> ReadChunkedResult(Conn& conn, int64_t dataHandle, int64_t totalSize,
                                                    const std::string& serverDN);

// The whole persistent chunked result of a driver id (`key`) and statistics operation (`subKey`): the
// size query (handle 1, amount 4, type 1), the pieces (handle 1, at most ChunkSize each, type 2) joined
// in order until the size is used up (an empty piece ends early, as above), and the close (handle 1).
// The first failing step's error is the result.
std::expected<std::string, Error> ReadPersistChunkedResult(Conn& conn, const std::string& serverDN,
                                                           int64_t key, int64_t subKey);

}  // namespace quellis::ldapclient::engine
