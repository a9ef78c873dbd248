/* The test application of the registry: its message defs, its
 * transaction records and its handlers (stubs answering their own number,
 * so a lookup's handler can be told by calling it). Included before the
 * exported text, by C and by C++. */
#ifndef KINDREG_TEST_REG_APP_H
#define KINDREG_TEST_REG_APP_H

#include "basekit.h"
#include "kindreg.h"
#include "sysglue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stand-ins for the bus's object header and the application's records. */
struct trans_obj { uint32_t words[31]; };
struct rec_default_trans { struct trans_obj obj; uint32_t seen; };
struct camera_trans { struct trans_obj obj; uint32_t frames; uint64_t bytes; };
struct storage_trans { struct trans_obj obj; char path[40]; };
struct probe_trans { struct trans_obj obj; };

extern const struct pack_def pack_type_cam_open;
extern const struct pack_def pack_type_cam_frame;
extern const struct pack_def pack_type_cam_close;
extern const struct pack_def pack_type_store_req;
extern const struct pack_def pack_type_store_ack;
extern const struct pack_def pack_type_ping;
extern const struct pack_def pack_type_status;
/* All of them, plus a basic def (not a message type). */
extern const struct pack_def_list rec_defs;

int rec_default_on_msg(struct trans_obj *obj);
int camera_on_cam_open(struct trans_obj *obj);
int camera_on_destroy(struct trans_obj *obj);
int camera_on_cam_frame(struct trans_obj *obj);
int camera_on_cam_close(struct trans_obj *obj);
int storage_on_store_req(struct trans_obj *obj);
int storage_on_destroy(struct trans_obj *obj);
int storage_on_store_ack(struct trans_obj *obj);
int storage_on_ping(struct trans_obj *obj);
int probe_on_ping(struct trans_obj *obj);

/* The class descriptions of the registry exported at build time (prefix
 * "rec"): camera, storage and probe. */
const struct kindreg_desc *rec_desc(void);

/* The exported table compiled as C and as C++. */
const struct kindreg_table *rec_table_c(void);
const struct kindreg_table *rec_table_cxx(void);

#ifdef __cplusplus
}
#endif

#endif
