// Sends a reply head and a file body over a non-blocking socket: text parts (head, part
// headers, trailer) with send(2), file ranges straight from the file with sendfile(2).
// One step at a time, so that the caller can let other connections run between steps.
// Not thread-safe: it belongs to one connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "web/http.h"

namespace of::web {

class FileSender {
 public:
  // The most file bytes one step sends: a large download never holds a thread for long.
  static constexpr uint64_t kChunk = 1024 * 1024;

  FileSender(std::string head, std::shared_ptr<FileBody> body);

  enum class Step {
    More,     // progress was made; call again (after letting others run)
    Blocked,  // the socket is full; call again once it is writable
    Done,     // everything is sent
    Failed,   // the peer is gone or the file shrank: close the connection
  };
  // Sends at most one text part or one chunk of the file.
  Step step(int socket);

 private:
  std::shared_ptr<FileBody> body_;
  std::string text_;  // the head or the part header being sent
  size_t textSent_ = 0;
  size_t piece_ = 0;  // the next piece of body_
  off_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;
  bool trailerQueued_ = false;
};

}  // namespace of::web
