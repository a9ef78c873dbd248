#include "trace_kit.h"

#include <cstring>
#include <vector>

#include "basekit.h"
#include "kindreg.h"

namespace trk {

namespace {

// The length comes from the slot's count, so the text needs no terminator; a zero count or a null
// pointer gives an empty string. The result is a copy and outlives the decode buffer.
std::string slot_text(const pack_slot &s) {
    const uint32_t n = pack_slot_counts(&s);
    const char *p = static_cast<const char *>(pack_slot_ptr(&s));
    return n && p ? std::string(p, n) : std::string();
}

collector *current = nullptr;

// A message that fails to decode adds to faults but not to items, so a drain waiting for a number
// of items keeps waiting until its time is up. The object is destroyed at once, as no later
// message belongs to it.
int on_set(trans_obj *o) {
    got g;
    std::string why;
    if (!decode(o->msg, g, why)) current->faults += why + "\n";
    else current->items.push_back(g);
    trans_destroy_obj(o, 0);
    return 1;
}

} // namespace

// For a "Msg" trap the content is the traced message itself. Its name starts at byte 44 and fills
// the rest of the header, whose size is in the low bits of the first byte: a header of 52 leaves 8
// bytes, and strnlen stops at the padding or at the end of that room.
std::string got::msg_type() const {
    if (content.size() < MSG_HEADER_MIN) return "";
    const char *name = content.data() + 44;
    const size_t room = (static_cast<uint8_t>(content[0]) & MSG_FORM_SIZE_MASK) - 44;
    return std::string(name, strnlen(name, room));
}

bool decode(const void *msg, got &out, std::string &why) {
    const auto *h = static_cast<const msg_header *>(msg);
    const uint32_t hs = h->form & MSG_FORM_SIZE_MASK;
    if (std::string(h->type) != "ds_set" || h->magic != MSG_DS_SET_MAGIC || hs != 52) {
        why = "not a data set";
        return false;
    }
    out.from = h->from;
    out.from_handle = h->from_handle;
    out.to = h->to;
    out.to_handle = h->to_handle;
    const auto *set = reinterpret_cast<const msg_ds_set *>(static_cast<const char *>(msg) + hs);
    if (set->counts != 1 || set->set_flag != 1) {
        why = "items " + std::to_string(set->counts) + ", set flag " + std::to_string(set->set_flag);
        return false;
    }
    const auto *it = static_cast<const msg_ds_item *>(pack_slot_ptr(&set->counts));
    if (it->dps_flag != 0 || it->key_len != 12) {
        why = "item flag or key length";
        return false;
    }
    memcpy(out.key, pack_slot_ptr(&it->key_len), 12);
    const void *ser = pack_slot_ptr(&it->data_len);
    const uint32_t n = it->data_len;
    uint32_t magic = 0;
    if (n < 12 || !ser) {
        why = "no data";
        return false;
    }
    memcpy(&magic, static_cast<const char *>(ser) + 4, 4);
    const pack_def *def = magic == TRACE_TRAP_MAGIC        ? &pack_type_trace_trap
                          : magic == TRACE_TRANS_LOG_MAGIC ? &pack_type_trace_trans_log
                                                           : nullptr;
    if (!def) {
        why = "serial form of magic " + std::to_string(magic);
        return false;
    }
    std::vector<uint64_t> buf((uint64_t(n) * 4 + 4096) / 8);
    const int32_t w = pack_serial_decode(def, ser, n, buf.data(), uint32_t(buf.size() * 8));
    if (w <= 0) {
        why = "pack_serial_decode " + std::to_string(w);
        return false;
    }
    if (def == &pack_type_trace_trap) {
        const auto *trap = reinterpret_cast<const trace_trap_rec *>(buf.data());
        if (pack_slot_counts(&trap->trace_pack) != 1) {
            why = "trace_pack count";
            return false;
        }
        const auto *p = static_cast<const trace_pack_rec *>(pack_slot_ptr(&trap->trace_pack));
        char type[5] = {};
        memcpy(type, &p->type, 4);
        out.type = type;
        out.comp_name = slot_text(p->comp_name);
        out.file = slot_text(p->file);
        out.line = p->line;
        out.time = p->time;
        out.time_us = p->time_us;
        out.l_cid = p->l_cid;
        out.l_handle = p->l_handle;
        out.r_cid = p->r_cid;
        out.r_handle = p->r_handle;
        out.content = slot_text(p->content);
        return true;
    }
    const auto *l = reinterpret_cast<const trace_trans_log_rec *>(buf.data());
    out.is_log = true;
    out.comp_name = slot_text(l->comp_name);
    out.comp_id = l->comp_id;
    out.trans_name = slot_text(l->trans_name);
    out.trans_handle = l->trans_handle;
    out.reply_comp_id = l->reply_comp_id;
    out.reply_trans_handle = l->reply_trans_handle;
    const auto *r = static_cast<const trace_request_rec *>(pack_slot_ptr(&l->req_trans));
    for (uint32_t i = 0; i < pack_slot_counts(&l->req_trans); ++i) out.reqs.push_back({r[i].comp_id, r[i].trans_handle});
    out.end_reason = slot_text(l->end_reason);
    out.start_time = l->start_time;
    out.end_time = l->end_time;
    out.start_time_us = l->start_time_us;
    out.end_time_us = l->end_time_us;
    out.traps = l->total_trap_counts;
    out.recv = l->recv_msg_counts;
    out.sent = l->send_msg_counts;
    out.errs = l->err_log_counts;
    out.infos = l->info_log_counts;
    return true;
}

collector::collector(mmq_list *list, uint32_t id) {
    reg = kindreg_table_create();
    const pack_def *types[1] = {&pack_type_ds_set};
    kindreg_reg_types(reg, 1, types);
    kindreg_reg(reg, 9, "collector", &pack_type_ds_set, on_set, nullptr, 0);
    tbl = trans_create_table();
    // Binding comes after the class is registered, so that the table is given a registry that
    // already holds it.
    trans_bind_classes(tbl, reg);
    memcpy(comp.tag, "coll", 4);
    comp.name = "collector";
    comp.id = id;
    comp.list = list;
    comp.queue = mmq_open(list, id);
    comp.tbl = tbl;
}

// The table goes before the registry its classes were bound from. The list is not owned here and
// must outlive the collector.
collector::~collector() {
    trans_destroy_table(tbl);
    mmq_close(comp.list, comp.id);
    kindreg_table_destroy(reg);
}

size_t collector::drain(size_t want, uint32_t wait_ms) {
    current = this;
    const uint32_t start = mtime_tick();
    for (;;) {
        const uint32_t spent = mtime_tick() - start;
        // Once enough items are held or the time is up, this is 0 and dispatch only empties what
        // is queued. Each wait is capped at 200: with 100 of wait_ms left it waits 100, with 5000
        // left it waits 200. The unsigned difference stays right when the tick wraps.
        const uint32_t left = items.size() < want && spent < wait_ms ? wait_ms - spent : 0;
        const int32_t r = trans_dispatch(&comp, tbl, left < 200 ? left : 200);
        // The loop ends only on a dispatch that returned 0, so messages beyond want are collected
        // too. Since items is kept between calls, want counts everything received so far.
        if (r == 0 && (items.size() >= want || mtime_tick() - start >= wait_ms)) break;
    }
    current = nullptr;
    return items.size();
}

std::vector<got> collector::traps() const {
    std::vector<got> v;
    for (const got &g : items)
        if (!g.is_log) v.push_back(g);
    return v;
}

std::vector<got> collector::logs() const {
    std::vector<got> v;
    for (const got &g : items)
        if (g.is_log) v.push_back(g);
    return v;
}

} // namespace trk
