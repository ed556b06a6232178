#include "handlers/trell_extensions/astats.hpp"

#include <algorithm>

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/engine.hpp"

namespace quellis::trell_extensions {

namespace {

namespace engine = ldapclient::engine;

constexpr int64_t kDataHandle = 1;
constexpr int64_t kSizeAmount = 4;
constexpr int64_t kSizeType = 1;
constexpr int64_t kChunkType = 2;

struct ExportAssocStatsJsonRequest {
  int64_t typeOfCache = 0;
  int64_t timeout = 0;
  std::string serverdn;
  int64_t driverId = 0;
  int64_t statsOperation = 0;
};

// The export requests name the driver only by the body's "driverId", while the rights check is made on
// the path's DN. For a session whose engine requests are checked the two must be one driver: the path
// names a driver the session holds Supervisor on, and "driverId" is that driver's entry id on the
// server. Anything else is refused as the rights check refuses, before any export request.
std::expected<void, ldapclient::Error> RequireExport(frame::Caller& caller, const std::string& driverDN,
                                                     const ExportAssocStatsJsonRequest& body) {
  EngineRights rights(caller.ldap, caller.session);
  if (!rights.Checked()) return {};
  if (!IsObjectOfType(driverDN, "Velkor-Driver", caller.session)) {
    return std::unexpected(EngineRightsRefused());
  }
  if (auto ok = rights.RequireSupervisor(driverDN); !ok) return ok;
  auto id = GetEntryId(driverDN, body.serverdn, caller.session);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != body.driverId) return std::unexpected(EngineRightsRefused());
  return {};
}

void GetChunkedResult(frame::Caller& caller) {
  const std::string driverDN = driver::PathDN(caller);
  ExportAssocStatsJsonRequest body;
  auto decoded = frame::DecodeBody(caller.request,
                                   {{"typeOfCache", &body.typeOfCache},
                                    {"timeout", &body.timeout},
                                    {"serverdn", &body.serverdn},
                                    {"driverId", &body.driverId},
                                    {"statsOperation", &body.statsOperation}},
                                   frame::Keys::Strict);
  if (!decoded) {
    logger::LogEventError("Decode error:" + decoded.error().message, driver::SessionFields(caller.session));
    return frame::AnswerEmpty(caller.response, 400);
  }
  if (!IsServer(body.serverdn, caller.session)) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  if (auto ok = RequireExport(caller, driverDN, body); !ok) return frame::AnswerError(caller, ok.error());

  const std::string server = TarnToTarnSkarn(caller.session.TreeName, body.serverdn);
  auto size = engine::HandlePersistChunkedResult(
      caller.Conn(), engine::NewPersistChunkedresultRequestV2(kDataHandle, kSizeAmount, 0, server,
                                                              body.driverId, body.statsOperation, kSizeType,
                                                              engine::PersistChunkedResultOID));
  if (!size) return frame::AnswerError(caller, size.error());
  auto close = [&] {
    return engine::HandleClosePersistChunkedResult(
        caller.Conn(),
        engine::ClosePersistChunkedresultRequestV2(kDataHandle, server, body.driverId, body.statsOperation,
                                                   engine::PersistCloseChunkedResultOID));
  };

  // Every chunk asks for the same amount, the last one included: the engine hands out what is left. The
  // size is the engine's word only: the fetch's bounds decide what it may cost.
  const int64_t chunk = std::min(size->DataSize, engine::ChunkSize);
  auto fetched = engine::FetchChunks(
      size->DataSize, chunk, EngineFetchBounds(caller.response),
      [&](int64_t amount) -> std::expected<std::string, Error> {
        auto piece = engine::HandlePersistChunkedResult(
            caller.Conn(), engine::NewPersistChunkedresultRequestV2(
                               kDataHandle, amount, 0, server, body.driverId, body.statsOperation, kChunkType,
                               engine::PersistChunkedResultOID));
        if (!piece) return std::unexpected(std::move(piece.error()));
        return std::move(piece->ResponseString);
      },
      true);
  if (fetched.pieceError || fetched.refused) {
    // The result would otherwise stay open on the server; the close is only an attempt, the fetch's
    // failure is the answer.
    (void)close();
    return frame::AnswerError(caller, fetched.refused ? *fetched.refused : *fetched.pieceError);
  }
  if (auto closed = close(); !closed) return frame::AnswerError(caller, closed.error());
  std::string statistics = std::move(fetched.data);

  std::string out;
  json::Writer w(out);
  w.BeginObject().StringField("driverDN", driverDN).StringField("statistics", statistics).EndObject();
  w.Finish();
  frame::AnswerJson(caller.response, 200, std::move(out));
}

}  // namespace

http::Handler ChunkedResultHandler() {
  return frame::Dispatch(
      {{"POST", "/exportAStats", frame::WithSession(driver::kEngineRoute, GetChunkedResult)}}, 400);
}

}  // namespace quellis::trell_extensions
