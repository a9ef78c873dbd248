/* The collector's transaction records and handlers, named by its registry's
 * exported text (included after this header). */
#ifndef ORVEX_BUSAPP_COLLECTOR_APP_H
#define ORVEX_BUSAPP_COLLECTOR_APP_H

#include "busapp.h"
#include "sysglue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct collector_default_trans { struct trans_obj obj; };
struct trc_set_trans { struct trans_obj obj; };

int collector_default_on_msg(struct trans_obj *obj);
int trc_set_on_ds_set(struct trans_obj *obj);

/* The registry compiled in. */
const struct kindreg_table *collector_registry(void);

#ifdef __cplusplus
}
#endif

#endif
