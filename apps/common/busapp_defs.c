/* The recording system's message defs and its components' classes. */
#include <stddef.h>
#include <string.h>

#include "busapp.h"

/* Describes the messages that travel on the bus and which of them each component makes classes
   for. Each record ties an id and field names to the offsets in a C struct, so struct and
   description have to change together. busapp_desc turns a component's name into its class
   descriptor, built in static storage, and busapp_defs_for gives the definition list that goes
   with it. regtext asks for both under one name and exports them as that component's registry
   text. */
#define AT(type, field) offsetof(type, field)

/* The flags are bits and can be combined: 5 is a key frame that is also the first after a
   wall-clock step. Of the fields here, channel, seq and session come back in frame_ack; camera
   does not. */
PACK_RECORD(frame, 0x0B5A0001u, sizeof(busapp_frame),
            PACK_FIELD(channel, uint32, AT(busapp_frame, channel), "0 video, 1 audio"),
            PACK_FIELD(flags, uint32, AT(busapp_frame, flags), "1 key frame, 2 after a reopened source, 4 first after a wall-clock step"),
            PACK_FIELD(seq, uint32, AT(busapp_frame, seq), "the channel's frame number from 0"),
            PACK_FIELD(start, uint64, AT(busapp_frame, start), "start, ms"),
            PACK_FIELD(end, uint64, AT(busapp_frame, end), "end, ms"),
            PACK_FIELD(data, bytes, AT(busapp_frame, data), "the access unit or AAC frame"),
            PACK_FIELD(session, uint32, AT(busapp_frame, session), "the capture session, 1 to 0xFFFFFF"),
            PACK_FIELD(codec, uint32, AT(busapp_frame, codec), "1 h264, 2 aac, 3 h265, 0 the stream's default"),
            PACK_FIELD(camera, lenstr, AT(busapp_frame, camera), "camera name, empty for the unnamed one"));
PACK_RECORD(frame_ack, 0x0B5A0002u, sizeof(busapp_frame_ack),
            PACK_FIELD(channel, uint32, AT(busapp_frame_ack, channel), "channel"),
            PACK_FIELD(seq, uint32, AT(busapp_frame_ack, seq), "frame number"),
            PACK_FIELD(result, int32, AT(busapp_frame_ack, result), "0 stored, 1 stored before, < 0 refused"),
            PACK_FIELD(session, uint32, AT(busapp_frame_ack, session), "the frame's session"));
PACK_RECORD(frame_want, 0x0B5A0003u, sizeof(busapp_frame_want),
            PACK_FIELD(channel, uint32, AT(busapp_frame_want, channel), "channel"),
            PACK_FIELD(next_seq, uint32, AT(busapp_frame_want, next_seq), "first frame not stored"),
            PACK_FIELD(end_seq, uint32, AT(busapp_frame_want, end_seq), "end of the missing range, or every frame"),
            PACK_FIELD(session, uint32, AT(busapp_frame_want, session), "the frames' session"));
PACK_RECORD(status_req, 0x0B5A0004u, sizeof(busapp_status_req),
            PACK_FIELD(flags, uint32, AT(busapp_status_req, flags), "none yet"));
/* An element of status_reply's channels array, so it has to be defined above that record.
   clock_steps counts frames here, while the field of the same name in status_reply counts the
   steps themselves. */
PACK_RECORD(channel_status, 0x0B5A0005u, sizeof(busapp_channel_status),
            PACK_FIELD(name, lenstr, AT(busapp_channel_status, name), "channel name"),
            PACK_FIELD(kind, lenstr, AT(busapp_channel_status, kind), "h264 or aac"),
            PACK_FIELD(clusters, uint32, AT(busapp_channel_status, clusters), "clusters"),
            PACK_FIELD(segments, uint32, AT(busapp_channel_status, segments), "segments"),
            PACK_FIELD(bytes, uint64, AT(busapp_channel_status, bytes), "payload bytes"),
            PACK_FIELD(first, uint64, AT(busapp_channel_status, first), "first time, ms"),
            PACK_FIELD(last, uint64, AT(busapp_channel_status, last), "last time, ms"),
            PACK_FIELD(next_seq, uint32, AT(busapp_channel_status, next_seq), "next frame number"),
            PACK_FIELD(gaps, uint32, AT(busapp_channel_status, gaps), "runs ended by a reopened source"),
            PACK_FIELD(clock_steps, uint32, AT(busapp_channel_status, clock_steps), "frames after a wall-clock step"));
