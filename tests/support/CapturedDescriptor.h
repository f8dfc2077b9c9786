#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace Testing {

// Sends what is written to a descriptor (standard error, say) to a temporary file for its
// lifetime, and gives it back; the descriptor is restored on destruction.
class CapturedDescriptor {
 public:
  explicit CapturedDescriptor(int descriptor)
      : fd(descriptor), saved(::dup(descriptor)), file(std::tmpfile()) {
    ::dup2(::fileno(file), fd);
  }
  CapturedDescriptor(const CapturedDescriptor&) = delete;
  CapturedDescriptor& operator=(const CapturedDescriptor&) = delete;
  ~CapturedDescriptor() {
    ::dup2(saved, fd);
    ::close(saved);
    std::fclose(file);
  }

  // Everything written so far.
  std::string str() const {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t count = ::pread(::fileno(file), buffer, sizeof(buffer), offset);
      if (count <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(count));
      offset += count;
    }
  }

 private:
  int fd;
  int saved;
  std::FILE* file;
};

}  // namespace Testing
