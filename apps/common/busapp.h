/* busapp: the recording system's messages and the setup every component
 * of it shares (the recorder, capture, orvex-ctl and whatever else talks
 * to them on one bus key).
 *
 * Records are message records (basekit.h): little-endian, 4-aligned,
 * 64-bit fields only 4-aligned (read them with memcpy or through the
 * packed structs below, which mirror the defs byte for byte), bytes and
 * strings as 12-byte slots. */
#ifndef ORVEX_BUSAPP_H
#define ORVEX_BUSAPP_H

#include <stddef.h>
#include <stdint.h>

#include "basekit.h"
#include "kindreg.h"
#include "postbus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queue ids on the bus. A client takes BUSAPP_ID_CLIENT_BASE + its pid; a
 * capture of a named camera takes busapp_camera_queue(name). */
#define BUSAPP_ID_RECORDER 1u
#define BUSAPP_ID_CAPTURE 2u
#define BUSAPP_ID_COLLECTOR 3u
#define BUSAPP_ID_WEB 4u
#define BUSAPP_ID_CLIENT_BASE 1000u
#define BUSAPP_ID_CAMERA_BASE 0x40000000u

/* A new bus: its map holds the recorder's whole backlog while it is down
 * (a demo's streams many times over). */
#define BUSAPP_MAP_SIZE (32u << 20)
#define BUSAPP_QUEUES 256u /* a recorder, its tools, and a capture per camera */

/* A capture's streams: 0 video (H.264 or H.265 access units), 1 audio (AAC
 * frames). The recorder names their channels "video" and "audio", or
 * "NAME.video" and "NAME.audio" for the camera NAME. */
#define BUSAPP_CHANNELS 2u
#define BUSAPP_FRAME_KEY 1u
#define BUSAPP_FRAME_GAP 2u /* the source was reopened before this frame: the frames before it end a run */
/* The channel's first frame after capture saw the wall clock step (its
 * time follows the rule of stream_clock.h); recorders of earlier builds
 * ignore the bit. */
#define BUSAPP_FRAME_CLOCK_STEP 4u

/* The store holds a channel's name in 12 bytes: a camera's name leaves
 * room for ".video" and ".audio". */
#define BUSAPP_CHANNEL_NAME_MAX 12u
#define BUSAPP_CAMERA_NAME_MAX (BUSAPP_CHANNEL_NAME_MAX - 6u)

/* Codecs of a frame (the store's data types). 0 is the stream's default:
 * H.264 for video, AAC for audio. */
#define BUSAPP_CODEC_H264 1u
#define BUSAPP_CODEC_AAC 2u
#define BUSAPP_CODEC_H265 3u

#pragma pack(push, 4)
/* "frame": one access unit or AAC frame, capture -> recorder. A capture
 * session (a run of capture, a reconnect) picks its session id, from 1 to
 * BUSAPP_SESSION_MAX, and seq counts the channel's frames of the session
 * from 0; the recorder stores each (session, seq) once, in order, a new
 * session's frames after everything the channel holds. */
#define BUSAPP_SESSION_MAX 0xFFFFFFu
typedef struct busapp_frame {
    uint32_t channel;
    uint32_t flags;     /* BUSAPP_FRAME_KEY, BUSAPP_FRAME_GAP, BUSAPP_FRAME_CLOCK_STEP */
    uint32_t seq;
    uint64_t start;     /* ms */
    uint64_t end;
    pack_slot data;     /* bytes */
    uint32_t session;
    uint32_t codec;     /* BUSAPP_CODEC_*, 0 the stream's default */
    pack_slot camera;   /* lenstr: the camera's name, empty for the unnamed one */
} busapp_frame;

/* "frame_ack", recorder -> sender: seq of channel in session is in the
 * store (result 0 written now, 1 stored before) or was refused (< 0, a
 * store code, -1 a bad channel or session). BUSAPP_ACK_FULL: not stored
 * because no cluster can be recycled (every one protected or in use), nor
 * any frame of the channel after it; the sender keeps them and sends them
 * again later. */
#define BUSAPP_ACK_FULL (-19) /* smss_err_stor_full */
typedef struct busapp_frame_ack {
    uint32_t channel;
    uint32_t seq;
    int32_t result;
    uint32_t session;
} busapp_frame_ack;

/* "frame_want", recorder -> capture: every frame of channel below next_seq
 * is stored and [next_seq, end_seq) is missing: send those again
 * (BUSAPP_WANT_ALL: every frame sent from next_seq on). Sent once per gap
 * when a frame arrives past it, and, for a channel of which no frame came,
 * when the recorder has read the queue it found at its start. */
