/* kindreg: a registry built at run time, then asked which handler takes
 * a message of a type, for a new object and for an object of a class. */
#include <stdio.h>

#include "kindreg.h"

PACK_RECORD(cam_open, 0x11000001u, 4, PACK_FIELD(channel, uint32, 0, "channel"));
PACK_RECORD(cam_frame, 0x11000002u, 8, PACK_FIELD(pts, uint64, 0, "time stamp"));

static int camera_on_create(struct trans_obj *obj) { (void)obj; return 0; }
static int camera_on_destroy(struct trans_obj *obj) { (void)obj; return 0; }
static int camera_on_frame(struct trans_obj *obj) { (void)obj; return 0; }

int main(void) {
    const struct pack_def *const defs[] = {&pack_type_cam_open, &pack_type_cam_frame};
    struct kindreg_table *tbl = kindreg_table_create(); /* the defs stay the caller's */
    if (!tbl || kindreg_reg_types(tbl, 2, defs) != 0) return 1;
    struct kindreg *camera = kindreg_reg(tbl, 6, "camera", &pack_type_cam_open, camera_on_create,
                                         camera_on_destroy, 0); /* the name is copied */
    if (!camera || kindreg_reg_event(camera, &pack_type_cam_frame, camera_on_frame) != 0) return 1;

    struct kindreg_ctx open, frame, stray;
    int32_t a = kindreg_get_event(tbl, NULL, 8, "cam_open", 1, &open);     /* makes an object */
    int32_t b = kindreg_get_event(tbl, camera, 9, "cam_frame", 0, &frame); /* to an object */
    int32_t c = kindreg_get_event(tbl, NULL, 9, "cam_frame", 1, &stray);   /* no class makes one */
    printf("cam_open: %d, creates %u; cam_frame: %d; cam_frame without an object: %d\n", a,
           (unsigned)open.create, b, c);
    int ok = a == 0 && open.cls == camera && open.handler == camera_on_create && b == 0 &&
             frame.handler == camera_on_frame && c == -11;
    return kindreg_table_destroy(tbl) == 0 && ok ? 0 : 1;
}
