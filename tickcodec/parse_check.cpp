// Test oracle: whether the protobuf runtime parses a payload as one Ticks and as one Bars
// message, the verdict the list decoders must follow. Reads payloads as hex, one a line,
// from stdin and writes one line per payload: "<ticks> <bars>", 1 parsed, 0 refused.
// With --fields it writes the field table instead, one "<record> <name> <number> <use>" line
// a field, use "decoded" or "left-out", for the suite to hold against the schemas.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "data.pb.h"
#include "fields.h"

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

const char *record_name(tickcodec::Record r) {
    switch (r) {
        case tickcodec::Record::kTick:
            return "Tick";
        case tickcodec::Record::kQuote:
            return "Quote";
        case tickcodec::Record::kQueue:
            return "Quote.OrderQueue";
        case tickcodec::Record::kBar:
            return "Bar";
    }
    return "?";
}

// A generated class's name as the schema writes it (Quote_OrderQueue: Quote.OrderQueue).
[[maybe_unused]] std::string message_name(const char *generated) {
    std::string name = generated;
    const std::size_t nested = name.find('_');
    if (nested != std::string::npos) name[nested] = '.';
    return name;
}

void print_fields() {
    for (const tickcodec::Field &f : tickcodec::kFields) {
        std::cout << record_name(f.record) << ' ' << tickcodec::kKeyNames[f.key] << ' ' << f.number
                  << " decoded\n";
    }
#define TICKCODEC_PRINT_OUT(Message, Name, name, number)                                     \
    static_assert(data::api::Message::k##Name##FieldNumber == number,                        \
                  #Message "." #name ": the left-out row's number differs from data.proto"); \
    std::cout << message_name(#Message) << " " #name " " #number " left-out\n";
    TICKCODEC_LEFT_OUT_FIELDS(TICKCODEC_PRINT_OUT)
#undef TICKCODEC_PRINT_OUT
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--fields") == 0) {
        print_fields();
        return 0;
    }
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