#define BUSAPP_WANT_ALL UINT32_MAX
typedef struct busapp_frame_want {
    uint32_t channel;
    uint32_t next_seq;
    uint32_t end_seq;
    uint32_t session; /* the frames' session */
} busapp_frame_want;

/* "status_req", client -> recorder. */
typedef struct busapp_status_req {
    uint32_t flags; /* none yet */
} busapp_status_req;

/* One channel of a "status_reply". */
typedef struct busapp_channel_status {
    pack_slot name;  /* lenstr */
    pack_slot kind;  /* lenstr: "h264", "aac" */
    uint32_t clusters;
    uint32_t segments;
    uint64_t bytes;
    uint64_t first;  /* ms: first segment's start, last one's end */
    uint64_t last;
    uint32_t next_seq;
    uint32_t gaps;   /* runs ended by a source reopened, since the recorder started */
    uint32_t clock_steps; /* frames marked after a wall-clock step, stored since the recorder started */
} busapp_channel_status;

/* One protected range of a "status_reply": a run of a channel's locked
 * clusters, one after the other in the order they were written. */
typedef struct busapp_protected_range {
    pack_slot channel; /* lenstr */
    uint64_t first;    /* ms: the run's first segment's start, last one's end */
    uint64_t last;
    uint32_t clusters;
    uint64_t bytes;    /* payload bytes the run holds */
} busapp_protected_range;

/* Why the recorder refuses frames now (status_reply.refusing). */
#define BUSAPP_REFUSING_FULL "store full of protected recordings"

/* "status_reply", recorder -> client. */
typedef struct busapp_status_reply {
    int32_t result;
    uint32_t clusters_total; /* data clusters */
    uint32_t clusters_free;
    uint32_t recycled;       /* clusters freed for newer media since the recorder started */
    uint64_t holds_ms;       /* media the whole store holds at the rate of what it holds now; 0 unknown */
    pack_slot store;         /* lenstr: the image path */
    pack_slot channels;      /* array of busapp_channel_status */
    pack_slot refusing;      /* lenstr: why frames are refused now, or empty */
    pack_slot protected_ranges; /* array of busapp_protected_range */
    uint32_t clock_steps;    /* wall-clock steps seen in the frames since the recorder started (its channels' most) */
} busapp_status_reply;

/* "protect_req", client -> recorder: every cluster that holds part of
 * [from, to) of channel (empty: of every channel) is locked, the one being
 * written included, so that recycling and --max-age/--share never take it
 * (BUSAPP_PROTECT_UNDO: unlocked again). Protection is by whole clusters.
 * from and to as in export_req (BUSAPP_EXPORT_FROM_REL, _TO_REL). */
#define BUSAPP_PROTECT_UNDO 8u
typedef struct busapp_protect_req {
    uint64_t from;
    uint64_t to;
    uint32_t flags;
    pack_slot channel; /* lenstr */
} busapp_protect_req;

/* "protect_reply": result 0, clusters holding part of the range (changed:
 * those whose lock this request changed), their payload bytes and span
 * (first segment's start, last one's end: wider than the range, whole
 * clusters); else a negative code and message. */
typedef struct busapp_protect_reply {
    int32_t result;
    uint32_t clusters;
    uint32_t changed;
    uint64_t bytes;
    uint64_t first;
    uint64_t last;
    pack_slot message; /* lenstr */
} busapp_protect_reply;

/* "export_req", client -> recorder: [from, to) to an MP4 file. */
#define BUSAPP_EXPORT_FROM_REL 1u /* from counts ms past the store's first time */
#define BUSAPP_EXPORT_TO_REL 2u
#define BUSAPP_EXPORT_FORCE 4u    /* replace an existing file */
typedef struct busapp_export_req {
    uint64_t from;
    uint64_t to;
    uint32_t flags;
    pack_slot path; /* lenstr, absolute */
    pack_slot camera; /* lenstr: the camera whose channels go (NAME.video, NAME.audio); empty: the store's only ones */
} busapp_export_req;

/* "export_reply": result 0 and the file read back and checked, else a
 * negative code and message. With result 0, left_out counts the segments
 * of the range that could not be exported (damaged or unreadable, each
 * named in message) and broken_clusters the store's clusters nobody can
 * read. */
typedef struct busapp_export_reply {
    int32_t result;
    uint32_t video_samples;
    uint32_t audio_samples;
    uint32_t left_out;
    uint32_t broken_clusters;
    uint64_t first; /* ms, first sample's start and last sample's end */
    uint64_t last;
    pack_slot path;    /* lenstr */
    pack_slot message; /* lenstr: the reason of a failure, or warnings */
} busapp_export_reply;
#pragma pack(pop)

