// Standard error of a stretch of a test, caught for its assertions.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace korvane::test {

// Sends file descriptor 2 to a temporary file for the scope and hands back
// what was written.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    // Without a temporary file nothing is caught and the text says so.
    if (file_ == nullptr) return;
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    if (file_ == nullptr) return "<no temporary file>";
    std::string out;
    std::rewind(file_);
    char buffer[512];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, got);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// What `body` printed on standard error.
inline std::string stderr_of(const std::function<void()>& body) {
  StderrCapture capture;
  body();
  return capture.text();
}

}  // namespace korvane::test
