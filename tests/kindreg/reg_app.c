/* The test application's defs, handlers and class descriptions. */
#include "reg_app.h"

PACK_RECORD(cam_open, 0x11000001u, 8,
            PACK_FIELD(channel, uint32, 0, "channel"),
            PACK_FIELD(rate, uint32, 4, "frames per second"));
PACK_RECORD(cam_frame, 0x11000002u, 16,
            PACK_FIELD(pts, uint64, 0, "time stamp"),
            PACK_FIELD(data, bytes, 4, "frame bytes"));
PACK_RECORD(cam_close, 0x11000003u, 4, PACK_FIELD(reason, int32, 0, "why"));
PACK_RECORD(store_req, 0x11000004u, 12, PACK_FIELD(path, lenstr, 0, "where"));
PACK_RECORD(store_ack, 0x11000005u, 4, PACK_FIELD(result, int32, 0, "result"));
PACK_RECORD(ping, 0x11000006u, 4, PACK_FIELD(seq, uint32, 0, "sequence"));
PACK_RECORD(status, 0x11000007u, 4, PACK_FIELD(state, uint32, 0, "state"));

PACK_DEF_LIST(rec_defs, &pack_type_cam_open, &pack_type_cam_frame, &pack_type_uint32, &pack_type_cam_close,
              &pack_type_store_req, &pack_type_store_ack, &pack_type_ping, &pack_type_status);

int rec_default_on_msg(struct trans_obj *obj) { (void)obj; return 100; }
int camera_on_cam_open(struct trans_obj *obj) { (void)obj; return 101; }
int camera_on_destroy(struct trans_obj *obj) { (void)obj; return 102; }
int camera_on_cam_frame(struct trans_obj *obj) { (void)obj; return 103; }
int camera_on_cam_close(struct trans_obj *obj) { (void)obj; return 104; }
int storage_on_store_req(struct trans_obj *obj) { (void)obj; return 201; }
int storage_on_destroy(struct trans_obj *obj) { (void)obj; return 202; }
int storage_on_store_ack(struct trans_obj *obj) { (void)obj; return 203; }
int storage_on_ping(struct trans_obj *obj) { (void)obj; return 204; }
int probe_on_ping(struct trans_obj *obj) { (void)obj; return 301; }


static pack_slot slot_of(const char *text, uint32_t n) {
    pack_slot s;
    pack_slot_set(&s, n, text);
    return s;
}

const struct kindreg_desc *rec_desc(void) {
    static pack_slot camera_events[2], storage_events[2];
    static struct kindreg_class_desc classes[3];
    static struct kindreg_desc desc;
    camera_events[0] = slot_of("cam_frame", 9);
    camera_events[1] = slot_of("cam_close", 9);
    storage_events[0] = slot_of("store_ack", 9);
    storage_events[1] = slot_of("ping", 4);
    classes[0].name = slot_of("camera", 6);
    classes[0].create_type = slot_of("cam_open", 8);
    pack_slot_set(&classes[0].events, 2, camera_events);
    classes[1].name = slot_of("storage", 7);
    classes[1].create_type = slot_of("store_req", 9);
    pack_slot_set(&classes[1].events, 2, storage_events);
    classes[2].name = slot_of("probe", 5);
    classes[2].create_type = slot_of("ping", 4);
    pack_slot_set(&classes[2].events, 0, NULL);
    pack_slot_set(&desc.classes, 3, classes);
    return &desc;
}
