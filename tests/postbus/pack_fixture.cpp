/*
 * Builds a known record tree, puts it in a message and checks what a receiver gets. make_source
 * derives everything from a seed, so two processes share expectations without exchanging them;
 * build_tree copies a source into a new message, and compare_tree holds a record against a source
 * of the same seed. The data must be decoded before compare_tree, which follows the pointers in
 * its slots. The comparisons return an empty string for a match, else the path of the first
 * difference, such as branches[1].leaves[0].name.
 */
#include "pack_fixture.h"

#include <cstddef>
#include <cstring>

namespace pbt {

// Definitions run from the innermost record outwards because the outer ones name the inner.
// Offsets and sizes follow the structs, but a new struct field needs its own entry here to be
// carried along.
PACK_RECORD_AS(leaf_def, "pbt_leaf", 0x1eaf0001, sizeof(leaf), PACK_FIELD(id, int32, offsetof(leaf, id), ""),
               PACK_FIELD(name, lenstr, offsetof(leaf, name), ""));
PACK_RECORD_AS(branch_def, "pbt_branch", 0xb2a0c001, sizeof(branch), PACK_FIELD(tag, uint32, offsetof(branch, tag), ""),
               PACK_FIELD_RECORD_ARRAY(leaves, leaf_def, offsetof(branch, leaves), 0, 8, ""),
               PACK_FIELD(blob, bytes, offsetof(branch, blob), ""));
// serial is plain bytes to this definition, so decoding a tree does not decode the branch packed
// inside it; compare_tree does that separately.
PACK_RECORD_AS(tree_def, "pbt_tree", 0x7ee00001, sizeof(tree_msg), PACK_FIELD(when, date, offsetof(tree_msg, when), ""),
               PACK_FIELD(title, lenstr, offsetof(tree_msg, title), ""),
               PACK_FIELD(raw, bytes, offsetof(tree_msg, raw), ""),
               PACK_FIELD_ARRAY_OF(names, lenstr, offsetof(tree_msg, names), 0, 8, ""),
               PACK_FIELD_RECORD_ARRAY(branches, branch_def, offsetof(tree_msg, branches), 0, 4, ""),
               PACK_FIELD(serial, bytes, offsetof(tree_msg, serial), ""),
               PACK_FIELD(code, int32, offsetof(tree_msg, code), ""));

namespace {

// Points into t without copying, so t has to outlive the view unchanged.
len_str view(const std::string &t) { return len_str{uint32_t(t.size()), const_cast<char *>(t.data())}; }

std::string slot_text(const pack_slot &p) {
    return std::string(static_cast<const char *>(pack_slot_ptr(&p)), pack_slot_counts(&p));
}

} // namespace

void make_source(tree_source &s, uint32_t seed) {
    s = tree_source{};
    // Views and slots point into these strings, and a short string may keep its characters inside
    // the object, so moving the strings on growth would leave pointers dangling. Eleven are added,
    // well under 64.
    s.texts.reserve(64);
    auto keep = [&](std::string t) -> const std::string & { return s.texts.emplace_back(std::move(t)); };
    s.title = view(keep("title \xc3\xa9 " + std::to_string(seed)));
    std::string bytes;
    // Gives 5 to 11 bytes: seed 7 makes five, 217, 224, 231, 238 and 245, before the first is set
    // to zero.
    for (uint32_t i = 0; i < 5 + seed % 7; ++i) bytes.push_back(char((seed * 31 + i * 7) & 0xff));
    bytes[0] = 0; // bytes may hold zeros
    s.raw = view(keep(bytes));
    for (uint32_t i = 0; i < 3; ++i) s.names.push_back(view(keep(std::string(i + 1, char('a' + i)))));
    s.names.push_back(len_str{0, nullptr}); // an empty element
    // Sized before the branches take addresses in it, as a later resize could move the leaves.
    // Branch 0 gets leaves 0 to 2, branch 1 leaves 3 and 4; with seed 7 those last two have ids
    // 703 and 704.
    s.leaves.resize(5);
    for (uint32_t i = 0; i < 5; ++i) {
        s.leaves[i].id = int32_t(seed * 100 + i);
        const std::string &t = keep("leaf" + std::to_string(i));
        pack_slot_set(&s.leaves[i].name, uint32_t(t.size()), t.data());
    }
    s.branches.resize(2);
    s.branches[0].tag = 0xb0 + seed;
    pack_slot_set(&s.branches[0].leaves, 3, &s.leaves[0]);
    const std::string &blob = keep("\x01\x02\x03");
    pack_slot_set(&s.branches[0].blob, 3, blob.data());
    s.branches[1].tag = 0xb1;
    pack_slot_set(&s.branches[1].leaves, 2, &s.leaves[3]);
    pack_slot_set(&s.branches[1].blob, 0, nullptr);
    s.rec.when = 1700000000123ull + seed;
    s.rec.code = -int32_t(seed) - 1;
}

// The caller owns the returned message and has to send or destroy it. When a step fails, the
// message is destroyed here and null is returned.
void *build_tree(mmq_list *l, const tree_source &s) {
    void *m = msg_create_pack(l, tree_def.name.data, tree_def.name.len, tree_def.magic, 4096, __FILE__, __LINE__);
    if (!m) return nullptr;
    // Taken before any other data, so the record lies at the start of the data area, where readers
    // look for it.
    auto *rec = static_cast<tree_msg *>(msg_calloc(m, sizeof(tree_msg)));
    bool ok = rec != nullptr;
    if (ok) {
        memcpy(&rec->when, &s.rec.when, 8);
        rec->code = s.rec.code;
        // The first failure skips the remaining saves. The array calls take the place of the
        // pointer, 4 bytes into the slot after the count, and then the slot itself for the count.
        ok = msg_save_lenstr(m, &s.title, &rec->title) == 0 && msg_save_bytes(m, &s.raw, &rec->raw) == 0 &&
             msg_save_lenstr_array(m, reinterpret_cast<unsigned char *>(&rec->names) + 4, &rec->names,
                                   s.names.data(), uint32_t(s.names.size())) == 0 &&
             msg_save_pack_array(m, &branch_def, reinterpret_cast<unsigned char *>(&rec->branches) + 4,
                                 &rec->branches, s.branches.data(), uint32_t(s.branches.size())) == 0 &&
             msg_save_serial_pack(m, &branch_def, &rec->serial, &s.branches[0], PACK_SERIAL_NAME) == 0;
    }
    if (!ok) {
        msg_destroy_pack(l, m);
        return nullptr;
    }
    return m;
}

namespace {

// With 100 data bytes, 8 bytes at offset 92 pass and at offset 93 fail. A zero n passes only with
// a null pointer.
bool inside(const void *p, uint32_t n, const unsigned char *data, uint32_t len) {
    const auto *b = static_cast<const unsigned char *>(p);
    return n == 0 ? p == nullptr : (b >= data && b + n <= data + len);
}

std::string compare_leaves(const pack_slot &got, const pack_slot &want, const unsigned char *data, uint32_t len,
                           const std::string &at) {
    const uint32_t n = pack_slot_counts(&want);
    if (pack_slot_counts(&got) != n) return at + ".leaves count";
    if (!inside(pack_slot_ptr(&got), n * sizeof(leaf), data, len)) return at + ".leaves outside the data";
    const auto *g = static_cast<const leaf *>(pack_slot_ptr(&got));
    const auto *w = static_cast<const leaf *>(pack_slot_ptr(&want));
    for (uint32_t i = 0; i < n; ++i) {
        const std::string li = at + ".leaves[" + std::to_string(i) + "]";
        if (g[i].id != w[i].id) return li + ".id";
        // The added 1 covers the terminator read below, and it also makes an empty name fail if
        // its pointer is null.
        if (!inside(pack_slot_ptr(&g[i].name), pack_slot_counts(&g[i].name) + 1, data, len)) return li + ".name outside";
        if (slot_text(g[i].name) != slot_text(w[i].name)) return li + ".name";
        if (static_cast<const char *>(pack_slot_ptr(&g[i].name))[pack_slot_counts(&g[i].name)] != 0)
            return li + ".name terminator";
    }
    return "";
}

std::string compare_branch(const branch &g, const branch &w, const unsigned char *data, uint32_t len,
                           const std::string &at) {
    if (g.tag != w.tag) return at + ".tag";
    if (std::string e = compare_leaves(g.leaves, w.leaves, data, len, at); !e.empty()) return e;
    if (pack_slot_counts(&g.blob) != pack_slot_counts(&w.blob)) return at + ".blob count";
    if (pack_slot_counts(&w.blob) == 0) return pack_slot_ptr(&g.blob) ? at + ".blob pointer" : "";
    if (!inside(pack_slot_ptr(&g.blob), pack_slot_counts(&g.blob), data, len)) return at + ".blob outside";
    return slot_text(g.blob) == slot_text(w.blob) ? "" : at + ".blob";
}

} // namespace

std::string compare_tree(const tree_msg *rec, const unsigned char *data, uint32_t len, const tree_source &s) {
    tree_msg r;
    // The copy lets the fields be read whatever the record's alignment inside the message.
    memcpy(&r, rec, sizeof r);
    if (r.when != s.rec.when) return "when";
    if (r.code != s.rec.code) return "code";
    // term asks for a zero byte after the text, within the data too; it is set for strings and not
    // for raw bytes. Empty text must have a null pointer and so has no terminator to check.
    auto text_eq = [&](const pack_slot &p, const len_str &w, bool term) {
        if (pack_slot_counts(&p) != w.len) return false;
        if (w.len == 0) return pack_slot_ptr(&p) == nullptr;
        if (!inside(pack_slot_ptr(&p), w.len + (term ? 1 : 0), data, len)) return false;
        if (term && static_cast<const char *>(pack_slot_ptr(&p))[w.len] != 0) return false;
        return memcmp(pack_slot_ptr(&p), w.data, w.len) == 0;
    };
    if (!text_eq(r.title, s.title, true)) return "title";
    if (!text_eq(r.raw, s.raw, false)) return "raw";
    if (pack_slot_counts(&r.names) != s.names.size()) return "names count";
    const auto *names = static_cast<const pack_slot *>(pack_slot_ptr(&r.names));
    if (!inside(names, uint32_t(s.names.size() * sizeof(pack_slot)), data, len)) return "names outside";
    for (size_t i = 0; i < s.names.size(); ++i)
        if (!text_eq(names[i], s.names[i], true)) return "names[" + std::to_string(i) + "]";
    if (pack_slot_counts(&r.branches) != s.branches.size()) return "branches count";
    const auto *br = static_cast<const branch *>(pack_slot_ptr(&r.branches));
    if (!inside(br, uint32_t(s.branches.size() * sizeof(branch)), data, len)) return "branches outside";
    for (size_t i = 0; i < s.branches.size(); ++i)
        if (std::string e = compare_branch(br[i], s.branches[i], data, len, "branches[" + std::to_string(i) + "]");
            !e.empty())
            return e;
    // The serial form, read back on its own.
    const uint32_t sn = pack_slot_counts(&r.serial);
    // inside accepts an empty slot with a null pointer, so a zero count is ruled out first.
    if (sn == 0 || !inside(pack_slot_ptr(&r.serial), sn, data, len)) return "serial outside";
    alignas(8) unsigned char back[1024];
    // Pointers in the decoded branch lead into back, so the range checks below use back and the
    // returned length instead of the message data.
    const int32_t bn = pack_serial_decode(&branch_def, pack_slot_ptr(&r.serial), sn, back, sizeof back);
    if (bn <= 0) return "serial does not decode";
    return compare_branch(*reinterpret_cast<const branch *>(back), s.branches[0], back, uint32_t(bn), "serial");
}

} // namespace pbt
