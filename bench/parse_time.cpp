// The parse half of to_ticks' yardstick: CPU seconds of one parse of a Ticks payload into the
// generated message classes, on an arena set up as to_ticks sets up its own. Usage:
// tickcodec_parse_time FILE COUNT; prints the best of three batches of COUNT parses, per parse.
#include <google/protobuf/arena.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "data.pb.h"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One parse as to_ticks makes it: a 64 KiB first block, blocks of up to 1 MiB after it.
bool parse_once(const std::string &bytes) {
    static char block[64 * 1024];
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = sizeof block;
    o.max_block_size = 1 << 20;
    google::protobuf::Arena arena(o);
    auto *msg = google::protobuf::Arena::CreateMessage<data::api::Ticks>(&arena);
    return msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tickcodec_parse_time FILE COUNT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int count = std::atoi(argv[2]);
    if (!in || count < 1 || !parse_once(bytes)) {
        std::fprintf(stderr, "tickcodec_parse_time: no Ticks payload in %s\n", argv[1]);
        return 2;
    }
    double best = 1e30;
    for (int batch = 0; batch < 3; ++batch) {
        const double t0 = cpu_seconds();
        for (int i = 0; i < count; ++i) parse_once(bytes);
        const double t = cpu_seconds() - t0;
        if (t < best) best = t;
    }
    std::printf("%.9g\n", best / count);
    google::protobuf::ShutdownProtobufLibrary();
    return 0;
}
