/*
 * Checks the streaming JsonCursor against the tree parser parse_json. It feeds both a list of
 * edge-case texts and 3000 random mutations of one document, and the cursor must accept or refuse
 * each text with the same message. Each text is read from memory, and some are also read from a
 * file in 1-, 3- and 7-byte chunks. Further tests compare the cursor's preview of a container
 * found where a scalar was expected with the tree's preview, and its typed scalar readers'
 * messages with the tree readers'. The schedule reader is driven against fixed messages, and
 * TempDir gives tests a scratch directory that is deleted on destruction.
 */
#include "json_cursor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "echo.hpp"
#include "schedule_json.hpp"

namespace zarc {
namespace {

namespace fs = std::filesystem;

// What parse_json makes of `text`: "ok" or its message.
std::string tree_outcome(const std::string& text) {
  // Any InputError becomes its message, so a refusal compares as a plain string with the cursor's
  // outcome; other exceptions propagate and fail the test.
  try {
    parse_json(text, "t");
    return "ok";
  } catch (const InputError& e) {
    return e.what();
  }
}

// What the cursor makes of `text` when it skips the whole document.
std::string cursor_outcome(JsonCursor& in) {
  // Skipping the one top-level value and then calling finish makes the cursor judge the whole
  // text, trailing bytes included, as parse_json does.
  try {
    in.skip_value();
    in.finish();
    return "ok";
  } catch (const InputError& e) {
    return e.what();
  }
}

// mkdtemp replaces the XXXXXX suffix with a unique name, and the destructor deletes the directory
// with every file written into it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "json_cursor_test.XXXXXX").string();
    // mkdtemp rewrites the pattern in place, so it needs the mutable buffer from data().
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Binary mode keeps every byte as given, zero bytes and carriage returns included; an existing
  // file of the same name is truncated and rewritten.
  fs::path file(const std::string& name, const std::string& content) const {
    const fs::path p = path_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed to a reader.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  fs::path path_;
};

// Touches most of the grammar: a leading byte order mark, every literal kind, escapes including a
// surrogate pair, an empty key, the largest unsigned and the smallest signed 64-bit integers, a
// non-ASCII key and nested empty arrays; the mutations below start from it.
const std::string kDocument =
    "\xEF\xBB\xBF{\"a\": [1, -0, 2.5e3, true, false, null, \"x\\u00e9\\ud83d\\ude00\\n\"], \"b\\/c\": {\"\": {}},"
    " \"n\": 18446744073709551615, \"m\": -9223372036854775808, \"caf\xC3\xA9\": [[], [[0]]]}";

// Syntax errors, ranges and nesting, each as parse_json reports it: the byte offset of a syntax
// error follows its lexer (the end of the input counts as a byte; a zero byte ends the input).
TEST(JsonCursor, AcceptsAndRefusesExactlyAsTheTreeParser) {
  // Hand-picked edges: each kind of lexer error, malformed UTF-8 inside strings, a truncated byte
  // order mark, trailing data, zero bytes, numbers beyond double and 64-bit range, and nesting at
  // 129 and 128 levels, one above and exactly at kMaxJsonDepth.
  std::vector<std::string> texts = {"",
                                    " ",
                                    "{",
                                    "[1,]",
                                    "[1 2]",
                                    "{\"a\" 1}",
                                    "{\"a\":1,}",
                                    "{,}",
                                    "01",
                                    "[-]",
                                    "[1.]",
                                    "[1e]",
                                    "[1e+]",
                                    "tru",
                                    "[nul]",
                                    "[fals",
                                    "\"abc",
                                    "\"a\x01\"",
                                    "\"\\x\"",
                                    "\"\\u12g4\"",
                                    "\"\\ud800\"",
                                    "\"\\ud800\\u0041\"",
                                    "\"\\udc00\"",
                                    "\"\xC0\x80\"",
                                    "\"\xE0\x80\x80\"",
                                    "\"\xED\xA0\x80\"",
                                    "\"\xF4\x90\x80\x80\"",
                                    "\"\xF5\"",
                                    "\xEF\xBB",
                                    "\xEF\xBB\xBF[]",
                                    "{} x",
                                    std::string("{}\0x", 4),
                                    std::string("[\0]", 3),
                                    "1e400",
                                    "[1e-400]",
                                    "{\"a\":[18446744073709551616]}",
                                    "[-9223372036854775809]",
                                    "{\"k\":1" + std::string(400, '0') + "}",
                                    "{\"a b\":[1e400]}",
                                    std::string(129, '[') + std::string(129, ']'),
                                    std::string(128, '[') + std::string(128, ']'),
                                    "[" + std::string(100, ' ') + "1" + std::string(100, ' ') + "]",
                                    kDocument};
  // Mutations of a document: bytes changed, tokens inserted, the text cut.
  std::mt19937 random(7);
  // The inserted tokens are the pieces most likely to start an error: brackets, separators, a
  // quote or backslash, an out-of-range number, lone number characters and two bytes that are
  // invalid inside a string.
  const std::string tokens[] = {"[", "]", "{", "}", ",", ":", "\"", "\\", "1e400", "-", "0", "e", "\x80", "\x01"};
  // The fixed seed 7 yields the same 3000 mutations on every run, so a failure can be reproduced.
  for (int i = 0; i < 3000; ++i) {
    std::string t = kDocument;
    // at is below the size, so a change always hits an existing byte, an insert goes before one,
    // and resize(at) keeps a proper prefix (the empty text when at is 0).
    const std::size_t at = random() % t.size();
    switch (random() % 3) {
      case 0: t[at] = static_cast<char>(random() % 256); break;
      case 1: t.insert(at, tokens[random() % std::size(tokens)]); break;
      default: t.resize(at);
    }
    texts.push_back(std::move(t));
  }
  TempDir dir;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    // The trace prints the offending text on one bounded line, which matters when it holds control
    // bytes or runs long.
    SCOPED_TRACE(one_line(text, 300));
    const std::string expected = tree_outcome(text);
    // The constructor can already throw for a malformed byte order mark, so that message is
    // compared as well; the outcome must match parse_json wherever it is raised.
    try {
      JsonCursor in(text, "t");
      EXPECT_EQ(cursor_outcome(in), expected);
    } catch (const InputError& e) {
      EXPECT_EQ(e.what(), expected);  // a bad byte order mark
    }
    // Only every fiftieth text is also tried from a file, since each costs a write and three
    // reads; index 0, the empty text, is among them.
    if (i % 50 != 0) continue;
    // The same from a file, read a few bytes at a time so that every token meets a chunk border.
    const fs::path path = dir.file("doc.json", text);
    // Chunks of 1, 3 and 7 bytes put a border inside every multi-byte token, escape and byte order
    // mark, so refilling the buffer must not change the outcome.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      try {
        auto in = JsonCursor::open_file(path.string(), "t", chunk);
        EXPECT_EQ(cursor_outcome(*in), expected) << "chunk " << chunk;
      } catch (const InputError& e) {
        EXPECT_EQ(e.what(), expected);
      }
    }
  }
}

