/* The request and reply application: a client class whose objects ask a
 * server class in another process, their message types, handlers and
 * class descriptions. Included before the exported registry text, by C
 * and by C++. */
#ifndef POSTBUS_TEST_TRANS_RR_APP_H
#define POSTBUS_TEST_TRANS_RR_APP_H

#include "basekit.h"
#include "postbus.h"
#include "sysglue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every message: the transaction's number, the sender's own object handle,
 * the handle the sender knows of the receiver, and "txn-<n>". */
struct rr_rec {
    uint32_t n;
    uint32_t h;
    uint32_t echo;
    pack_slot text;
};

extern const struct pack_def pack_type_rr_start; /* client to itself: opens a client object */
extern const struct pack_def pack_type_rr_open;  /* client to server: opens a server object */
extern const struct pack_def pack_type_rr_reply; /* server to the client object */
extern const struct pack_def pack_type_rr_close; /* client to the server object */
extern const struct pack_def pack_type_rr_done;  /* server to the client object, last */
extern const struct pack_def_list rr_defs;

struct rr_default_trans { struct trans_obj obj; uint32_t unused; };
struct client_trans { struct trans_obj obj; uint32_t index; uint32_t server_handle; uint32_t state; };
struct server_trans { struct trans_obj obj; uint32_t index; uint32_t client_handle; uint64_t stamp; };

int rr_default_on_msg(struct trans_obj *obj);
int client_on_rr_start(struct trans_obj *obj);
int client_on_rr_reply(struct trans_obj *obj);
int client_on_rr_done(struct trans_obj *obj);
int client_on_destroy(struct trans_obj *obj);
int server_on_rr_open(struct trans_obj *obj);
int server_on_rr_close(struct trans_obj *obj);
int server_on_destroy(struct trans_obj *obj);

/* Classes client and server (prefix "rr") for the export. */
const struct kindreg_desc *rr_desc(void);
/* The registry exported at build time and compiled as C. */
const struct kindreg_table *rr_exported_table(void);

#ifdef __cplusplus
}
#endif

#endif
