// Test oracle: whether the protobuf runtime parses a payload as one Ticks and as one Bars
// message, the verdict the list decoders must follow. Reads payloads as hex, one a line,
// from stdin and writes one line per payload: "<ticks> <bars>", 1 parsed, 0 refused.
#include <cstdio>
#include <iostream>
#include <string>

#include "data.pb.h"

namespace {

bool from_hex(const std::string &hex, std::string *out) {
    if (hex.size() % 2 != 0) return false;
    out->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

}  // namespace

int main() {
    std::string line;
    std::string bytes;
    while (std::getline(std::cin, line)) {
        if (!from_hex(line, &bytes)) {
            std::cerr << "tickcodec_parse_check: not a hex line\n";
            return 2;
        }
        const int n = static_cast<int>(bytes.size());
        data::api::Ticks ticks;
        data::api::Bars bars;
        std::cout << ticks.ParseFromArray(bytes.data(), n) << ' '
                  << bars.ParseFromArray(bytes.data(), n) << '\n';
    }
    google::protobuf::ShutdownProtobufLibrary();  // leaves nothing for a leak check to see
    return 0;
}
