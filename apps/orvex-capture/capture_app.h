/* The capture's transaction records and handlers, named by its registry's
 * exported text (included after this header). */
#ifndef ORVEX_BUSAPP_CAPTURE_APP_H
#define ORVEX_BUSAPP_CAPTURE_APP_H

#include "busapp.h"
#include "sysglue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct capture_default_trans { struct trans_obj obj; };
struct cap_ack_trans { struct trans_obj obj; };
struct cap_want_trans { struct trans_obj obj; };

int capture_default_on_msg(struct trans_obj *obj);
int cap_ack_on_frame_ack(struct trans_obj *obj);
int cap_want_on_frame_want(struct trans_obj *obj);

/* The registry compiled in. */
const struct kindreg_table *capture_registry(void);

#ifdef __cplusplus
}
#endif

#endif
