#pragma once
// Where a streamed document goes: a file, standard output, or a string in tests and small texts.

#include <string>
#include <string_view>

namespace zarc {

// Receives a document in pieces, in order. `write` reports a failure by throwing (IoError for files).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Collects the pieces into one string.
class StringSink final : public ByteSink {
 public:
  void write(std::string_view bytes) override { text_.append(bytes); }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

}  // namespace zarc
