#pragma once
// Workloads of the zarc tool's JSON formats, registered beside the compiler's.

namespace zar::bench {

// Registers J1_json_read_schedule_4096.
void register_json_benchmarks();

}  // namespace zar::bench
