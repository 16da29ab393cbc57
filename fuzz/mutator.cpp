/*
 * Turns one JSON document into a mutated copy for the fuzzing runner. mutate draws a mode: most
 * draws parse the text, change values or structure through the tree and print it back, while the
 * rest, and any text the parser refuses, get byte edits. Tree changes reach nodes through Slot
 * pointers gathered by slots_of, which point into the tree and go stale once its structure
 * changes, so each change gathers them afresh. Any result longer than max_size is replaced by the
 * unchanged input.
 */
#include "mutator.hpp"

#include <array>
#include <limits>
#include <vector>

#include "json_reader.hpp"

namespace zar::fuzz {

namespace {

using zarc::json;

// Values that sit on the edges the readers, the verifier and the lowering check: tile counts,
// word and byte limits of a transfer, the receive window, arena bounds, 32- and 64-bit limits.
constexpr std::array<std::uint64_t, 44> kBoundaries = {0,          1,          2,           3,
                                                       4,          7,          8,           15,
                                                       16,         17,         31,          32,
                                                       63,         64,         65,          127,
                                                       128,        255,        256,         1023,
                                                       1024,       1471,       1472,        1473,
                                                       4095,       4096,       4148,        4149,
                                                       16592,      16593,      65535,       65536,
                                                       0x4FFF0,    0x50000,    0x57FF0,     0x58000,
                                                       0x58010,    0x80000,    0x88000,     0xE8000,
                                                       0xFFFFFFF0, 0xFFFFFFFF, 0x100000000, 0xFFFFFFFFFFFFFFFF};

// Replacement strings for string values: kind and operation names, an empty string, strings
// carrying a newline or a control byte, and format keywords; the two adjacent literals after
// "Mat\nMul" join into one element, which makes the 27.
constexpr std::array<std::string_view, 27> kWords = {"Home",
                                                     "HomeAlias",
                                                     "ExchangeStaging",
                                                     "Exchange",
                                                     "Compute",
                                                     "Input",
                                                     "Weight",
                                                     "Intermediate",
                                                     "Output",
                                                     "MatMul",
                                                     "Add",
                                                     "Mul",
                                                     "Reshape",
                                                     "Transpose",
                                                     "LayerNorm",
                                                     "Softmax",
                                                     "Gelu",
                                                     "Rows",
                                                     "Columns",
                                                     "Heads",
                                                     "Replicated",
                                                     "x",
                                                     "",
                                                     "Mat\nMul",
                                                     "a\x07"
                                                     "b",
                                                     "zar21-graph",
                                                     "zar21-schedule"};

// Raw fragments spliced into text by mutate_bytes: numbers out of integer or floating range, lone
// brackets and quotes, escapes and keywords.
constexpr std::array<std::string_view, 22> kTokens = {"-1",         "1e400", "18446744073709551616",
                                                      "4294967296", "0",     "null",
                                                      "[",          "]",     "{",
                                                      "}",          ",",     "\"",
                                                      "\\u0000",    "\\n",   "1e39",
                                                      "-0",         "0.5",   "true",
                                                      "\"Home\"",   ":",     "1e-50",
                                                      "65536"};

// One node and the way back to it from its parent: key is used when the parent is an object, index
// when it is an array.
struct Slot {
  json* value;
  json* parent;  // nullptr for the root
  std::string key;
  std::size_t index = 0;
};

// Breadth-first walk that appends children while it iterates, so it loops by index rather than by
// iterator; v is copied out before push_back can reallocate slots. The root is always the first
// entry, so the result is never empty and below(slots.size()) never gets zero.
std::vector<Slot> slots_of(json& root) {
  std::vector<Slot> slots{{&root, nullptr, {}, 0}};
  for (std::size_t i = 0; i < slots.size(); ++i) {
    json* v = slots[i].value;
    if (v->is_array()) {
      for (std::size_t k = 0; k < v->size(); ++k) slots.push_back({&(*v)[k], v, {}, k});
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) slots.push_back({&it.value(), v, it.key(), 0});
    }
  }
  return slots;
}

// Half the draws give a boundary value and a quarter nudge by a step. Unsigned values wrap, so 0
// nudged by -1 gives 0xFFFFFFFFFFFFFFFF. Floating values are doubled in the nudge case. In the
// default case integers are doubled as unsigned 64-bit and anything else becomes -1.
json number_near(const json& value, Random& random) {
  switch (random.below(4)) {
    case 0:
    case 1: return kBoundaries[random.below(kBoundaries.size())];
    case 2: {
      // Nudge by a small step, a word, a block or a page.
      constexpr std::array<std::int64_t, 10> kSteps = {-4096, -64, -16, -4, -1, 1, 4, 16, 64, 4096};
      const std::int64_t step = kSteps[random.below(kSteps.size())];
      if (value.is_number_unsigned()) return value.get<std::uint64_t>() + static_cast<std::uint64_t>(step);
      if (value.is_number_integer()) return value.get<std::int64_t>() + step;
      return value.get<double>() * 2;
    }
    default: return value.is_number_integer() ? json(value.get<std::uint64_t>() * 2) : json(-1);
  }
}

// A replacement of a type the reader may not expect: null, a bool, a numeric string, empty
// containers, a fraction, a negative integer, or a very large or very small floating value.
json other_type(Random& random) {
  switch (random.below(9)) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return "64";
    case 3: return json::array();
    case 4: return json::object();
    case 5: return 1.5;
    case 6: return -1;
    case 7: return 1e39;
    default: return 1e-50;
  }
}

