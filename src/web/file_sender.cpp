/*
 * Sends a reply as a run of text parts and file ranges, resuming where the last step stopped. The
 * constructor loads the head as the first text; each piece then supplies its own text and range,
 * and the trailer comes last. All progress is kept in members, so a step that was blocked can
 * simply be repeated.
 */
#include "web/file_sender.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace of::web {

FileSender::FileSender(std::string head, std::shared_ptr<FileBody> body)
    : body_(std::move(body)), text_(std::move(head)) {}

FileSender::Step FileSender::step(int socket) {
  while (true) {
    if (textSent_ < text_.size()) {
      // MSG_MORE lets the kernel join this text with the bytes that follow instead of sending a
      // short packet.
      bool more = fileLeft_ > 0 || piece_ < body_->pieces.size() || !trailerQueued_;
      ssize_t n = ::send(socket, text_.data() + textSent_, text_.size() - textSent_,
                         MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Blocked;
        return Step::Failed;
      }
      textSent_ += size_t(n);
      if (textSent_ < text_.size()) return Step::More;
      continue;  // text parts are small: go on to the file at once
    }
    if (fileLeft_ > 0) {
      size_t want = size_t(std::min<uint64_t>(fileLeft_, kChunk));
      // sendfile moves fileOffset_ on by itself, so only fileLeft_ is adjusted below.
      ssize_t n = ::sendfile(socket, body_->file->fd(), &fileOffset_, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Blocked;
        return Step::Failed;
      }
      // The file shrank: the promised length cannot be kept.
      if (n == 0) return Step::Failed;
      fileLeft_ -= uint64_t(n);
      return Step::More;
    }
    if (piece_ < body_->pieces.size()) {
      // Reached only when the former text and range are used up, so overwriting them loses
      // nothing.
      const auto& piece = body_->pieces[piece_++];
      text_ = piece.text;
      textSent_ = 0;
      fileOffset_ = off_t(piece.offset);
      fileLeft_ = piece.length;
      continue;
    }
    if (!trailerQueued_) {
      trailerQueued_ = true;
      text_ = body_->trailer;
      textSent_ = 0;
      continue;
    }
    return Step::Done;
  }
}

}  // namespace of::web
