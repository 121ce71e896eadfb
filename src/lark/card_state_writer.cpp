#include "lark/card_state_writer.h"

#include <algorithm>

#include "common/atomic_file.h"
#include "common/log.h"

namespace kivo::lark {

CardStateWriter::CardStateWriter(std::function<std::string(SystemTime)> encode, WriteFile write)
    : encode_(std::move(encode)),
      write_(write ? std::move(write) : [](const std::string& path, const std::string& text) {
        return WriteFileAtomically(path, text, 0600);
      }) {
  thread_ = std::thread([this] { run(); });
}

CardStateWriter::~CardStateWriter() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CardStateWriter::coverLocked(MutexLock& lk, uint64_t request, const std::string& path, SystemTime now) {
  while (written_ < request) {
    if (writing_) {
      cv_.wait(lk);
      continue;
    }
    // Everything announced so far is in the state already: one write takes
    // it all, including the changes of those who wait for this one.
    writing_ = true;
    const uint64_t target = requested_;
    // The lock lk holds is let go for the write and taken again after it.
    mu_.Unlock();
    Error err;
    if (!path.empty()) err = write_(path, encode_(now));
    if (err) log::Printf("save card controls state: {}", err.message());
    mu_.Lock();
    writing_ = false;
    written_ = std::max(written_, target);
    cv_.notify_all();
  }
}

void CardStateWriter::WriteNow(const std::string& path, SystemTime now) {
  MutexLock lk(mu_);
  const uint64_t request = ++requested_;
  path_ = path;
  now_ = now;
  coverLocked(lk, request, path, now);
}

void CardStateWriter::WriteSoon(const std::string& path, SystemTime now) {
  MutexLock lk(mu_);
  ++requested_;
  path_ = path;
  now_ = now;
  if (due_) return;
  due_ = true;
  dueAt_ = std::chrono::steady_clock::now() + delay_;
  cv_.notify_all();
}

void CardStateWriter::Flush() {
  MutexLock lk(mu_);
  due_ = false;
  const std::string path = path_;
  coverLocked(lk, requested_, path, now_);
}

void CardStateWriter::SetDelay(std::chrono::milliseconds d) {
  MutexLock lk(mu_);
  delay_ = d;
}

void CardStateWriter::run() {
  MutexLock lk(mu_);
  for (;;) {
    if (stopping_) break;
    if (!due_) {
      cv_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() < dueAt_) {
      cv_.wait_until(lk, dueAt_);
      continue;
    }
    due_ = false;
    // A write made for a change that could not wait may have covered it.
    const std::string path = path_;
    coverLocked(lk, requested_, path, now_);
  }
  const std::string path = path_;
  coverLocked(lk, requested_, path, now_);
}

}  // namespace kivo::lark