// A container where a scalar was expected is shown as a parsed document would print it: members
// sorted by name, a repeated name keeping its last value, numbers in their shortest form.
TEST(JsonCursor, PreviewsContainersFromTheirText) {
  // Texts whose preview differs from their source: reformatted numbers, duplicate and unsorted
  // keys, escaped and non-ASCII keys, deep nesting, long strings and keys that a limit must cut,
  // and empty containers with inner spaces.
  const std::string texts[] = {
      "[1, 2.50, 1e5, -0, -3, true, null, \"a\\nb\"]",
      "{\"b\": 1, \"a\": [2, {\"z\": 0, \"y\": 1}], \"b\": \"last\", \"\\u00e9\": 1, \"B\": 2}",
      std::string(100, '[') + "0" + std::string(100, ']'),
      "[\"" + std::string(100, 'q') + "\", 1]",
      "{\"" + std::string(70, 'k') + "\": 1}",
      "[\"caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9 "
      "caf\xC3\xA9\"]",
      "[ ]",
      "{ }",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Each text is checked at the default kEchoLimit and at a tiny limit of 5, so truncation must
    // match too.
    for (std::size_t limit : {kEchoLimit, std::size_t{5}})
      EXPECT_EQ(preview_json_text(text, limit), preview(nlohmann::json::parse(text), limit));
  }
  // Through the reader: the value is consumed, and the document read on.
  const std::string text = "[{\"x\": [1, 2]}, 7]";
  JsonCursor in(text, "t");
  in.begin_array();
  ASSERT_TRUE(in.next_element());
  // read_uint refuses the object, and the message must show it compact, as the tree prints it.
  try {
    in.read_uint();
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "$[0]: expected an unsigned integer, found {\"x\":[1,2]}");
  }
  // Reaching 7 here proves that the failed read left the cursor after the object, not inside it.
  ASSERT_TRUE(in.next_element());
  EXPECT_EQ(in.read_uint(), 7U);
  EXPECT_FALSE(in.next_element());
  in.finish();
}

