/* The client's transaction records and handlers, named by its registry's
 * exported text (included after this header). */
#ifndef ORVEX_BUSAPP_CLIENT_APP_H
#define ORVEX_BUSAPP_CLIENT_APP_H

#include "busapp.h"
#include "sysglue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct client_default_trans { struct trans_obj obj; };
struct cli_status_trans { struct trans_obj obj; };
struct cli_export_trans { struct trans_obj obj; };
struct cli_protect_trans { struct trans_obj obj; };

int client_default_on_msg(struct trans_obj *obj);
int cli_status_on_status_reply(struct trans_obj *obj);
int cli_export_on_export_reply(struct trans_obj *obj);
int cli_protect_on_protect_reply(struct trans_obj *obj);

/* The registry compiled in. */
const struct kindreg_table *client_registry(void);

#ifdef __cplusplus
}
#endif

#endif
