/*
 * Formats the tool version, the build commit and each document format's name and version into the
 * two-line text that `zarc --version` prints.
 */
#include "version.hpp"

#include <fmt/format.h>

#include "commands.hpp"
#include "graph_json.hpp"
#include "lowered_json.hpp"
#include "schedule_json.hpp"
#include "zarc_commit.hpp"  // generated at build time: ZARC_COMMIT

namespace zarc {

std::string version_text() {
  return fmt::format("zarc {} (commit {})\nformats: {} {}, {} {}, {} {}, {} {}, {} {}", ZARC_VERSION, ZARC_COMMIT,
                     kGraphFormat, kGraphVersion, kScheduleFormat, kScheduleVersion, kLoweredFormat, kLoweredVersion,
                     kAllFormat, kAllVersion, kReferenceFormat, kReferenceVersion);
}

}  // namespace zarc
