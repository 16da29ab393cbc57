#pragma once
// CowString: an immutable string that either borrows a static literal (no allocation, the common
// case for kernel names and roles) or shares one owned buffer between its copies.

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zar {

class CowString {
 public:
  CowString() = default;
  // Borrows a string literal (or another constant array of static storage). consteval: a stack
  // buffer cannot be borrowed by accident; runtime text goes through the std::string constructor.
  template <std::size_t N>
  consteval CowString(const char (&literal)[N]) : view_(literal, N - 1) {}  // NOLINT(google-explicit-constructor)
  // Takes ownership of a runtime string.
  CowString(std::string text)  // NOLINT(google-explicit-constructor)
      : owned_(std::make_shared<const std::string>(std::move(text))), view_(*owned_) {}

  // Borrows text that outlives every copy (a static name table entry).
  static CowString borrowed(std::string_view static_text) {
    CowString s;
    s.view_ = static_text;
    return s;
  }
  // Copies `text` into an owned buffer.
  static CowString owned(std::string_view text) { return CowString(std::string(text)); }

  bool is_borrowed() const { return owned_ == nullptr; }
  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view_); }
  bool empty() const { return view_.empty(); }

  friend bool operator==(const CowString& a, const CowString& b) { return a.view_ == b.view_; }
  friend bool operator==(const CowString& a, std::string_view b) { return a.view_ == b; }
  friend auto operator<=>(const CowString& a, const CowString& b) { return a.view_ <=> b.view_; }

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

}  // namespace zar

template <>
struct fmt::formatter<zar::CowString> : fmt::formatter<std::string_view> {
  auto format(const zar::CowString& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