/* Stands before status_reply, although its id is higher, because that record refers to
   pack_type_protected_range. Ids need not follow the order of the file, but no two records share
   one. */
PACK_RECORD(protected_range, 0x0B5A0009u, sizeof(busapp_protected_range),
            PACK_FIELD(channel, lenstr, AT(busapp_protected_range, channel), "channel name"),
            PACK_FIELD(first, uint64, AT(busapp_protected_range, first), "first time, ms"),
            PACK_FIELD(last, uint64, AT(busapp_protected_range, last), "last time, ms"),
            PACK_FIELD(clusters, uint32, AT(busapp_protected_range, clusters), "locked clusters"),
            PACK_FIELD(bytes, uint64, AT(busapp_protected_range, bytes), "payload bytes"));
PACK_RECORD(status_reply, 0x0B5A0006u, sizeof(busapp_status_reply),
            PACK_FIELD(result, int32, AT(busapp_status_reply, result), "0 or a store code"),
            PACK_FIELD(clusters_total, uint32, AT(busapp_status_reply, clusters_total), "data clusters"),
            PACK_FIELD(clusters_free, uint32, AT(busapp_status_reply, clusters_free), "free clusters"),
            PACK_FIELD(recycled, uint32, AT(busapp_status_reply, recycled), "clusters recycled since start"),
            PACK_FIELD(holds_ms, uint64, AT(busapp_status_reply, holds_ms), "ms of media the store holds at this rate"),
            PACK_FIELD(store, lenstr, AT(busapp_status_reply, store), "image path"),
            PACK_FIELD_RECORD_ARRAY(channels, pack_type_channel_status, AT(busapp_status_reply, channels), 0,
                                    1024, "channels"),
            PACK_FIELD(refusing, lenstr, AT(busapp_status_reply, refusing), "why frames are refused now, or empty"),
            PACK_FIELD_RECORD_ARRAY(protected_ranges, pack_type_protected_range,
                                    AT(busapp_status_reply, protected_ranges), 0, 1024, "protected ranges"),
            PACK_FIELD(clock_steps, uint32, AT(busapp_status_reply, clock_steps), "wall-clock steps seen"));
PACK_RECORD(export_req, 0x0B5A0007u, sizeof(busapp_export_req),
            PACK_FIELD(from, uint64, AT(busapp_export_req, from), "from, ms"),
            PACK_FIELD(to, uint64, AT(busapp_export_req, to), "to, ms"),
            PACK_FIELD(flags, uint32, AT(busapp_export_req, flags), "1 from relative, 2 to relative, 4 force"),
            PACK_FIELD(path, lenstr, AT(busapp_export_req, path), "output MP4"),
            PACK_FIELD(camera, lenstr, AT(busapp_export_req, camera), "camera name, empty for the store's only one"));
PACK_RECORD(export_reply, 0x0B5A0008u, sizeof(busapp_export_reply),
            PACK_FIELD(result, int32, AT(busapp_export_reply, result), "0 or a negative code"),
            PACK_FIELD(video_samples, uint32, AT(busapp_export_reply, video_samples), "video samples"),
            PACK_FIELD(audio_samples, uint32, AT(busapp_export_reply, audio_samples), "audio samples"),
            PACK_FIELD(left_out, uint32, AT(busapp_export_reply, left_out), "segments that could not be exported"),
            PACK_FIELD(broken_clusters, uint32, AT(busapp_export_reply, broken_clusters), "broken clusters of the store"),
            PACK_FIELD(first, uint64, AT(busapp_export_reply, first), "first sample's start, ms"),
            PACK_FIELD(last, uint64, AT(busapp_export_reply, last), "last sample's end, ms"),
            PACK_FIELD(path, lenstr, AT(busapp_export_reply, path), "the MP4 written"),
            PACK_FIELD(message, lenstr, AT(busapp_export_reply, message), "reason or warnings"));

