/* orvex-web's transaction records and handlers, named by its registry's
 * exported text (included after this header). */
#ifndef ORVEX_WEB_APP_H
#define ORVEX_WEB_APP_H

#include "busapp.h"
#include "sysglue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct web_default_trans { struct trans_obj obj; };
struct web_status_trans { struct trans_obj obj; };
struct web_protect_trans { struct trans_obj obj; };

int web_default_on_msg(struct trans_obj *obj);
int web_status_on_status_reply(struct trans_obj *obj);
int web_protect_on_protect_reply(struct trans_obj *obj);

/* The registry compiled in. */
const struct kindreg_table *web_registry(void);

#ifdef __cplusplus
}
#endif

#endif
