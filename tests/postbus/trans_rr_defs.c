/* The request and reply application's message types and class descriptions. */
#include "trans_rr_app.h"

/* The offsets 0, 4, 8 and 12 are written out while the size comes from sizeof, so a change to the
   fields of rr_rec must be repeated here by hand. */
#define RR_REC(name, magic)                                                                        \
    PACK_RECORD(name, magic, sizeof(struct rr_rec), PACK_FIELD(n, uint32, 0, "transaction number"), \
                PACK_FIELD(h, uint32, 4, "sender's handle"), PACK_FIELD(echo, uint32, 8, "receiver's handle"), \
                PACK_FIELD(text, lenstr, 12, "txn-<n>"))
RR_REC(rr_start, 0x22220001u);
RR_REC(rr_open, 0x22220002u);
RR_REC(rr_reply, 0x22220003u);
RR_REC(rr_close, 0x22220004u);
RR_REC(rr_done, 0x22220005u);

PACK_DEF_LIST(rr_defs, &pack_type_rr_start, &pack_type_rr_open, &pack_type_rr_reply, &pack_type_rr_close,
              &pack_type_rr_done);

/* The length leaves out the terminating zero. Callers pass string literals, whose storage lasts as
   long as the program. */
static pack_slot slot_of(const char *text) {
    pack_slot s;
    pack_slot_set(&s, (uint32_t)strlen(text), text);
    return s;
}

/* The description lives in static storage because the caller gets a pointer to it; each call fills
   in the same values again. The counts given with the event arrays must match their sizes. */
const struct kindreg_desc *rr_desc(void) {
    static pack_slot client_events[2], server_events[1];
    static struct kindreg_class_desc classes[2];
    static struct kindreg_desc desc;
    client_events[0] = slot_of("rr_reply");
    client_events[1] = slot_of("rr_done");
    server_events[0] = slot_of("rr_close");
    classes[0].name = slot_of("client");
    classes[0].create_type = slot_of("rr_start");
    pack_slot_set(&classes[0].events, 2, client_events);
    classes[1].name = slot_of("server");
    classes[1].create_type = slot_of("rr_open");
    pack_slot_set(&classes[1].events, 1, server_events);
    pack_slot_set(&desc.classes, 2, classes);
    return &desc;
}