/* Bits 1 and 2 mean the same as in export_req; 4, which is force there, has no meaning listed
   here. Flags of 11 are 1 + 2 + 8: unprotect a range whose two ends are both relative. */
PACK_RECORD(protect_req, 0x0B5A000Au, sizeof(busapp_protect_req),
            PACK_FIELD(from, uint64, AT(busapp_protect_req, from), "from, ms"),
            PACK_FIELD(to, uint64, AT(busapp_protect_req, to), "to, ms"),
            PACK_FIELD(flags, uint32, AT(busapp_protect_req, flags), "1 from relative, 2 to relative, 8 unprotect"),
            PACK_FIELD(channel, lenstr, AT(busapp_protect_req, channel), "channel, or empty for all"));
PACK_RECORD(protect_reply, 0x0B5A000Bu, sizeof(busapp_protect_reply),
            PACK_FIELD(result, int32, AT(busapp_protect_reply, result), "0 or a negative code"),
            PACK_FIELD(clusters, uint32, AT(busapp_protect_reply, clusters), "clusters holding part of the range"),
            PACK_FIELD(changed, uint32, AT(busapp_protect_reply, changed), "of them, those this request changed"),
            PACK_FIELD(bytes, uint64, AT(busapp_protect_reply, bytes), "their payload bytes"),
            PACK_FIELD(first, uint64, AT(busapp_protect_reply, first), "their first segment's start, ms"),
            PACK_FIELD(last, uint64, AT(busapp_protect_reply, last), "their last segment's end, ms"),
            PACK_FIELD(message, lenstr, AT(busapp_protect_reply, message), "reason of a failure"));

/* All eleven records above are listed, also channel_status and protected_range, which create no
   class but are the elements of status_reply's arrays. pack_type_mtimer_time_out joins them
   because the recorder's rec_tick class is created from that type. */
PACK_DEF_LIST(busapp_defs, &pack_type_frame, &pack_type_frame_ack, &pack_type_frame_want, &pack_type_status_req,
              &pack_type_channel_status, &pack_type_status_reply, &pack_type_export_req, &pack_type_export_reply,
              &pack_type_protected_range, &pack_type_protect_req, &pack_type_protect_reply,
              &pack_type_mtimer_time_out);

/* Traps and transaction logs reach the collector as data sets. */
PACK_DEF_LIST_STATIC(collector_defs, &pack_type_ds_set);

/* The layouts above are what travels: keep them fixed. */
typedef char busapp_frame_size_is_60[sizeof(busapp_frame) == 60 ? 1 : -1];
/* A different size makes the array length -1, which does not compile. Four fields of 4 bytes give
   the 16. */
typedef char busapp_frame_ack_size_is_16[sizeof(busapp_frame_ack) == 16 ? 1 : -1];
typedef char busapp_frame_want_size_is_16[sizeof(busapp_frame_want) == 16 ? 1 : -1];
/* Five uint32 and three uint64 fields take 20 + 24 = 44 bytes, which leaves 24 of the 68 for name
   and kind. */
typedef char busapp_channel_status_size_is_68[sizeof(busapp_channel_status) == 68 ? 1 : -1];
/* 60 is not a multiple of 8, so this holds only while the struct has no 8-byte alignment. With
   uint64 aligned to 8, padding would bring the size to 64 or more and stop the build. */
typedef char busapp_export_reply_size_is_60[sizeof(busapp_export_reply) == 60 ? 1 : -1];

/* The length is without the terminating NUL. The texts passed in are string literals, which last
   as long as the program, so a slot that refers to them stays valid. */
