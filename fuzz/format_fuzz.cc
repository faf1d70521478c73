// The formatter: any format with any arguments gives a text, never a crash, an exception or an
// overflow; an argument's text is never read as a format.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Format.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<veyla::FormatArg> args;
    std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < count; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: args.emplace_back(nullptr); break;
        case 1: args.emplace_back(in.ConsumeIntegral<std::int64_t>()); break;
        case 2: args.emplace_back(in.ConsumeIntegral<std::uint64_t>()); break;
        case 3: args.emplace_back(in.ConsumeFloatingPoint<double>()); break;
        case 4: args.emplace_back(in.ConsumeBool()); break;
        default: args.emplace_back(in.ConsumeRandomLengthString(256)); break;
        }
    }
    std::string format = in.ConsumeRemainingBytesAsString();
    std::string out = veyla::formatArgs(format, args);

    // Text without a placeholder comes out as it went in.
    if (format.find('%') == std::string::npos && out != format) fuzz::fail("plain text changed", format);
    // Any text given to %@ or %s comes out unchanged, placeholders and all.
    for (const char* placeholder : {"%@", "%s", "[%@]"}) {
        std::string shown = veyla::format(placeholder, format);
        std::string want = std::string(placeholder).starts_with("[") ? "[" + format + "]" : format;
        if (shown != want) fuzz::fail("an argument's text was read as a format", format);
    }
    return 0;
}
