#pragma once
// Metadata: the free-form annotations of a kernel command, an ordered string map kept as one
// sorted vector (commands are numerous; most carry none or a handful of keys).

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zar/compiler/core/cow_string.hpp"

namespace zar {

class Metadata {
 public:
  using Entry = std::pair<CowString, std::string>;

  // Sets `key` to `value`, keeping entries sorted by key.
  void insert_or_assign(CowString key, std::string value) {
    // Planners add keys in order; appending then needs no search.
    if (entries_.empty() || entries_.back().first.view() < key.view()) {
      entries_.emplace_back(std::move(key), std::move(value));
      return;
    }
    auto it = lower_bound(key);
    if (it != entries_.end() && it->first == key) {
      it->second = std::move(value);
    } else {
      entries_.emplace(it, std::move(key), std::move(value));
    }
  }
  // Returns the value of `key`, or nullptr.
  const std::string* find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return e.first.view() < k; });
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void reserve(std::size_t n) { entries_.reserve(n); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const Metadata&) const = default;

  // Lets debug texts print it as a map.
  using key_type = CowString;
  using mapped_type = std::string;

 private:
  std::vector<Entry>::iterator lower_bound(const CowString& key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& e, const CowString& k) { return e.first.view() < k.view(); });
  }
  std::vector<Entry> entries_;
};

}  // namespace zar