// One change to the tree; false when the chosen change does not apply to the chosen node.
bool mutate_tree(json& root, Random& random) {
  // Gathered on every call, because an earlier change in the same mutate call can have moved or
  // removed nodes.
  std::vector<Slot> slots = slots_of(root);
  Slot slot = slots[random.below(slots.size())];
  json& value = *slot.value;
  switch (random.below(9)) {
    case 0:
    case 1:
      if (!value.is_number()) return false;
      value = number_near(value, random);
      return true;
    case 2: value = other_type(random); return true;
    case 3:
      // The root has no parent to remove it from.
      if (slot.parent == nullptr) return false;
      if (slot.parent->is_object()) {
        slot.parent->erase(slot.key);
      } else {
        slot.parent->erase(slot.index);
      }
      return true;
    case 4: {
      if (slot.parent == nullptr || !slot.parent->is_array()) return false;
      // Copied before the insert: value is an element of this array, and growing the array can
      // move the element the reference points to.
      json copy = value;
      auto& array = *slot.parent;
      array.insert(array.begin() + static_cast<std::ptrdiff_t>(random.below(array.size() + 1)), std::move(copy));
      return true;
    }
    case 5: {
      if (slot.parent == nullptr || !slot.parent->is_array() || slot.parent->size() < 2) return false;
      // The partner may be the element itself; the swap then changes nothing but still counts as a
      // change.
      std::swap(value, (*slot.parent)[random.below(slot.parent->size())]);
      return true;
    }
    case 6: {
      // Transplant: an allocation into the transfers, a tensor into the operations, and so on.
      const Slot& target = slots[random.below(slots.size())];
      if (!target.value->is_array()) return false;
      json copy = value;
      target.value->push_back(std::move(copy));
      return true;
    }
    case 7:
      if (!value.is_string()) return false;
      if (random.one_in(8)) {
        // A string of 10,000 to 109,999 bytes.
        value = std::string(10000 + random.below(100000), 'n');
      } else {
        value = std::string(kWords[random.below(kWords.size())]);
      }
      return true;
    default: {
      json wrapped = std::move(value);
      // Wraps one to three times, or one to 200 times in a quarter of draws; for example n = 2
      // turns 5 into [[5]].
      for (std::uint64_t k = 0, n = 1 + random.below(random.one_in(4) ? 200 : 3); k < n; ++k)
        wrapped = json::array({std::move(wrapped)});
      *slot.value = std::move(wrapped);
      return true;
    }
  }
}