TEST(JsonCursor, ReadsTypedScalarsWithTheTreeReadersMessages) {
  // Each case reads the one element of an array with the reader named by type and must fail with
  // the tree reader's message; an integral float such as 1e5 is still refused as an unsigned
  // integer and shown as 100000.0.
  struct Case {
    std::string text;
    char type;  // u: uint16, f: float, s: string, b: bool
    std::string message;
  } cases[] = {
      {"[65536]", 'u', "$[0]: 65536 is out of range (at most 65535)"},
      {"[1.0]", 'u', "$[0]: expected an unsigned integer, found 1.0"},
      {"[1e5]", 'u', "$[0]: expected an unsigned integer, found 100000.0"},
      {"[-7]", 'u', "$[0]: expected an unsigned integer, found -7"},
      {"[\"1\\u0007\"]", 'u', "$[0]: expected an unsigned integer, found \"1\\u0007\""},
      {"[1e39]", 'f', "$[0]: 1e+39 does not fit a 32-bit float"},
      {"[1e-50]", 'f', "$[0]: 1e-50 does not fit a 32-bit float"},
      {"[false]", 'f', "$[0]: expected a number, found false"},
      {"[null]", 's', "$[0]: expected a string, found null"},
      {"[0]", 'b', "$[0]: expected true or false, found 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonCursor in(c.text, "t");
    in.begin_array();
    ASSERT_TRUE(in.next_element());
    try {
      // Only one reader runs per case; if it returns, the case fails as accepted.
      if (c.type == 'u') in.read<std::uint16_t>();
      if (c.type == 'f') in.read_float();
      if (c.type == 's') in.read_string();
      if (c.type == 'b') in.read_bool();
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Floats read through a double, as the tree does; -0 is an unsigned zero there.
  JsonCursor in("[9.99999974737875e-06, -0, 0.1]", "t");
  // The first value has more digits than a float keeps, so it must be read as a double and then
  // narrowed to give the float of the same literal.
  in.begin_array();
  ASSERT_TRUE(in.next_element());
  EXPECT_EQ(in.read_float(), 9.99999974737875e-06f);
  ASSERT_TRUE(in.next_element());
  EXPECT_EQ(in.read_uint(), 0U);
  ASSERT_TRUE(in.next_element());
  // 0.1 must equal the float narrowed from the double 0.1.
  EXPECT_EQ(in.read_float(), static_cast<float>(0.1));
}

// Like tree_outcome, but through the schedule reader.
std::string schedule_error(const std::string& text) {
  try {
    parse_schedule(text, "t");
    return "ok";
  } catch (const InputError& e) {
    return e.what();
  }
}

// A small valid schedule with two tiles, one compute phase with one command, one alias allocation
// and one peak entry; edited() patches it as text to build each case.
const std::string kSchedule =
    R"({"format":"zar21-schedule","version":1,"tile_count":2,"layouts":[],"phases":[)"
    R"({"kind":"Compute","op":0,"commands":[{"tile":1,"output":1,"inputs":[0],"arguments":[],)"
    R"("specialization":{"operation":"gelu","shape":[4],"worker_count":1,"role":"r","alignment":16},)"
    R"("metadata":{"b":"x","a":"y"}}]}],)"
    R"("allocations":[{"tensor":0,"tile":1,"address":4096,"size":64,"live_from":0,"live_until":1,)"
    R"("kind":{"kind":"HomeAlias","source":3}}],"peak_sram":[{"tile":1,"bytes":64}]})";

// Replaces the first occurrence of from, which must occur in kSchedule: with npos as the position,
// replace throws out_of_range.
std::string edited(std::string_view from, std::string_view to) {
  std::string t = kSchedule;
  t.replace(t.find(from), from.size(), to);
  return t;
}

// Members may come in any order and repeat (the last one counts); of several faults the one a
// reader taking the members in the format's order meets first is reported, and a syntax error
// anywhere comes before any of them.
TEST(ScheduleReader, ReadsMembersInAnyOrderAndReportsTheFirstFault) {
  // The unedited schedule sets the expectation, including that the alias kind carries its source
  // tensor 3.
  const zar::Schedule expected = parse_schedule(kSchedule, "t");
  EXPECT_EQ(expected.allocations.at(0).kind.alias_source(), zar::TensorId{3});
  // Each variant differs only by member order, an unknown member, or a repeated member whose last
  // value is the original, so each must parse to the same schedule.
  const std::string reordered[] = {
      edited(R"("kind":"Compute","op":0,)", R"("op":0,"kind":"Compute",)") + "",
      edited(R"({"kind":"HomeAlias","source":3})", R"({"source":3,"unknown":[{}],"kind":"HomeAlias"})"),
      edited(R"("tile":1,"address":4096)", R"("address":4096,"tile":7,"tile":1)"),
      edited(R"("metadata":{"b":"x","a":"y"})", R"("metadata":{"a":"y","b":[1],"b":"x"})"),
  };
  for (const std::string& text : reordered) EXPECT_EQ(parse_schedule(text, "t"), expected) << text;

  // The trailing comma makes a syntax error outrank the earlier negative tile_count, so the
  // message is whatever parse_json gives. 1e400 fails during parsing with its path. format comes
  // before tile_count, and tensor before tile. An Exchange phase ignores op. Metadata c is
  // reported although z comes first.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {edited(R"("tile_count":2)", R"("tile_count":-2)") + " ,",
       tree_outcome(edited(R"("tile_count":2)", R"("tile_count":-2)") + " ,")},
      {edited(R"("tile_count":2)", R"("tile_count":[1e400])"), "t: $.tile_count[0]: number 1e400 is out of range"},
      {edited(R"("format":"zar21-schedule",)", R"("format":1,"tile_count":"x",)"),
       "$.format: expected a string, found 1"},
      {edited(R"("tensor":0,"tile":1)", R"("tile":"one")"), "$.allocations[0]: missing field \"tensor\""},
      {edited(R"("address":4096)", R"("address":{"b":[1,2],"a":"\n"})"),
       "$.allocations[0].address: expected an unsigned integer, found {\"a\":\"\\n\",\"b\":[1,2]}"},
      {edited(R"("metadata":{"b":"x","a":"y"})", R"("metadata":{"z":1,"c":[],"b":"x"})"),
       "$.phases[0].commands[0].metadata.c: expected a string, found []"},
      {edited(R"("kind":"Compute","op":0,)", R"("op":"x","kind":"Exchange","transfers":[],)"), "ok"},
      {edited(R"("kind":"Compute","op":0,)", R"("op":"x","kind":"Compute",)"),
       "$.phases[0].op: expected an unsigned integer, found \"x\""},
      {edited(R"("kind":"Compute")", R"("kind":"Other")"), "$.phases[0].kind: unknown phase kind \"Other\""},
      {edited(R"({"tile":1,"bytes":64})", R"({"tile":1,"bytes":64},{"bytes":1,"tile":1})"),
       "$.peak_sram[1].tile: tile 1 appears twice"},
  };
  // An ok or a message must match exactly.
  for (const Case& c : cases) EXPECT_EQ(schedule_error(c.text), c.message) << c.text;
}

// The file is read in chunks and must give the same schedule as parsing the text; errors name the
// name passed in, not the file's path.
TEST(ScheduleReader, ReadsAFileInChunks) {
  TempDir dir;
  const fs::path path = dir.file("s.json", kSchedule);
  EXPECT_EQ(read_schedule_file(path.string(), "s.json"), parse_schedule(kSchedule, "t"));
  const fs::path bad = dir.file("bad.json", edited(R"("tile_count":2)", R"("tile_count":2.5)"));
  try {
    read_schedule_file(bad.string(), "bad.json");
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "bad.json: $.tile_count: expected an unsigned integer, found 2.5");
  }
}

}  // namespace
}  // namespace zarc
