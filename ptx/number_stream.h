// A string stream over one line of text that reads numbers as formatted
// extraction does, the same whatever the global locale is.
//
// A failed allocation inside an extraction reaches the caller as
// std::bad_alloc. A plain stream would catch it and set failbit with
// badbit, and a number that is there would read as missing: a header line
// taken for a broken one, or a value read another way instead.
#pragma once

#include <ios>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>

namespace rangekit::ptx {

class number_stream : public std::istringstream {
  public:
    explicit number_stream(std::string_view line = {}) : std::istringstream(std::string(line)) {
        imbue(std::locale::classic());
        exceptions(std::ios_base::badbit);
    }
};

} // namespace rangekit::ptx
