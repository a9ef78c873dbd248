// Writes the record-schema fuzzers' seeds into two directories: message
// blocks for fuzz_pack_decode, JSON texts for fuzz_json_import.
#include <cstdio>
#include <string>
#include <vector>

#include "basekit.h"
#include "pack_fuzz_defs.h"
#include "pack_testkit.h"

namespace {

// A file that cannot be opened is skipped without a message.
void write(const std::string &path, const std::vector<uint8_t> &bytes) {
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// Selector, flags, the block's base and the block.
void decode_seed(const std::string &dir, const char *name, uint8_t sel, const pack_def *def, const void *rec) {
    std::vector<uint8_t> block = pack_kit::block_of(def, rec);
    auto base = reinterpret_cast<uint64_t>(block.data());
    // Flag byte 2 makes fuzz_pack_decode pass 0 and 1 for its two flags, the same pair as in its
    // second decode.
    std::vector<uint8_t> seed = {sel, 2};
    // The base goes out low byte first, while the fuzzer copies it back in host order, so the two
    // agree on a little-endian machine. It is a live address, so seeds can differ between runs.
    for (int i = 0; i < 8; ++i) seed.push_back(static_cast<uint8_t>(base >> (8 * i)));
    seed.insert(seed.end(), block.begin(), block.end());
    write(dir + "/" + name, seed);
}

void json_seed(const std::string &dir, const char *name, uint8_t sel, const pack_def *def, const void *rec) {
    std::vector<char> text(1 << 16);
    int32_t n = pack_export_as_json(def, 0, rec, text.data(), static_cast<uint32_t>(text.size()));
    if (n < 0) return;
    // Any second byte from 16 up makes fuzz_json_import use its full room of 1 << 18 bytes; 255
    // does so.
    std::vector<uint8_t> seed = {sel, 255};
    seed.insert(seed.end(), text.begin(), text.begin() + n);
    write(dir + "/" + name, seed);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DECODE_DIR JSON_DIR\n", argv[0]);
        return 2;
    }
    for (int variant = 0; variant < 3; ++variant) {
        pack_kit::sample s;
        pack_kit::fill(s, variant);
        std::string name = "all_" + std::to_string(variant);
        // The selector must match the def's index in fuzz_pick_def: 0 for fx_all_def here, 1 for
        // fx_node_def below. Reordering that table would pair these seeds with the wrong def.
        decode_seed(argv[1], name.c_str(), 0, &fx_all_def, &s.rec);
        json_seed(argv[2], name.c_str(), 0, &fx_all_def, &s.rec);
    }
    fx_node leaf[2] = {};
    leaf[0].v = 1;
    leaf[1].v = 2;
    fx_node root{};
    pack_slot_set(&root.kids, 2, leaf);
    decode_seed(argv[1], "tree", 1, &fx_node_def, &root);
    json_seed(argv[2], "tree", 1, &fx_node_def, &root);
    return 0;
}