extern const struct pack_def pack_type_frame;
extern const struct pack_def pack_type_frame_ack;
extern const struct pack_def pack_type_frame_want;
extern const struct pack_def pack_type_status_req;
extern const struct pack_def pack_type_channel_status;
extern const struct pack_def pack_type_status_reply;
extern const struct pack_def pack_type_export_req;
extern const struct pack_def pack_type_export_reply;
extern const struct pack_def pack_type_protected_range;
extern const struct pack_def pack_type_protect_req;
extern const struct pack_def pack_type_protect_reply;
/* Every message type above and mtimer_time_out. */
extern const struct pack_def_list busapp_defs;

/* The class descriptions of a component's registry: "recorder",
 * "capture", "client", "collector" or "web" (its text is exported with that name
 * as prefix), and the defs it is exported from (busapp_defs; the
 * collector's: the "ds_set" messages traps and logs come in). Null for
 * another name. */
const struct kindreg_desc *busapp_desc(const char *component);
const struct pack_def_list *busapp_defs_for(const char *component);

/* ---- a component on the bus ---- */

typedef struct busapp_comp {
    trans_component comp;
    mmq_list *list;
    trans_table *tbl;
    uint32_t id;
    uint32_t full_waits; /* sends that waited for room on a full bus */
    int claim;           /* the claim of id on this bus (busapp_open), -1 none */
} busapp_comp;

#define BUSAPP_OPEN_EXISTING 1u /* attach only: refuse a key with no bus, never make or rebuild a map */
#define BUSAPP_OPEN_TIMERS 2u   /* a timer context for mtimer_start */

/* A camera's name: 1 to BUSAPP_CAMERA_NAME_MAX letters, digits, '-' or
 * '_'. 1 when name is one. */
int busapp_camera_name_ok(const char *name);
/* The queue id of the capture of camera name: BUSAPP_ID_CAMERA_BASE plus
 * a hash of the name below 2^30, so one capture serves a camera. */
uint32_t busapp_camera_queue(const char *name);

/* 1 when a live bus of key exists on this machine (mmq_list_attach), else 0. */
int busapp_bus_exists(const char *key);

/* Opens (or creates) the bus of key, the queue of id, a transaction table
 * bound to reg. One live process serves an id: a second one is refused
 * before it touches the bus, and the first goes on. 0; -1 bad arguments;
 * -2 no bus (BUSAPP_OPEN_EXISTING); -3 the bus or queue could not be
 * opened; -4 the registry does not match this build; -5 a live process
 * serves id (err names it). err gets a one-line reason. */
int32_t busapp_open(busapp_comp *c, const char *key, uint32_t id, const char *name,
                    const struct kindreg_table *reg, uint32_t flags, char *err, size_t err_size);
/* Stops the component's timers, destroys its table and leaves the bus;
 * close_queue 1 also closes its queue (its waiting messages are freed). */
void busapp_close(busapp_comp *c, int close_queue);

/* One dispatch (waiting up to timeout ms for a message), then time-outs.
 * The dispatch's result. */
int32_t busapp_step(busapp_comp *c, uint32_t timeout);

/* The decoded record of the message an object's handler runs for. */
void *busapp_data(struct trans_obj *obj);

/* Sends rec of type def to queue to (object to_handle; 0 opens a
 * transaction there). extra: room for the record's variable parts (their
 * bytes; rounding is added). Never goes to the transfer queue: while the
 * bus is full, and with BUSAPP_SEND_WAIT_QUEUE while no queue to exists,
 * it retries for up to wait ms. 0; -1 bad arguments or the record does
 * not fit; -2 no queue to; -3 the bus stayed full for wait ms. */
#define BUSAPP_SEND_WAIT_QUEUE 1u
int32_t busapp_send(busapp_comp *c, const struct pack_def *def, const void *rec, uint32_t extra,
                    uint32_t to, uint32_t to_handle, uint32_t from_handle, uint32_t wait, uint32_t flags);

/* The reply to the message a handler runs for: to its sender's queue and
 * object, recorded in the object's trace log when it has one. As
 * busapp_send without waiting for a missing queue. */
int32_t busapp_reply(struct trans_obj *obj, const struct pack_def *def, const void *rec, uint32_t extra,
                     uint32_t wait);

/* Traces the component's next countdown transactions (every message of
 * them trapped, a log when each ends) to the collector's queue
 * (BUSAPP_ID_COLLECTOR, which must be open: trace messages go to the
 * transfer queue otherwise). 0, or -1. busapp_close ends it. */
int32_t busapp_trace(busapp_comp *c, uint32_t countdown);

/* A frame's bytes, as the slot of a decoded record holds them. */
const uint8_t *busapp_bytes(const pack_slot *slot, uint32_t *len);
/* A lenstr slot set from a C string (no copy). */
void busapp_slot_str(pack_slot *slot, const char *text);

#ifdef __cplusplus
}
#endif

#endif
