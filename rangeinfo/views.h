// The two views of what the files hold: a summary for people and one JSON
// document for programs, both from the same records.
#pragma once

#include "rangeinfo/file_info.h"

#include <string>
#include <vector>

namespace rangekit::info {

// The shortest text that reads back as the same double ("0.1", "1e+300",
// "-0").
std::string number_text(double value);

// The summary of one file, ended by an empty line.
std::string summary_text(const file_info& info);

// {"files": [...]}, with a line feed after it. Names that are no UTF-8 get
// U+FFFD for each broken byte.
std::string json_document(const std::vector<file_info>& files);

} // namespace rangekit::info
