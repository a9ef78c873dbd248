// A message type with every variable part the builders make: strings,
// bytes, an array of lenstrs, arrays of records holding arrays, and a
// serialised record; its source built from a seed, the builder that puts
// it into a message, and a field-by-field compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basekit.h"
#include "postbus.h"

namespace pbt {

#pragma pack(push, 4)
struct leaf {
    int32_t id;
    pack_slot name; // lenstr
};
struct branch {
    uint32_t tag;
    pack_slot leaves; // leaf, 0..8
    pack_slot blob;   // bytes
};
struct tree_msg {
    uint64_t when;
    pack_slot title;    // lenstr
    pack_slot raw;      // bytes
    pack_slot names;    // lenstr, 0..8
    pack_slot branches; // branch, 0..4
    pack_slot serial;   // bytes: the serial form of branches[0]
    int32_t code;
};
#pragma pack(pop)

extern const pack_def leaf_def;
extern const pack_def branch_def;
extern const pack_def tree_def;

// The source of a tree_msg, plain memory in this process.
struct tree_source {
    std::vector<std::string> texts; // every string, kept alive
    std::vector<leaf> leaves;
    std::vector<branch> branches;
    std::vector<len_str> names;
    len_str title{};
    len_str raw{};
    tree_msg rec{};
};
// The same source in every process for one seed.
void make_source(tree_source &s, uint32_t seed);

// Builds the source into a new message of list, not sent. Null on failure.
void *build_tree(mmq_list *l, const tree_source &s);

// "" when the decoded record rec (its pointers relocated, inside data of
// len bytes) equals the source field by field, else the first difference.
// The serial part is read back with pack_serial_decode.
std::string compare_tree(const tree_msg *rec, const unsigned char *data, uint32_t len, const tree_source &s);

} // namespace pbt
