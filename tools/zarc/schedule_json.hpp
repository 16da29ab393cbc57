#pragma once
// The schedule JSON format ("zar21-schedule", version 1); see docs/formats.md.

#include <string>

#include "json_cursor.hpp"
#include "json_reader.hpp"
#include "json_writer.hpp"
#include "zar/compiler/schedule/schedule.hpp"

namespace zarc {

inline constexpr std::string_view kScheduleFormat = "zar21-schedule";
inline constexpr std::uint64_t kScheduleVersion = 1;

// Writes the schedule as the value at the writer's position (a whole document when it is empty).
void write_schedule(JsonWriter& out, const zar::Schedule& schedule);
std::string schedule_to_json(const zar::Schedule& schedule);

// Reads a schedule document from the cursor, which must be at its start, without checking what
// follows it. Throws InputError naming the JSON path of the first bad element.
zar::Schedule read_schedule(JsonCursor& in);
// Reads a whole schedule document held in `text`. A syntax error names `source`; an error of
// content names only the JSON path.
zar::Schedule parse_schedule(std::string_view text, const std::string& source);
// Reads the schedule file at `path` ("-": standard input) in chunks; every error names `source`.
// Throws IoError when the file cannot be read.
zar::Schedule read_schedule_file(const std::string& path, const std::string& source);

// Shared pieces of the tile-program format.
void write_specialization(JsonWriter& out, const zar::SpecializationKey& key);
void write_metadata(JsonWriter& out, const zar::Metadata& metadata);

}  // namespace zarc