// at ranges over 0..size inclusive. Inserting there appends, and erase or substr at size take
// nothing. std::string clips erase and substr counts that run past the end.
void mutate_bytes(std::string& text, Random& random) {
  const std::size_t at = text.empty() ? 0 : random.below(text.size() + 1);
  switch (random.below(7)) {
    case 0:
      // Flips one bit of the byte at at, clamped to the last byte; empty text is left as it is.
      if (!text.empty()) text[std::min(at, text.size() - 1)] ^= static_cast<char>(1u << random.below(8));
      return;
    case 1:
    case 2: text.insert(at, kTokens[random.below(kTokens.size())]); return;
    case 3: text.erase(at, 1 + random.below(64)); return;
    case 4: {
      const std::string range = text.substr(at, 1 + random.below(256));
      // Repeats the copied range straight after its source.
      text.insert(std::min(at + range.size(), text.size()), range);
      return;
    }
    case 5:
      // Either 100,000 opening brackets or a cut at at that drops the tail.
      if (random.one_in(4))
        text.insert(at, 100000, '[');
      else
        text.resize(at);
      return;
    default: text.insert(at, 1, static_cast<char>(random.below(256))); return;
  }
}

// Changes numbers only, or reorders and repeats array elements: the document stays readable, so
// the change reaches the verifier and the lowering rather than stopping at the reader.
bool mutate_values(json& root, Random& random) {
  // One draw in five reorders or duplicates an array element; the rest change a number.
  std::vector<Slot> slots = slots_of(root);
  if (random.one_in(5)) {
    const Slot& slot = slots[random.below(slots.size())];
    // Root and object members cannot be reordered; the caller counts this as a failed attempt and
    // draws again.
    if (slot.parent == nullptr || !slot.parent->is_array()) return false;
    json& array = *slot.parent;
    if (random.one_in(2) && array.size() > 1) {
      std::swap(array[slot.index], array[random.below(array.size())]);
    } else {
      // Copied before the insert for the same reason as in mutate_tree.
      json copy = *slot.value;
      array.insert(array.begin() + static_cast<std::ptrdiff_t>(random.below(array.size() + 1)), std::move(copy));
    }
    return true;
  }
  std::vector<json*> numbers;
  for (const Slot& slot : slots)
    if (slot.value->is_number()) numbers.push_back(slot.value);
  // A document without numbers cannot be changed this way.
  if (numbers.empty()) return false;
  json& number = *numbers[random.below(numbers.size())];
  number = number_near(number, random);
  return true;
}

}  // namespace

// Modes 0–11 change values, 12–16 change the tree, and 17–19 change bytes.
std::string mutate(std::string_view document, Random& random, std::size_t max_size) {
  std::string text(document);
  // Most inputs keep their shape and change values; some change structure; some change bytes.
  const std::uint64_t mode = random.below(20);
  // Mode 5 gives one to four changes; mode 15 or 18 gives one to three.
  const std::uint64_t count = 1 + random.below(mode < 12 ? 4 : 3);
  if (mode < 17) {
    try {
      // The bounded parser: a tree from it is shallow enough to print recursively.
      json tree = zarc::parse_json(text, "mutation");
      bool changed = false;
      // Only successful changes advance i. The cap of 32 attempts ends the loop when few or no
      // changes apply, for example value mode on a document without numbers or arrays.
      for (std::uint64_t i = 0, attempts = 0; i < count && attempts < 32; ++attempts)
        if (mode < 12 ? mutate_values(tree, random) : mutate_tree(tree, random)) ++i, changed = true;
      // Printed only after a change, so a tree that could not be changed keeps its original bytes.
      if (changed) text = tree.dump();
      if (text.size() > max_size) text = std::string(document);
      return text;
    } catch (const zarc::InputError&) {
    }
  }
  // Also reached when parsing throws; the same count then applies to byte edits.
  for (std::uint64_t i = 0; i < count; ++i) mutate_bytes(text, random);
  if (text.size() > max_size) text = std::string(document);
  return text;
}

}  // namespace zar::fuzz
