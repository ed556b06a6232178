#pragma once
// Migration from the directory: the objects of named subtrees whose class a driver's filter
// subscribes to in "sync" mode get their association with the driver marked for migration. The start
// counts the objects and answers at once; the marking runs on a thread the service owns, one migration
// at a time, with one progress record for the whole service that a status call reads and an abort
// request stops.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"

namespace quellis::trell_extensions {

// The migration state rule for a state text: "0" stays, 4 becomes "3", every other decimal number
// "4"; none for a text that is no decimal number (the object is left alone).
std::optional<std::string> MigratedState(std::string_view state);

// The progress record as the status call reports it.
struct MigrationProgress {
  int64_t processedCount = 0;
  int64_t totalObjectsToBeProcessed = 0;
  int64_t migrationStatus = 0;  // 0 no task, 1 a task runs
};
MigrationProgress ReadMigrationProgress();

// POST on a path ending "/migrateFromSkarn" starts, on one ending "/migrateStatus" reports (and
// aborts); anything else 400 with no body.
http::Handler MigrateFromSkarnHandler();

// The service's stop: a running migration stops before its next object and its thread is joined;
// later starts are refused.
void StopMigrationTasks();

// For tests: waits until no migration runs (true) or `timeout` passes; puts the progress record back
// to zero.
bool WaitForMigrationForTest(std::chrono::milliseconds timeout = std::chrono::seconds(30));
void ResetMigrationForTest();

}  // namespace quellis::trell_extensions
