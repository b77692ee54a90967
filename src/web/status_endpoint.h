// The "/status" endpoint: the daemon's state as one JSON document for people and monitoring
// (version, start, listening URL, output directory, who is signed in, the token's expiry,
// the last and next refresh cycle, the token watcher, EventSub). It never shows a token or
// a secret. The handler may run on any number of threads at once.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "model/daemon_status.h"
#include "model/user.h"
#include "web/http.h"

namespace of::web {

// The document for this status and user (null: nobody signed in), with its newline.
Result<std::string> statusDocument(const DaemonStatus::Snapshot& status, const User* signedIn);

// Answers every method with 200 and the document ("Content-Type: application/json",
// "Cache-Control: no-store"); `status` must outlive the handler.
Handler statusHandler(const DaemonStatus& status);

}  // namespace of::web