static pack_slot slot_of(const char *text) {
    pack_slot s;
    pack_slot_set(&s, (uint32_t)strlen(text), text);
    return s;
}

/* One class per request type: each message opens a transaction that its
 * handler ends. */
struct class_list {
    /* Runs parallel to creates: the class names[i] is created by the message type creates[i]. */
    const char *const *names;
    const char *const *creates;
    /* The length of both arrays. It must not exceed the 8 places that a row of classes has in
       busapp_desc. */
    uint32_t counts;
};

/* Fills the caller's two buffers from one class_list and returns desc. It allocates nothing, and
   desc is handed the classes array, so both buffers have to last as long as the result is used. */
static const struct kindreg_desc *desc_of(const struct class_list *l, struct kindreg_class_desc *classes,
                                          struct kindreg_desc *desc) {
    memset(desc, 0, sizeof *desc);
    for (uint32_t i = 0; i < l->counts; i++) {
        classes[i].name = slot_of(l->names[i]);
        classes[i].create_type = slot_of(l->creates[i]);
        /* No class here names any events, so the slot is set to empty, with no data behind it. */
        pack_slot_set(&classes[i].events, 0, NULL);
    }
    /* The length given here is a number of classes, whereas slot_of gives a number of characters. */
    pack_slot_set(&desc->classes, l->counts, classes);
    return desc;
}

/* Looks the name up and builds the descriptor of that index; NULL or an unknown name gives NULL.
   The result is static and not for the caller to free. Another call for the same name writes the
   same values to the same place, which regtext relies on: it holds the descriptor while
   busapp_defs_for asks for it again. */
const struct kindreg_desc *busapp_desc(const char *component) {
    static const char *const rec_names[] = {"rec_frame", "rec_status", "rec_export", "rec_tick", "rec_protect"};
    /* Each type named in these arrays is in the list that busapp_defs_for returns for the same
       component; keep that true when adding a class. */
    static const char *const rec_creates[] = {"frame", "status_req", "export_req", "mtimer_time_out", "protect_req"};
    static const char *const cap_names[] = {"cap_ack", "cap_want"};
    static const char *const cap_creates[] = {"frame_ack", "frame_want"};
    static const char *const cli_names[] = {"cli_status", "cli_export", "cli_protect"};
    static const char *const cli_creates[] = {"status_reply", "export_reply", "protect_reply"};
    static const char *const trc_names[] = {"trc_set"};
    static const char *const trc_creates[] = {"ds_set"};
    static const char *const web_names[] = {"web_status", "web_protect"};
    static const char *const web_creates[] = {"status_reply", "protect_reply"};
    /* The rows follow the order of components, and each number has to match its arrays: 5 for the
       recorder, as rec_names and rec_creates have five entries each. */
    static const struct class_list lists[] = {{rec_names, rec_creates, 5}, {cap_names, cap_creates, 2},
                                              {cli_names, cli_creates, 3}, {trc_names, trc_creates, 1},
                                              {web_names, web_creates, 2}};
    static const char *const components[] = {"recorder", "capture", "client", "collector", "web"};
    /* One row per component keeps the descriptors of different components from overwriting each
       other. The recorder fills the most places, 5 of 8. */
    static struct kindreg_class_desc classes[5][8];
    static struct kindreg_desc descs[5];
    if (!component) return NULL;
    /* One index serves components, lists, classes and descs: web is 4, so it gets lists[4] with
       its 2 classes. A sixth component needs this bound and both static arrays raised as well. */
    for (int i = 0; i < 5; i++)
        if (strcmp(component, components[i]) == 0) return desc_of(&lists[i], classes[i], &descs[i]);
    return NULL;
}

const struct pack_def_list *busapp_defs_for(const char *component) {
    /* Checks the name against the same table as the descriptors, and keeps NULL away from the
       strcmp below. */
    if (!busapp_desc(component)) return NULL;
    /* Only the collector has a list of its own; the other four share one, though each creates
       classes from just some of its records. */
    return strcmp(component, "collector") == 0 ? &collector_defs : &busapp_defs;
}
