/* The recorder's transaction records and handlers, named by its registry's
 * exported text (included after this header). */
#ifndef ORVEX_BUSAPP_RECORDER_APP_H
#define ORVEX_BUSAPP_RECORDER_APP_H

#include "busapp.h"
#include "sysglue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct recorder_default_trans { struct trans_obj obj; };
struct rec_frame_trans { struct trans_obj obj; };
struct rec_status_trans { struct trans_obj obj; };
struct rec_export_trans { struct trans_obj obj; };
struct rec_tick_trans { struct trans_obj obj; };
struct rec_protect_trans { struct trans_obj obj; };

int recorder_default_on_msg(struct trans_obj *obj);
int rec_frame_on_frame(struct trans_obj *obj);
int rec_status_on_status_req(struct trans_obj *obj);
int rec_export_on_export_req(struct trans_obj *obj);
int rec_tick_on_mtimer_time_out(struct trans_obj *obj);
int rec_protect_on_protect_req(struct trans_obj *obj);

/* The registry compiled in. */
const struct kindreg_table *recorder_registry(void);

#ifdef __cplusplus
}
#endif

#endif
