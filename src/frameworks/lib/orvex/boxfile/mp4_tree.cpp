// Box tree nodes: creation, lookup, serialisation of one box, release.
#include <cinttypes>
#include <cstdlib>

#include "mp4_box.h"
#include "mp4_list.h"
#include "mp4_log.h"

namespace {

// Builds and edits a tree of boxes in which each parent holds its children in a circular doubly
// linked ring, with a pointer to the first child and a count. A box starts as a zeroed allocation
// carrying only type, size and parent, and joins the tree once it is appended or inserted. Filling
// copies a payload into memory the box owns, writing emits a single box without descending into
// children, and clearing frees a box with everything below it.
struct type_text {
    char s[5];
    explicit type_text(const char *t) {
        s[0] = 0;
        if (t) {
            std::memcpy(s, t, 4);
            s[4] = 0;
        }
    }
};

// Zero bytes count as success without touching the pointer, and a short write counts as failure.
bool write_all(FILE *fp, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, fp) == n; }

} // namespace

// Sets the parent pointer but does not link the box into the parent's ring; the caller appends it.
// On failure *out is left untouched.
int32_t mp4_new_box(mp4_box **out, mp4_box *parent, const char *type, int32_t full) {
    // Zeroed memory matters: data, children, ring links and child count must start empty for
    // append and clear to work.
    auto *box = static_cast<mp4_box *>(std::calloc(1, sizeof(mp4_box)));
    if (!box) {
        MP4__ERR(mp4__log_tree, "err: new_box() failed because calloc memory failed. %s:%d.\n");
        return -1;
    }
    std::memcpy(box->type, type, 4);
    // The size starts as the bare header: 8 bytes of size and type, plus 4 for version and flags
    // in a full box.
    box->size = full ? 12 : 8;
    box->parent = parent;
    *out = box;
    return 0;
}

void mp4__append_box(mp4_box *parent, mp4_box *child) {
    child->parent = parent;
    mp4__ring_append(parent->children, parent->child_count, child);
}

// The sibling must already be in a ring. After the last child, the new box becomes the tail, since
// the parent's first-child pointer is not moved.
void mp4__insert_box_after(mp4_box *sibling, mp4_box *child) {
    mp4_box *parent = sibling->parent;
    child->parent = parent;
    child->prev = sibling;
    child->next = sibling->next;
    // Must run before sibling->next is overwritten, or the old successor is lost. With a lone
    // sibling this sets its own prev, giving a ring of two.
    sibling->next->prev = child;
    sibling->next = child;
    parent->child_count += 1;
}

void mp4__unlink_box(mp4_box *child) {
    mp4_box *parent = child->parent;
    if (!parent) return;
    // A box that is its own successor is the only child, so the ring becomes empty.
    if (child->next == child) {
        parent->children = nullptr;
    } else {
        child->prev->next = child->next;
        child->next->prev = child->prev;
        // Removing the first child promotes the next one, so the parent never points at a detached
        // box.
        if (parent->children == child) parent->children = child->next;
    }
    parent->child_count -= 1;
    child->parent = child->prev = child->next = nullptr;
}

mp4_box *mp4__add_box(mp4_box *parent, const char *type, int32_t full) {
    mp4_box *box = nullptr;
    if (mp4_new_box(&box, parent, type, full) != 0) return nullptr;
    mp4__append_box(parent, box);
    return box;
}

