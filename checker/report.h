// A verify run's report as text and as JSON, and the record of one kernel's
// result that a worker process hands to the process that reports it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "checker/verify.h"

namespace kp::checker {

// The text report: the table's head, each kernel's row (with a line for
// each failure and the proof's reason), and the summary line. Every byte a
// library or file gave is escaped: plain ASCII.
std::string report_head();
std::string report_row(const KernelResult& result);
std::string report_summary(const Report& report);

// The JSON report, every string escaped likewise.
nlohmann::ordered_json to_json(const KernelResult& result);
nlohmann::ordered_json report_json(const Report& report);

// The bytes of the record a worker hands on for one kernel.
inline constexpr std::size_t kRecordBytes = (256u << 10) - 32;

// A kernel's result as a record of at most `capacity` bytes, whatever its
// texts hold: each text is cut to its share of the record before it is
// encoded, and a result that would still not fit becomes a failure of the
// kernel that says so. Throws SystemError when not even that fits.
std::string encode_record(const KernelResult& result, std::size_t capacity);
// Throws SystemError for bytes that are no record (a fault of this process).
KernelResult decode_record(std::string_view record);

}  // namespace kp::checker
