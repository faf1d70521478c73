// A one-line JSON-like text of a value, in the form the corpus's EXPECTED.tsv uses for what an
// independent reader decoded: sorted keys, integers in full, reals as the shortest repr that reads
// back, {"$data":"<base64>"}, {"$date":"...Z"}, cut to 200 characters ending "...".
#pragma once

#include <string>

#include "Foundation/Value.h"

namespace plisttest {

std::string summary(const veyla::Value& value);

// The shortest text that reads back as d, in the notation of Python's repr (1.0, 1e+16, 1.5e-05,
// NaN, Infinity, -Infinity).
std::string reprReal(double d);

}  // namespace plisttest