// The data begins at the box header, not at the payload. For a full box of 20 bytes, bytes 8 to 11
// give version_flags, bytes 12 to 19 are copied, and size becomes 12 + 8 = 20. Without full, only
// the type is kept.
int32_t mp4_fill_box(mp4_box *parent, const char *type, const uint8_t *data, uint64_t data_size,
                     int32_t full) {
    // A full box needs its version word; anything shorter is a corrupt size.
    if (!parent || !type || !data || data_size == 0 || (full && data_size < 12)) {
        MP4__ERR(mp4__log_tree,
                 "err: mp4_fill_box() failed with param 'parent'=[%p], 'type'=[%s], 'data'=[%p]', "
                 "data_size'=[%ld]. %s:%d.\n",
                 static_cast<void *>(parent), type_text(type).s, static_cast<const void *>(data),
                 static_cast<long>(data_size));
        return -2;
    }
    mp4_box *box = nullptr;
    int32_t ret = mp4_new_box(&box, parent, type, full);
    if (ret != 0) {
        MP4__ERR(mp4__log_tree,
                 "err: mp4_read_box() failed because create a new mp4_box failed with error no: %ld. "
                 "%s:%d.\n",
                 static_cast<long>(ret));
        return ret;
    }
    if (full) {
        uint64_t len = data_size - 12;
        // An empty payload skips malloc, which may return null for zero bytes and would look like
        // a failure.
        if (len > 0) {
            if (len > SIZE_MAX || !(box->data = static_cast<uint8_t *>(std::malloc(len)))) {
                MP4__ERR(mp4__log_tree, "err: mp4_fill_box() failed when %s(). %s:%d.\n", "malloc");
                // The box is not in the ring yet, so freeing it directly leaves the parent
                // unchanged.
                std::free(box);
                return -1;
            }
            std::memcpy(box->data, data + 12, len);
            box->data_cap = len;
        }
        box->size += len;
        box->version_flags = mp4__get_u32(data + 8);
    }
    mp4__append_box(parent, box);
    return 0;
}

mp4_box *mp4_find_box(const mp4_box *parent, const char *type) {
    if (!parent || !type) return nullptr;
    mp4_box *b = parent->children;
    // The ring has no null end, so the count stops the walk. Only direct children are searched,
    // and the first match wins.
    for (int32_t i = 0; b && i < parent->child_count; ++i, b = b->next)
        if (mp4__type_is(b, type)) return b;
    return nullptr;
}

mp4_box *mp4__trak_stbl(const mp4_box *trak) {
    // A missing level yields null, which the next lookup passes on, so no check is needed between
    // them.
    return mp4_find_box(mp4_find_box(mp4_find_box(trak, "mdia"), "minf"), "stbl");
}

int32_t mp4_box_write(FILE *fp, const mp4_box *box, int32_t full) {
    uint8_t head[12];
    mp4__put_u32(head, static_cast<uint32_t>(box->size));
    std::memcpy(head + 4, box->type, 4);
    bool ok;
    if (!full) {
        ok = write_all(fp, head, 8);
    } else {
        mp4__put_u32(head + 8, box->version_flags);
        // The guard keeps a size below 12 from wrapping to a huge unsigned length.
        uint64_t len = box->size >= 12 ? box->size - 12 : 0;
        ok = write_all(fp, head, 12) && (len == 0 || (box->data && write_all(fp, box->data, len)));
    }
    if (!ok) {
        MP4__ERR(mp4__log_tree, "err: mp4_box_write() failed. %s:%d.\n");
        return -5;
    }
    return 0;
}

int32_t mp4_write_box(const mp4_box *parent, mp4_box **out, FILE *fp, const char *type, int32_t full) {
    mp4_box *box = mp4_find_box(parent, type);
    if (!box) return -8;
    // Set before writing, so the caller has the box even when the write fails; a missing box
    // leaves it untouched.
    if (out) *out = box;
    int32_t ret = mp4_box_write(fp, box, full);
    if (ret != 0) {
        MP4__ERR(mp4__log_tree, "err: mp4_write_box() failed. %s:%d.\n");
        return ret;
    }
    return 0;
}

// Does not detach the box from its own parent, so a linked box must be unlinked first.
int32_t mp4_clear_box(mp4_box *box) {
    if (!box) return 0;
    // Iterative over siblings, recursive only in depth (a handful of levels).
    while (box->children) {
        mp4_box *child = box->children;
        // Unlinking advances the parent's first-child pointer, which ends the loop and keeps the
        // ring valid while children are freed.
        mp4__unlink_box(child);
        mp4_clear_box(child);
    }
    std::free(box->data);
    std::free(box);
    return 0;
}
